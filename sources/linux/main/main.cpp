// Program entry: one instance per user session, the log, the process-wide objects, the
// event loop, and the stop in a fixed order.

#include <signal.h>

#include <memory>
#include <thread>

#include "common/logging.h"
#include "common/thread_pool.h"
#include "config/config_manager.h"
#include "linux/main/logging_setup.h"
#include "linux/main/single_instance.h"
#include "platform/os_access.h"

namespace {

struct Globals {
  zelko::ThreadPool* pool = nullptr;
  zelko::ConfigManager* config = nullptr;
};

bool CreateAndInitializeGlobals(Globals& g) {
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  g.pool = new zelko::ThreadPool(workers);
  g.config = new zelko::ConfigManager(zelko::DefaultSettingsStore(), zelko::GetComputerNameUtf8());
  if (!g.config->Initialize()) {
    LOG_ERROR("CreateAndInitializeGlobals: Unable to initialize config manager!");
    return false;
  }
  return true;
}

}  // namespace

int main() {
  const std::string computer = zelko::GetComputerNameUtf8();
  auto lock = zelko::SingleInstanceLock::Acquire(zelko::SingleInstanceLockPath(computer));
  if (!lock) return 0;  // another instance runs; its log stays untouched

  zelko::SetupLogging(zelko::DefaultLogPath());

  // Termination requests are taken synchronously below instead of in a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Globals globals;  // never destroyed: worker threads may use them until the process ends
  if (!CreateAndInitializeGlobals(globals)) {
    LOG_ERROR("MAIN: CreateAndInitializeGlobals failed!");
    spdlog::default_logger()->flush();
    return -1;
  }
  if (globals.config->IsFirstRun()) globals.config->SetLink(zelko::kFirstRunLink);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);

  LOG_WARN("MAIN: about to stop and exit...");
  LOG_WARN("MAIN: Bye bye.");
  spdlog::default_logger()->flush();
  return 0;
}
