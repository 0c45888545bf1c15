// One side of the paste benchmark between two hosts (bench/e2e/paste_bench.py drives it): the
// computer that copied a file, or the one that pastes it through the remote file system.
//
//   paste_bench_peer serve --file PATH [--tls-port N (59967)]
//       A sync server on the program's port serving PATH to AccessData through the program's
//       file provider, and a plain TLS sender of the same file on --tls-port. Prints
//       "ready <access key>"; then answers each "cpu" line on stdin with "cpu <seconds>" (its
//       user + system CPU so far). Ends at the end of stdin.
//   paste_bench_peer paste --host IP --key KEY --size BYTES [--tls-port N (59967)]
//                          [--mount DIR] [--chunk-kib N] [--read-ahead N]
//       A sync client to IP and the remote file system with the file published in it (chunk
//       size and read-ahead: the program's unless given). Prints "ready"; then "mount" publishes
//       the file in a new list and runs cat on it and answers "mount <MB/s> <own CPU s> <cat's CPU
//       s>", "tls" receives the plain stream and answers "tls <MB/s> <own CPU s>"; a failed run
//       answers "failed <what>". Ends at the end of stdin.
//
// Both apply the sync core's malloc settings, as the program does.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/access_key_registry.h"
#include "clipboard/received_files.h"
#include "clipboard/simple_file_data_provider.h"
#include "common/logging.h"
#include "common/thread_pool.h"
#include "config/config_manager.h"
#include "config/memory_settings.h"
#include "linux/clipboard_qt/remote_file_system.h"
#include "linux/os_access_linux/malloc_tuning.h"
#include "support/memory_clipboard.h"
#include "support/plain_tls_stream.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync/clipboard_sync_manager.h"
#include "sync/pairing.h"

using namespace zelko;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDefaultTlsPort = 59967;
const char kPin[] = "1234";

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double CpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One computer's settings and sync manager.
struct Peer {
  explicit Peer(const std::string& name, const std::string& listen_address, std::uint16_t port)
      : config(settings, name) {
    config.Initialize();
    config.SetCode(kPin);
    config.SetLink(kLinkText | kLinkFile);
    SyncEnvironment env;
    env.config = &config;
    env.clipboard = &clipboard;
    env.access_keys = &access_keys;
    env.port = port;
    env.listen_address = listen_address;
    env.computer_name = name;
    env.user_name = "bench";
    env.self_system = PeerSystem::kLinux;
    manager = std::make_unique<ClipboardSyncManager>(env);
  }
  ~Peer() { manager->Stop(); }

  testing::MemorySettings settings;
  ConfigManager config;
  testing::MemoryClipboard clipboard;
  AccessKeyRegistry access_keys;
  std::unique_ptr<ClipboardSyncManager> manager;
};

int Serve(const std::map<std::string, std::string>& args) {
  const std::string path = args.at("--file");
  const int tls_port =
      args.contains("--tls-port") ? std::stoi(args.at("--tls-port")) : kDefaultTlsPort;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::puts("failed open"), 1;
  const std::int64_t size = ::lseek(fd, 0, SEEK_END);

  ThreadPool pool(std::max(1u, std::thread::hardware_concurrency()));
  Peer peer("copier", "0.0.0.0", kSyncServerPort);
  if (!peer.manager->Start()) return std::puts("failed sync server"), 1;
  const std::string key =
      peer.access_keys.Register(1, std::make_shared<SimpleFileDataProvider>(pool, path));

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(tls_port));
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0) {
    return std::puts("failed tls listener"), 1;
  }
  // The plain stream reads the file as the provider does, a megabyte at a time.
  std::thread tls([&] {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
      std::int64_t at = 0;
      const bool served = bench::ServePlainTls(listener, size, [&](std::size_t max) {
        const ssize_t n = ::pread(fd, buffer.data(), std::min(max, buffer.size()), at);
        if (n <= 0) return std::span<const std::uint8_t>();
        at += n;
        return std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
      });
      if (!served && at == 0) return;  // the listener was shut down
    }
  });

  std::printf("ready %s\n", key.c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "cpu") std::printf("cpu %.3f\n", CpuSeconds(RUSAGE_SELF));
    std::fflush(stdout);
  }
  ::shutdown(listener, SHUT_RDWR);
  tls.join();
  ::close(listener);
  ::close(fd);
  return 0;
}

// Runs cat on `path` into /dev/null: its seconds and CPU seconds, or nullopt when it failed.
std::optional<std::pair<double, double>> Cat(const std::string& path) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execlp("cat", "cat", path.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  const double seconds = Since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::pair{seconds, Seconds(usage.ru_utime) + Seconds(usage.ru_stime)};
}

int Paste(const std::map<std::string, std::string>& args) {
  const std::string host = args.at("--host");
  const std::int64_t size = std::stoll(args.at("--size"));
  const int tls_port =
      args.contains("--tls-port") ? std::stoi(args.at("--tls-port")) : kDefaultTlsPort;
  RemoteFileSystem::Options options;
  options.mount_point = args.contains("--mount") ? std::filesystem::path(args.at("--mount"))
                                                 : RemoteFileSystem::DefaultMountPoint();
  if (args.contains("--chunk-kib")) options.chunk_size = std::stoll(args.at("--chunk-kib")) << 10;
  if (args.contains("--read-ahead")) options.read_ahead_chunks = std::stoi(args.at("--read-ahead"));

  Peer peer("paster", "127.0.0.1", 0);
  if (!peer.manager->Start()) return std::puts("failed sync manager"), 1;
  // Paired first, as two computers link: the reads below run over pinned keys.
  const auto w = DerivePinScalar(kPin);
  const PairingResult paired =
      PairWithPeer(fmt::format("{}:{}", host, kSyncServerPort), 0, *peer.manager->identity(),
                   peer.manager->GetSelfPeerId(), *w, std::chrono::seconds(10));
  if (paired.outcome != PairingOutcome::kPaired) return std::puts("failed pairing"), 1;
  auto client = std::make_shared<CBSyncPeerClientImpl>(
      *peer.manager, kPin, ClientTrust{peer.manager->identity(), paired.fingerprint},
      paired.peer_id, host, kSyncServerPort, peer.manager->GetServerPort());
  if (!client->CreateChannel()) return std::puts("failed channel"), 1;
  CBRemoteFileEntry entry;
  entry.rel = "big.bin";
  entry.size = static_cast<std::uint64_t>(size);
  entry.random_access = true;
  entry.access_key = args.at("--key");
  entry.reader = client;
  const auto list = CheckReceivedList({entry});
  RemoteFileSystem fs(options);
  if (!list || !fs.Start()) return std::puts("failed mount"), 1;

  std::puts("ready");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    const double cpu_before = CpuSeconds(RUSAGE_SELF);
    if (line == "mount") {
      // A new list each time, as each copy on the peer makes one: the kernel caches what was
      // read from the previous one.
      const auto cat = Cat((fs.AddList(*list) / "big.bin").string());
      if (cat) {
        std::printf("mount %.1f %.3f %.3f\n", static_cast<double>(size) / 1e6 / cat->first,
                    CpuSeconds(RUSAGE_SELF) - cpu_before, cat->second);
      } else {
        std::puts("failed mount");
      }
    } else if (line == "tls") {
      if (const auto mbps = bench::ReceivePlainTls(host, tls_port, size)) {
        std::printf("tls %.1f %.3f\n", *mbps, CpuSeconds(RUSAGE_SELF) - cpu_before);
      } else {
        std::puts("failed tls");
      }
    }
    std::fflush(stdout);
  }
  fs.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return std::fputs("usage: paste_bench_peer serve|paste [options]\n", stderr), 2;
  std::map<std::string, std::string> args;
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  ApplySyncMallocSettings();
  spdlog::set_level(spdlog::level::warn);
  const std::string mode = argv[1];
  try {
    if (mode == "serve") return Serve(args);
    if (mode == "paste") return Paste(args);
  } catch (const std::out_of_range&) {
    std::fputs("paste_bench_peer: a required option is missing\n", stderr);
  }
  return 2;
}
