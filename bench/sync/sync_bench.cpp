// Throughput of file bodies through AccessData over TLS on loopback, against a plain TLS stream
// of the same bytes, under several glibc malloc settings; and the sender's peak memory for one
// 20 MB image event sent to 10 subscribers.
//
//   sync_bench [--size-mib N]      runs everything (each setting in a fresh child process)
//
// Child modes (used by the parent): --fetch FILE SETTING, --fanout SETTING, --subscribers PORT.

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>
#include <spdlog/spdlog.h>

#include "clipboard/simple_file_data_provider.h"
#include "clipboardsync.grpc.pb.h"
#include "common/thread_pool.h"
#include "discovery/pin_token.h"
#include "linux/os_access_linux/malloc_tuning.h"
#include "support/plain_tls_stream.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync/sync_test_support.h"
#include "temp_dir.h"

using namespace zelko;
using Clock = std::chrono::steady_clock;

namespace {

extern "C" char** environ;

const char* kPin = "2468";
std::int64_t g_file_size = 1LL << 30;

// --- malloc settings ------------------------------------------------------------------------

struct MallocSetting {
  // Also the key given on a child's command line and one word of its RESULT lines. main splits
  // those at white space, so a name with a space would shift the fields after it.
  const char* name;
  int mmap_threshold;  // 0: leave glibc's default (dynamic) behaviour
  int trim_threshold;
};
// The order here is the order of the runs and of the summary. The first entry is also what
// SettingByName falls back to for an unknown name.
const MallocSetting kSettings[] = {
    {"default", 0, 0},
    {"mmap=8MiB,trim=32MiB", 8 << 20, 32 << 20},
    {"mmap=32MiB,trim=128MiB", kMallocMmapThresholdBytes, kMallocTrimThresholdBytes},  // ours
};

const MallocSetting& SettingByName(const std::string& name) {
  for (const auto& s : kSettings) {
    if (name == s.name) return s;
  }
  return kSettings[0];
}

void ApplySetting(const MallocSetting& s) {
  // Setting either threshold turns off glibc's own adjustment of the mmap threshold, so the
  // default entry must skip both calls. RunFetch and RunFanout call this first, before their large
  // allocations.
  if (s.mmap_threshold) mallopt(M_MMAP_THRESHOLD, s.mmap_threshold);
  if (s.trim_threshold) mallopt(M_TRIM_THRESHOLD, s.trim_threshold);
}

// --- AccessData fetch ----------------------------------------------------------------------------

double FetchThroughGrpc(const std::filesystem::path& file, std::int64_t range, int in_flight) {
  // Declared first, so it outlives the server node and the provider registered there, which is
  // built on it.
  ThreadPool pool(std::max(2u, std::thread::hardware_concurrency()));
  testing::Node server("bench-server", kPin);
  testing::Node reader("bench-reader", kPin);
  if (!server.manager->Start()) return -1;
  auto provider = std::make_shared<SimpleFileDataProvider>(pool, file);
  std::string key = server.access_keys.Register(1, provider);
  if (!reader.manager->Start()) return -1;
  auto client = std::make_shared<CBSyncPeerClientImpl>(
      *reader.manager, kPin, PairedTrust(reader, server), server.manager->GetSelfPeerId(),
      "127.0.0.1", server.manager->GetServerPort(), 0);
  if (!client->CreateChannel()) return -1;

  std::mutex mutex;
  std::condition_variable done_cv;
  // `next` is the first offset not yet asked for. These counters and `failed` are shared with the
  // read callbacks, so while reads are running they are touched under `mutex`.
  std::int64_t next = 0, received = 0;
  int outstanding = 0;
  bool failed = false;
  std::function<void()> issue;
  // Claims one range and starts its read; the callback calls it again, so `in_flight` first calls
  // keep that many chains going. With a 5 MiB file, 2 MiB ranges and two in flight, offsets 0 and
  // 2 MiB go out, the first to finish asks for the last 1 MiB at 4 MiB, and `next` ends at 6 MiB.
  issue = [&] {
    std::int64_t offset;
    {
      std::lock_guard lock(mutex);
      if (next >= g_file_size || failed) return;
      offset = next;
      next += range;
      ++outstanding;
    }
    // Called with the lock released: the callback takes the same mutex, which is not recursive,
    // and would deadlock if it ran on this thread before the call returned.
    client->AsyncReadData(key, offset, std::min(range, g_file_size - offset),
                          [&](int status, std::optional<Bytes> data) {
                            {
                              std::lock_guard lock(mutex);
                              --outstanding;
                              if (status != kReadOk) failed = true;
                              if (data) received += static_cast<std::int64_t>(data->size());
                            }
                            issue();
                            done_cv.notify_all();
                          });
  };
  auto start = Clock::now();
  for (int i = 0; i < in_flight; ++i) issue();
  {
    std::unique_lock lock(mutex);
    // `outstanding == 0` alone is not enough: with one chain it is briefly 0 between a callback's
    // decrement and its next issue(). The end also needs all ranges claimed, or a failure, after
    // which no new range starts.
    done_cv.wait(lock, [&] { return outstanding == 0 && (next >= g_file_size || failed); });
  }
  auto elapsed = Clock::now() - start;
  client.reset();
  if (failed || received != g_file_size) return -1;
  return bench::MBps(received, elapsed);
}

// --- plain TLS stream ----------------------------------------------------------------------------

double StreamThroughTls(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> buffer(1 << 20);
  auto mbps = bench::PlainTlsStreamMBps(g_file_size, [&](std::size_t max) {
    in.read(reinterpret_cast<char*>(buffer.data()),
            static_cast<std::streamsize>(std::min(max, buffer.size())));
    // At the end of the file read() fails, but gcount() still gives the bytes of the last piece; 0
    // ends the body.
    return std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(in.gcount()));
  });
  return mbps.value_or(-1);
}

// --- fan-out memory ------------------------------------------------------------------------------

std::int64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // stoll skips the blanks after the field name and stops at the unit: "VmHWM:   20480 kB" gives
    // 20480.
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  }
  return -1;
}

// A null-terminated argument vector over `args`, for posix_spawn.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  // Holds pointers into `args`, not copies, so `args` must outlive the result.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv = Argv(args);
  pid_t pid = -1;
  // Runs this same program again as a separate process, so the subscribers' received copies do not
  // count in the sender's memory.
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int RunSubscribers(int port) {
  grpc::ChannelArguments args;
  // gRPC refuses received messages above 4 MiB by default; the 20 MB event needs more.
  args.SetMaxReceiveMessageSize(kMaxReceivedEventBytes);
  constexpr int kSubscribers = 10;
  std::vector<std::thread> threads;
  threads.reserve(kSubscribers);
  std::atomic<int> ok{0};
  for (int i = 0; i < kSubscribers; ++i) {
    // gRPC may share a connection between channels with equal target and arguments, so each thread
    // sets a different value in its own copy of `args`.
    threads.emplace_back([&, i, args]() mutable {
      // One channel (one connection) per subscriber, as separate computers would have.
      args.SetInt("zelko.bench.subscriber", i);
      auto stub = clipboardsync::ClipboardSyncService::NewStub(testing::RawChannel(port, args));
      grpc::ClientContext context;
      context.AddMetadata("x-auth", MakePinToken(kPin, 10, 16));
      clipboardsync::ClipboardSyncRequest request;
      request.mutable_peer_info()->set_peer_id(1000 + static_cast<std::uint64_t>(i));
      request.mutable_peer_info()->set_capabilities(15);
      auto reader = stub->SyncClipboard(&context, request);
      clipboardsync::ClipboardDataEvent event;
      if (reader->Read(&event) && event.image_data().data().size() == 20'000'000) ++ok;
      // The stream is left after one event; cancelling lets Finish return without waiting for the
      // server to end it.
      context.TryCancel();
      reader->Finish();
    });
  }
  for (auto& t : threads) t.join();
  return ok == kSubscribers ? 0 : 1;
}

int RunFanout(const MallocSetting& setting) {
  ApplySetting(setting);
  testing::Node server("fanout-server", kPin);
  if (!server.manager->Start()) return 1;
  auto png = std::make_shared<Bytes>(20'000'000, 0x5A);
  pid_t child =
      Spawn({"sync_bench", "--subscribers", std::to_string(server.manager->GetServerPort())});
  // All ten must be connected before the baseline is taken, so the growth covers sending and not
  // setting up. The image itself was allocated earlier and is in the baseline too.
  if (!server.clipboard.WaitForObservers(10, std::chrono::seconds(20))) return 1;
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak at the current size
  std::int64_t base = StatusKiB("VmRSS:");
  server.clipboard.Emit({0, 0, "", CBImageData{4000, 5000, png}});
  int status = 0;
  // The child exits once its ten readers are done, so the peak read next covers the whole fan-out.
  waitpid(child, &status, 0);
  std::int64_t peak = StatusKiB("VmHWM:");
  // VmRSS and VmHWM are in KiB: a base of 60000 and a peak of 264800 print 200.0 MiB.
  std::printf("RESULT fanout %s %.1f\n", setting.name, static_cast<double>(peak - base) / 1024.0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int RunFetch(const std::filesystem::path& file, const MallocSetting& setting) {
  ApplySetting(setting);
  // The last range, 4190208 bytes, stays 4096 under gRPC's default 4 MiB limit for a received
  // message.
  const std::int64_t ranges[] = {1 << 20, 2 << 20, (4 << 20) - 4096};
  const int in_flights[] = {1, 2};
  double plain = StreamThroughTls(file);
  std::printf("RESULT plain %s %.0f\n", setting.name, plain);
  for (std::int64_t range : ranges) {
    for (int in_flight : in_flights) {
      double grpc = FetchThroughGrpc(file, range, in_flight);
      std::printf("RESULT grpc %s %lld %d %.0f\n", setting.name, static_cast<long long>(range),
                  in_flight, grpc);
      // Under RunChild stdout is a pipe and so fully buffered; without the flush the parent would
      // see progress late.
      std::fflush(stdout);
    }
  }
  // Plain TLS again after the gRPC runs, to show drift of the machine during the run.
  std::printf("RESULT plain2 %s %.0f\n", setting.name, StreamThroughTls(file));
  return 0;
}

std::string RunChild(const std::vector<std::string>& args) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> argv = Argv(args);
  pid_t pid;
  posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  // read() returns 0 once no write end is open, which is why the parent closed its own above;
  // otherwise this loop would never end.
  while ((n = ::read(pipefd[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
    std::fwrite(buffer, 1, static_cast<std::size_t>(n), stderr);  // progress
  }
  ::close(pipefd[0]);
  int status;
  waitpid(pid, &status, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--size-mib") g_file_size = std::stoll(args[i + 1]) << 20;
  }
  if (args.size() >= 3 && args[0] == "--fetch") {
    if (args.size() >= 5) g_file_size = std::stoll(args[4]) << 20;
    return RunFetch(args[1], SettingByName(args[2]));
  }
  if (args.size() >= 2 && args[0] == "--fanout") return RunFanout(SettingByName(args[1]));
  if (args.size() >= 2 && args[0] == "--subscribers") return RunSubscribers(std::stoi(args[1]));

  testing::TempDir dir;
  auto file = dir.path() / "body.bin";
  {
    // The inner scope closes the file, flushing it before a child reads it.
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + i / 977);
    for (std::int64_t written = 0; written < g_file_size;
         written += static_cast<std::int64_t>(block.size())) {
      block[0] = static_cast<char>(written >> 20);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::printf("file: %lld MiB in %s\n", static_cast<long long>(g_file_size >> 20), file.c_str());
  std::string results;
  for (const auto& setting : kSettings) {
    results += RunChild({"sync_bench", "--fetch", file.string(), setting.name, "--size-mib",
                         std::to_string(g_file_size >> 20)});
  }
  for (const auto& setting : kSettings)
    results += RunChild({"sync_bench", "--fanout", setting.name});

  // Summary: each fetch against the plain TLS stream of the same child.
  std::istringstream lines(results);
  std::string line;
  // Kept from line to line: it relies on RunFetch printing its plain figure before the gRPC ones,
  // and on the children running one after another.
  double plain = 0;
  std::printf("\n%-24s %10s %9s %10s %7s\n", "malloc", "range", "in flight", "MB/s", "ratio");
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string tag, kind, name;
    in >> tag >> kind >> name;
    if (tag != "RESULT") continue;
    if (kind == "plain") {
      in >> plain;
      std::printf("%-24s %10s %9s %10.0f %7s\n", name.c_str(), "plain TLS", "-", plain, "1.00");
    } else if (kind == "plain2") {
      double again;
      in >> again;
      std::printf("%-24s %10s %9s %10.0f %7s\n", name.c_str(), "plain again", "-", again, "");
    } else if (kind == "grpc") {
      long long range;
      int in_flight;
      double mbps;
      in >> range >> in_flight >> mbps;
      // 2000 MB/s plain and 1500 through gRPC give 0.75; a plain run that failed holds -1, and the
      // ratio is shown as 0.
      std::printf("%-24s %10lld %9d %10.0f %7.2f\n", name.c_str(), range, in_flight, mbps,
                  plain > 0 ? mbps / plain : 0.0);
    } else if (kind == "fanout") {
      double mib;
      in >> mib;
      std::printf("%-24s peak RSS growth, one 20 MB image to 10 subscribers: %.1f MiB\n",
                  name.c_str(), mib);
    }
  }
  return 0;
}
