#pragma once

#include <grpcpp/server.h>

#include <cstdint>
#include <memory>
#include <string>

#include "clipboardsync.grpc.pb.h"

namespace zelko {

class ClipboardSyncManager;
class PinAuthenticator;

// The largest AccessData payload whose reply still fits the transport's default 4 MiB receive
// limit (4194304 bytes less the field's tag and 4-byte length). Longer requests are served up
// to this size, so a peer can never make us allocate what it asks for.
inline constexpr std::int64_t kMaxAccessDataReplyBytes = 4194299;

// This computer's side of ClipboardSyncService, on the gRPC callback API over TLS. Every call
// must carry the PIN proof; handlers reach the clipboard, the access keys and the statistics
// through the manager.
class CBSyncPeerServerImpl final : public clipboardsync::ClipboardSyncService::CallbackService {
 public:
  // port 0: the system picks one (see port() after StartServer).
  CBSyncPeerServerImpl(ClipboardSyncManager& manager, std::string pin, std::uint16_t port,
                       std::string listen_address);
  ~CBSyncPeerServerImpl() override;

  bool StartServer();
  void StopServer();
  std::uint16_t port() const { return port_; }

  grpc::ServerUnaryReactor* QueryInfo(grpc::CallbackServerContext* context,
                                      const clipboardsync::QueryInfoRequest* request,
                                      clipboardsync::QueryInfoReply* reply) override;
  grpc::ServerWriteReactor<clipboardsync::ClipboardDataEvent>* SyncClipboard(
      grpc::CallbackServerContext* context,
      const clipboardsync::ClipboardSyncRequest* request) override;
  grpc::ServerUnaryReactor* AccessData(grpc::CallbackServerContext* context,
                                       const clipboardsync::AccessDataRequest* request,
                                       clipboardsync::AccessDataReply* reply) override;
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context,
                                 const clipboardsync::PingRequest* request,
                                 clipboardsync::PingReply* reply) override;

 private:
  ClipboardSyncManager& manager_;
  const std::string pin_;
  std::uint16_t port_;
  const std::string listen_address_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<PinAuthenticator> authenticator_;
};

// The address part of a call's peer string: percent-decoded, then the text strictly between
// the first and the last ":" ("ipv4:192.168.1.20:50412" gives "192.168.1.20").
std::string PeerAddressFromPeerString(std::string_view peer);

}  // namespace zelko
