/*
 * Finds the running program and starts others, either waiting for them or leaving them detached.
 * Both ways go through SpawnProcess, which takes the arguments as a list, so no shell interprets
 * them. StartDetachedProcessWithArgumentText first splits one text into such a list.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/shell_words.h"
#include "linux/os_access_linux/spawn.h"
#include "platform/process.h"

extern char** environ;

namespace zelko {

std::filesystem::path GetExecutablePath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Empty when the link cannot be read; callers test for that.
  return ec ? std::filesystem::path{} : path;
}

std::uint64_t CurrentProcessId() { return static_cast<std::uint64_t>(::getpid()); }

// Returns 0 or an error number, as posix_spawn does; pid is meaningful only after 0.
int SpawnProcess(const std::vector<std::string>& args, const SpawnOptions& options, pid_t& pid) {
  if (args.empty()) return EINVAL;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow the strings in args, which must stay unchanged until the spawn returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.detach) {
    // A detached child keeps only descriptors 0 to 2. It also starts with no signals blocked,
    // because it would otherwise inherit the calling thread's mask.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  const int rc = options.search_path
                     ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                     : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

int RunProgramAndWait(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  if (SpawnProcess(argv, {.search_path = true}, pid) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::error_code StartDetachedProcess(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(program.string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  pid_t pid = 0;
  const int rc = SpawnProcess(argv, {.detach = true}, pid);
  return rc == 0 ? std::error_code{} : std::error_code(rc, std::generic_category());
}

std::error_code StartDetachedProcessWithArgumentText(
    const std::filesystem::path& program, std::string_view argument_text,
    const std::vector<ArgumentPlaceholder>& placeholders) {
  std::vector<std::string> words;
  if (!SplitShellWords(argument_text, words)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  // Filled in after splitting: a value with blanks or quotes stays within its word.
  for (const auto& placeholder : placeholders) {
    for (std::string& word : words) {
      // Only the first occurrence, in the first word that has one, is replaced; a placeholder
      // found in no word is ignored.
      if (auto at = word.find(placeholder.name); at != std::string::npos) {
        word.replace(at, placeholder.name.size(), placeholder.value);
        break;
      }
    }
  }
  return StartDetachedProcess(program, words);
}

}  // namespace zelko
