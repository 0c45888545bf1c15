#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/access_key_registry.h"
#include "clipboardsync.grpc.pb.h"
#include "config/config_manager.h"
#include "config/memory_settings.h"
#include "discovery/pin_token.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/loopback_socket.h"
#include "support/memory_clipboard.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync/clipboard_sync_manager.h"
#include "sync/pairing.h"
#include "sync/tls_material.h"
#include "temp_dir.h"

namespace zelko::testing {

// One computer: settings with a PIN and a link set, an in-memory clipboard, access keys and a
// manager listening on a free loopback port. Computers that cannot pair may link unless
// `link_unverified` is false: most tests speak the older peers' protocol (a PIN token per
// call) to the server; two managers pair in any case. `html_code_page` is stored as the
// "html_code_page" setting unless 0. `quick_faults`: a dead link is noticed within seconds
// (short keepalive, call deadlines and write bound).
struct Node {
  explicit Node(const std::string& name, const std::string& pin = "1234",
                std::uint32_t link = kLinkText | kLinkImage | kLinkFile | kLinkAudio,
                bool link_unverified = true, std::uint32_t html_code_page = 0,
                bool quick_faults = false)
      : config(settings, name) {
    if (html_code_page != 0) {
      settings.values[kHtmlCodePageValueName] = std::uint64_t{html_code_page};
    }
    config.Initialize();
    config.SetCode(pin);
    config.SetLink(link);
    config.SetLinkUnverified(link_unverified);
    SyncEnvironment env;
    env.config = &config;
    env.clipboard = &clipboard;
    env.access_keys = &access_keys;
    env.port = 0;
    env.listen_address = "127.0.0.1";
    env.computer_name = name;
    env.user_name = "user-" + name;
    env.self_system = PeerSystem::kLinux;
    env.trust_settings = &settings;
    env.link_clock = [this] {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(clock_ahead_ms.load());
    };
    if (quick_faults) {
      env.keepalive_timeout = std::chrono::milliseconds(2000);
      env.call_deadline = std::chrono::milliseconds(2000);
      env.write_bound = std::chrono::milliseconds(3000);
    }
    manager = std::make_unique<ClipboardSyncManager>(env);
  }
  ~Node() { manager->Stop(); }

  // Stores a pin of `peer` as a pairing would have, to be loaded at the next Start: the node
  // then links the peer by that key without pairing first.
  void PinBeforeStart(std::uint64_t peer, std::uint8_t key_byte = 0x5a) {
    PeerPins pins(settings);
    pins.Load(config.GetCode());
    Fingerprint key{};
    key.fill(key_byte);
    pins.Pin(peer, key);
  }

  std::uint64_t id() const { return manager->GetSelfPeerId(); }
  int port() const { return manager->GetServerPort(); }
  std::optional<PeerStats> StatsFor(std::uint64_t peer) const {
    for (const auto& s : manager->GetPeerStats()) {
      if (s.peer_id == peer) return s;
    }
    return std::nullopt;
  }

  // How far the node's link clock runs ahead of the steady clock.
  std::atomic<std::int64_t> clock_ahead_ms{0};
  MemorySettings settings;
  ConfigManager config;
  MemoryClipboard clipboard;
  AccessKeyRegistry access_keys;
  std::unique_ptr<ClipboardSyncManager> manager;
};

// Pairs `from` with `to` (whose manager must have started) as two computers do, and returns
// the trust with which a client of `from` links to `to`: `to` has pinned `from`'s key.
inline ClientTrust PairedTrust(Node& from, Node& to) {
  auto w = DerivePinScalar(from.config.GetCode());
  auto result = PairWithPeer("127.0.0.1:" + std::to_string(to.port()), to.id(),
                             *from.manager->identity(), from.id(), *w, std::chrono::seconds(5));
  // (Also used by benchmarks, without gtest.) A failed pairing leaves the client unpinned:
  // its calls are then refused, which the caller's checks report.
  if (result.outcome != PairingOutcome::kPaired) return ClientTrust{};
  return ClientTrust{from.manager->identity(), result.fingerprint};
}

// A channel of our own making to a sync server on loopback: TLS against the shared root and
// server name, no call credential.
inline std::shared_ptr<grpc::Channel> RawChannel(int port, grpc::ChannelArguments args = {}) {
  auto tls = LoadClientTlsMaterial();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = tls->ca;
  args.SetSslTargetNameOverride(tls->server_name);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::SslCredentials(options), args);
}

// A client over a RawChannel: each call carries whatever "x-auth" the test gives it, or none.
class RawClient {
 public:
  explicit RawClient(int port)
      : channel_(RawChannel(port)), stub_(clipboardsync::ClipboardSyncService::NewStub(channel_)) {}

  // nullopt: no "x-auth" at all.
  std::unique_ptr<grpc::ClientContext> Context(const std::optional<std::string>& auth) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    if (auth) context->AddMetadata("x-auth", *auth);
    return context;
  }
  static std::string Token(const std::string& pin) { return MakePinToken(pin, 10, 16); }

  clipboardsync::ClipboardSyncService::Stub& stub() { return *stub_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<clipboardsync::ClipboardSyncService::Stub> stub_;
};

// A TCP port that accepts connections but never answers: calls to it hang until their
// deadline or a cancellation.
class SilentListener {
 public:
  SilentListener() : socket_(BindLoopback(port_)) { ::listen(socket_, 16); }
  ~SilentListener() { CloseSocket(socket_); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  SocketHandle socket_;
};

// A loopback port with nothing listening on it (bound, then released).
inline int ClosedPort() {
  int port = 0;
  CloseSocket(BindLoopback(port));
  return port;
}

}  // namespace zelko::testing
