#pragma once

// Starting programs with posix_spawn, never through a shell.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelko {

struct SpawnOptions {
  // Look the program up in PATH when its name holds no "/".
  bool search_path = false;
  // For a process that outlives this one: no descriptor beyond 0 to 2 (sockets, the instance
  // lock) and an empty signal mask. This program blocks SIGTERM and SIGINT on every thread (it
  // reads them from a signalfd); a child inheriting that could not be stopped by them.
  bool detach = false;
};

// Starts `argv` (program first). 0 and the new process's id, else the error number.
int SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t& pid);

// Runs `argv` (looked up in PATH) to its end: its exit status, -1 when it could not start or did
// not exit normally.
int RunProgramAndWait(const std::vector<std::string>& argv);

}  // namespace zelko
