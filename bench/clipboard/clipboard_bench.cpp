// Figures for the Linux clipboard: how long a copy takes to reach the observers, and how fast a
// peer's file is pasted through the mount compared with a plain TLS stream on loopback.
//
//   clipboard_bench [--size-mib N (1024)] [--chunk-kib N (2048)] [--read-ahead N (1)]
//                   [--no-latency] [--default-malloc]
//
// Like the program, the benchmark applies the sync core's malloc settings at start (glibc's
// defaults slow multi-megabyte messages down considerably); --default-malloc leaves them.

#include <QClipboard>
#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <span>
#include <thread>

#include "clipboard/fake_remote_reader.h"
#include "clipboard/received_files.h"
#include "linux/clipboard_qt/child_process.h"
#include "linux/clipboard_qt/clipboard_instance_qt.h"
#include "linux/clipboard_qt/x_server.h"
#include "linux/os_access_linux/malloc_tuning.h"
#include "support/plain_tls_stream.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync/sync_test_support.h"

using namespace zelko;
using namespace zelko::testing;
using zelko::bench::MBps;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A body served from memory, so the figures measure the transport and not the disk.
class PatternProvider : public DataProvider {
 public:
  // The 4 MiB block is built once and repeated to fill `size`, so a 1 GiB body costs no more
  // memory than a small one.
  explicit PatternProvider(std::int64_t size)
      : size_(size), block_(PatternBytes(std::size_t{4} << 20)) {}
  // Calls back on the caller's thread before returning. Reads past the end are clipped, not
  // refused: for a 10 MiB body, offset 9 MiB and length 2 MiB give 1 MiB, and an offset of 10 MiB
  // gives an empty body with kReadOk.
  void AsyncReadData(std::int64_t offset, std::int64_t length, DataReadCallback callback) override {
    if (offset < 0 || length < 0) return callback(kReadBadRange, std::nullopt);
    const std::int64_t end = std::min(size_, offset + length);
    Bytes out;
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, end - offset)));
    for (std::int64_t at = offset; at < end;) {
      // Copies up to the block's edge, then wraps: 2 MiB from offset 3 MiB takes 1 MiB at block
      // position 3 MiB and 1 MiB at position 0.
      const auto in_block = static_cast<std::size_t>(at % static_cast<std::int64_t>(block_.size()));
      const auto take =
          std::min<std::int64_t>(end - at, static_cast<std::int64_t>(block_.size() - in_block));
      out.insert(
          out.end(), block_.begin() + static_cast<std::ptrdiff_t>(in_block),
          block_.begin() + static_cast<std::ptrdiff_t>(in_block + static_cast<std::size_t>(take)));
      at += take;
    }
    callback(kReadOk, std::move(out));
  }

 private:
  const std::int64_t size_;
  const Bytes block_;
};

void CopyLatency(ClipboardInstanceQt& clipboard, const std::filesystem::path& dir) {
  std::atomic<int> snapshots{0};
  std::atomic<Clock::rep> snapshot_at{0};
  clipboard.AddObserver([&](const CBSnapshotData&) {
    // The time is stored before the count goes up, so once the loop below sees the new count, the
    // time that goes with it is already there.
    snapshot_at = Clock::now().time_since_epoch().count();
    ++snapshots;
  });
  Clock::time_point changed_at;
  QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                   [&] { changed_at = Clock::now(); });
  std::vector<double> from_change, from_start;
  std::vector<std::unique_ptr<ChildProcess>> owners;
  for (int i = 0; i < 20; ++i) {
    const auto file = dir / ("copy-" + std::to_string(i));
    std::ofstream(file) << "copy number " << i;
    const int before = snapshots;
    const auto started = Clock::now();
    // An X selection is served by its owner on request. -quiet keeps xclip in the foreground, so
    // the ChildProcess held in `owners` is the owner itself.
    owners.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "xclip", "-selection", "clipboard", "-quiet", "-t", "UTF8_STRING", "-i", file.string()}));
    if (!PumpUntil([&] { return snapshots > before; })) {
      std::puts("copy latency: no snapshot");
      return;
    }
    const Clock::time_point done{Clock::duration(snapshot_at.load())};
    from_change.push_back(Ms(done - changed_at));
    from_start.push_back(Ms(done - started));
    // Leaves a gap between copies, so a late second snapshot of this one is less likely to be
    // taken for the next one's.
    PumpFor(std::chrono::milliseconds(50));
  }
  std::sort(from_change.begin(), from_change.end());
  std::sort(from_start.begin(), from_start.end());
  // With 20 sorted samples the median is the mean of the tenth and eleventh, indexes 9 and 10. A
  // missing snapshot returns early above, so both vectors are full here.
  std::printf(
      "copy-to-snapshot latency (20 copies by xclip): median %.1f ms from the change "
      "(min %.1f, max %.1f); median %.1f ms from starting xclip\n",
      (from_change[9] + from_change[10]) / 2, from_change.front(), from_change.back(),
      (from_start[9] + from_start[10]) / 2);
}

void PasteThroughput(ClipboardInstanceQt& clipboard, ThreadPool&, std::int64_t size) {
  Node source("source");
  Node sink("sink");
  if (!source.manager->Start() || !sink.manager->Start()) {
    std::puts("paste throughput: sync managers did not start");
    return;
  }
  auto client =
      std::make_shared<CBSyncPeerClientImpl>(*sink.manager, "1234", PairedTrust(sink, source),
                                             source.id(), "127.0.0.1", source.port(), sink.port());
  client->CreateChannel();
  auto provider = std::make_shared<PatternProvider>(size);
  CBRemoteFileEntry entry;
  entry.rel = "big.bin";
  entry.size = static_cast<std::uint64_t>(size);
  entry.random_access = true;
  entry.access_key = source.access_keys.Register(1, provider);
  entry.reader = client;

  // AccessData alone, 2 MiB at a time, one call in flight.
  auto start = Clock::now();
  std::int64_t offset = 0;
  // Advances by what came back, so short answers are fine; 5 MiB goes as 2, 2 and 1 MiB. A failed
  // or empty read ends the loop with `offset` below `size`, and the figure becomes 0.
  while (offset < size) {
    auto data =
        ReadRemoteRange(*client, entry.access_key, offset,
                        std::min<std::int64_t>(2 << 20, size - offset), std::chrono::seconds(10));
    if (!data || data->empty()) break;
    offset += static_cast<std::int64_t>(data->size());
  }
  const double access_data = offset == size ? MBps(size, Clock::now() - start) : 0;

  std::atomic<bool> placed{false};
  // SetFiles runs on a second thread while this one goes on handling events. `placed` turns true
  // only on success; after a refusal the wait lasts until PumpUntil gives up.
  std::thread peer([&] { placed = clipboard.SetFiles({entry}); });
  PumpUntil([&] { return placed.load(); });
  peer.join();
  // "1" is the directory of the first list in the mount, so no other files may be placed before
  // this call.
  const auto path = clipboard.remote_mount_point() / "1" / "big.bin";
  start = Clock::now();
  ChildProcess cat({"cat", path.string()});
  while (!cat.Poll()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double mount = cat.Poll() == 0 ? MBps(size, Clock::now() - start) : 0;
  // The plain stream sends one 64 KiB pattern block over and over.
  const Bytes block = PatternBytes(std::size_t{64} << 10);
  const double tls =
      bench::PlainTlsStreamMBps(size, [&](std::size_t max) {
        return std::span<const std::uint8_t>(block.data(), std::min(max, block.size()));
      }).value_or(0);
  std::printf(
      "paste of a %lld MiB remote file: cat through the mount %.0f MB/s; AccessData calls "
      "alone %.0f MB/s; plain TLS stream %.0f MB/s; mount / plain TLS = %.2f\n",
      static_cast<long long>(size >> 20), mount, access_data, tls, tls > 0 ? mount / tls : 0);
  source.manager->Stop();
  sink.manager->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t size = 1024LL << 20;
  ClipboardQtOptions options;
  bool latency = true;
  bool default_malloc = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-latency") latency = false;
    if (arg == "--default-malloc") default_malloc = true;
    // The two flags are tested above this line, so either may be the last argument; the options
    // below need a value after them.
    if (i + 1 >= argc) continue;
    if (arg == "--size-mib") size = std::stoll(argv[i + 1]) << 20;
    if (arg == "--chunk-kib") options.remote_chunk_size = std::stoll(argv[i + 1]) << 10;
    if (arg == "--read-ahead") options.remote_read_ahead = std::stoi(argv[i + 1]);
  }
  if (!default_malloc) ApplySyncMallocSettings();
  std::printf("malloc: %s\n", default_malloc ? "glibc defaults" : "sync core settings");
  spdlog::set_level(spdlog::level::warn);
  TempDir dir;
  // Must be started before QGuiApplication, which connects to the display when constructed.
  // Declared earlier, it is also destroyed later, after Qt has gone.
  XServer x;
  if (!x.Start()) {
    std::puts("Xvfb did not start");
    return 1;
  }
  // QGuiApplication keeps references to argc and argv, so these locals must live as long as it
  // does; the benchmark's own options stay out of Qt's parsing.
  int qt_argc = 1;
  char name[] = "clipboard_bench";
  char* qt_argv[] = {name, nullptr};
  QGuiApplication app(qt_argc, qt_argv);
  // hardware_concurrency() may return 0, hence the floor of two.
  ThreadPool pool(std::max(2u, std::thread::hardware_concurrency()));
  MemorySettings settings;
  ConfigManager config(settings, "bench");
  config.SetLink(0xFFFF);
  options.remote_mount_point = dir.path() / "mnt";
  ClipboardInstanceQt clipboard(pool, config, options);
  if (!clipboard.Initialize()) return 1;
  if (latency) CopyLatency(clipboard, dir.path());
  // Without a mount the paste part is skipped and the run still ends with 0.
  if (clipboard.remote_files_mounted()) PasteThroughput(clipboard, pool, size);
  clipboard.Stop();
  return 0;
}
