// Figures for images whose headers promise more pixels than the program should decode: the time
// and the peak resident memory of turning a 30000 x 30000 grey PNG (under 1 MiB) into the bitmap
// that the clipboard offers, and the same for the largest image that is still converted.
//
//   image_bomb_bench [--side N (30000)] [--no-limit-case]
//
// Each case runs in a child process so that its peak RSS is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "clipboard/image_bombs.h"
#include "clipboard/image_conversion.h"

using namespace zelko;
using Clock = std::chrono::steady_clock;

namespace {

void RunCase(const char* name, std::uint32_t width, std::uint32_t height) {
  const pid_t child = fork();
  if (child == 0) {
    const std::string png = testing::GreyPng(width, height);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    const auto bmp =
        PngToBitmap(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf("%-28s %6u x %-6u png %8zu B  -> %s %10zu B  %9.1f ms  peak RSS %7.1f MiB\n", name,
                width, height, png.size(), bmp ? "bmp" : "refused", bmp ? bmp->bytes.size() : 0, ms,
                static_cast<double>(after.ru_maxrss) / 1024.0);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) std::printf("%-28s died (status %d)\n", name, status);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t side = 30000;
  bool limit_case = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--side") && i + 1 < argc) side = std::stoul(argv[++i]);
    if (!std::strcmp(argv[i], "--no-limit-case")) limit_case = false;
  }
  RunCase("bomb", side, side);
  if (limit_case) RunCase("largest converted (8000^2)", 8000, 8000);
  return 0;
}
