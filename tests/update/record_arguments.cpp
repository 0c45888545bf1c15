// Writes the arguments it is given, one per line, to the file named by
// $ZELKO_RECORD_ARGUMENTS_TO, else to "<its own path>.args" (by way of a temporary file, so
// that a reader never sees half of them).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* to = std::getenv("ZELKO_RECORD_ARGUMENTS_TO");
  const std::string out = to && *to ? std::string(to) : std::string(argv[0]) + ".args";
  {
    std::ofstream file(out + ".tmp", std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i) file << argv[i] << '\n';
    if (!file.flush()) return 1;
  }
  return std::rename((out + ".tmp").c_str(), out.c_str()) == 0 ? 0 : 1;
}
