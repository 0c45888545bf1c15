#pragma once

// Every platform interface at once, for code written before they were split by concern.
// Include the one that is needed instead.

#include "platform/file_access.h"
#include "platform/process.h"
#include "platform/settings_store.h"
#include "platform/start_at_login.h"
#include "platform/system_names.h"
