/*
 * Runs helper programs for tests and reads back what they wrote. The constructor spawns the child,
 * Poll collects its exit status without waiting, and Kill, also called by the destructor, ends it.
 * Once exit_status_ is set the child has been reaped, so its PID is neither signalled nor waited
 * for again: the system may have reused it.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zelko::testing {

// A program started by a test, stdout into a file, killed by its PID when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& args,
                        const std::string& stdout_path = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // Borrows the strings of args, which outlive the spawn call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // On failure pid_ is -1: Poll then stays empty and Kill does nothing.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reflects the last Poll, so it can still be true after the child has ended.
  bool running() const { return pid_ > 0 && !exit_status_; }

  // Exit status once it has ended (non-blocking check).
  std::optional<int> Poll() {
    if (pid_ <= 0 || exit_status_) return exit_status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_)
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_status_;
  }

  void Kill() {
    // Polling first keeps the real status of a child that has already ended.
    if (pid_ <= 0 || Poll()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    exit_status_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zelko::testing
