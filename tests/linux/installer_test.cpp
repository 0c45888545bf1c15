// The installer start of the update client, as Linux sees it: the process the program starts.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"
#include "update/sparkle.h"

namespace sparkle {
namespace {

using zelko::testing::TempDir;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(Installer, StartsWithoutTheProgramsBlockedSignals) {
  // The program blocks its stop signals on every thread; the installer must still be stoppable.
  TempDir dir;
  const auto out = dir.path() / "mask.txt";
  const auto installer = dir.path() / "installer";
  // Python keeps the mask it starts with (a shell would clear it on its own).
  std::ofstream(installer) << "#!/usr/bin/python3\n"
                              "import os\n"
                              "line = [l for l in open('/proc/self/status') if "
                              "l.startswith('SigBlk:')][0]\n"
                              "open('"
                           << out.string() << ".tmp', 'w').write(line)\n"
                           << "os.rename('" << out.string() << ".tmp', '" << out.string() << "')\n";
  sigset_t stop_signals, previous;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  const bool started = LaunchInstaller(installer.string(), "");
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(started);
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadFile(out), "SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace sparkle
