#pragma once

#include <objidl.h>
#include <windows.h>

#include <memory>
#include <vector>

#include "clipboard/clipboard_model.h"
#include "clipboard/remote_file_reader.h"

namespace zelko {

// The data object placed on the clipboard for a file list received from a peer: it offers the
// file descriptors and one "FileContents" stream per file, whose reads fetch ranges from the
// peer through the chunk cache when a program pastes. Returns a new object with one reference
// owned by the caller, or nullptr when the list is refused. Any thread; the object is placed on
// the clipboard by the UI thread.
IDataObject* CreateRemoteFileDataObject(const std::vector<CBRemoteFileEntry>& files,
                                        const RemoteReadOptions& options,
                                        std::shared_ptr<PendingRemoteChunks> pending);

}  // namespace zelko
