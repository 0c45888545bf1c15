// Places a received file list on the OLE clipboard as the program does, with a peer reader that
// serves bodies from a deterministic byte pattern in this process, and keeps the clipboard (and
// so serves pastes) until "stop" or the end of its input arrives on stdin.
//
//   zelko_test_place_remote_files.exe LIST [--mode serve|fail|stall|short] [--delay-ms N]
//                                          [--timeout-ms N]
//
// LIST holds one item per line, tab-separated, names in UTF-8 exactly as a peer sends them:
//   dir <name> | file <size> <seed> <name> | dirs <count> (that many folders d000000, ...)
// Modes: serve; fail (every read fails); stall (reads never answer); short (replies are cut to
// 1,000 bytes, a peer whose body is shorter than it said). Prints "placed" or "refused", and at
// the end "reads <n> on-ui-thread <m>": reads made on the thread that owns the clipboard, which
// must stay free for the program's own work.

#include <ole2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/fake_remote_reader.h"
#include "clipboard/remote_file_reader.h"
#include "win32/clipboard_windows/remote_file_data_object.h"

namespace {

using zelko::testing::FakeRemoteReader;

class CountingReader : public zelko::CBRemoteDataReader {
 public:
  explicit CountingReader(DWORD ui_thread) : ui_thread_(ui_thread) {}
  void AsyncReadData(std::string_view key, std::int64_t offset, std::int64_t length,
                     zelko::DataReadCallback callback) override {
    ++reads_;
    if (GetCurrentThreadId() == ui_thread_) ++on_ui_thread_;
    fake.AsyncReadData(key, offset, length, std::move(callback));
  }
  FakeRemoteReader fake;
  std::atomic<int> reads_{0};
  std::atomic<int> on_ui_thread_{0};

 private:
  const DWORD ui_thread_;
};

std::string Narrow(const wchar_t* wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), length, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zelko_test_place_remote_files LIST [options]\n");
    return 2;
  }
  std::string mode = "serve";
  long delay_ms = 0;
  long timeout_ms = 60000;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = Narrow(argv[i]), value = Narrow(argv[i + 1]);
    if (option == "--mode") mode = value;
    if (option == "--delay-ms") delay_ms = std::atol(value.c_str());
    if (option == "--timeout-ms") timeout_ms = std::atol(value.c_str());
  }
  if (FAILED(OleInitialize(nullptr))) return 1;

  auto reader = std::make_shared<CountingReader>(GetCurrentThreadId());
  reader->fake.SetDelay(std::chrono::milliseconds(delay_ms));
  if (mode == "fail") reader->fake.SetMode(FakeRemoteReader::Mode::kFail);
  if (mode == "stall") reader->fake.SetMode(FakeRemoteReader::Mode::kStall);
  if (mode == "short") reader->fake.SetReplyCut(1000);

  std::vector<zelko::CBRemoteFileEntry> entries;
  std::ifstream list(Narrow(argv[1]), std::ios::binary);
  std::string line;
  while (std::getline(list, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() == 2 && fields[0] == "dir") {
      zelko::CBRemoteFileEntry entry;
      entry.rel = fields[1];
      entry.is_directory = true;
      entry.attributes = 0x10;
      entries.push_back(entry);
    } else if (fields.size() == 2 && fields[0] == "dirs") {
      const long count = std::atol(fields[1].c_str());
      for (long n = 0; n < count; ++n) {
        zelko::CBRemoteFileEntry entry;
        char name[16];
        std::snprintf(name, sizeof(name), "d%06ld", n);
        entry.rel = name;
        entry.is_directory = true;
        entries.push_back(entry);
      }
    } else if (fields.size() == 4 && fields[0] == "file") {
      zelko::CBRemoteFileEntry entry;
      entry.rel = fields[3];
      entry.size = std::strtoull(fields[1].c_str(), nullptr, 10);
      entry.random_access = true;
      entry.last_write_time = 1700000000;
      entry.access_key = "k" + std::to_string(entries.size());
      entry.reader = reader;
      reader->fake.Add(entry.access_key,
                       zelko::testing::PatternBytes(static_cast<std::size_t>(entry.size),
                                                    static_cast<std::uint32_t>(std::strtoul(
                                                        fields[2].c_str(), nullptr, 10))));
      entries.push_back(entry);
    } else if (!line.empty()) {
      std::fprintf(stderr, "place_remote_files: bad line %s\n", line.c_str());
      return 2;
    }
  }

  zelko::RemoteReadOptions options;
  options.read_timeout = std::chrono::milliseconds(timeout_ms);
  auto pending = std::make_shared<zelko::PendingRemoteChunks>();
  IDataObject* object = zelko::CreateRemoteFileDataObject(entries, options, pending);
  if (!object) {
    std::printf("refused\n");
    std::fflush(stdout);
    OleUninitialize();
    return 3;
  }
  const HRESULT hr = OleSetClipboard(object);
  object->Release();  // the clipboard holds its own reference
  if (FAILED(hr)) {
    std::fprintf(stderr, "place_remote_files: OleSetClipboard failed (hr=%lx)\n",
                 static_cast<unsigned long>(hr));
    OleUninitialize();
    return 1;
  }
  std::printf("placed\n");
  std::fflush(stdout);

  const DWORD ui_thread = GetCurrentThreadId();
  std::thread([ui_thread] {
    char buffer[64];
    while (std::fgets(buffer, sizeof(buffer), stdin)) {
      if (std::string(buffer).rfind("stop", 0) == 0) break;
    }
    PostThreadMessageW(ui_thread, WM_QUIT, 0, 0);
  }).detach();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  pending->FailAll();  // a paste still waiting ends now
  OleSetClipboard(nullptr);
  std::printf("reads %d on-ui-thread %d\n", reader->reads_.load(), reader->on_ui_thread_.load());
  std::fflush(stdout);
  OleUninitialize();
  return 0;
}
