/*
 * Measures how fast bytes move over one bare TLS connection, as the yardstick for transfers that
 * pass through more layers. For a run on one machine, PlainTlsStreamMBps opens a listener, puts
 * ServePlainTls on a second thread and runs ReceivePlainTls on the caller's. Both ends load their
 * TLS material and build a context before accepting or connecting, then move the body in a simple
 * loop of blocking SSL calls. The figure depends on the receiver's byte count, since the sender
 * cannot tell what arrived. OpenSSL objects and sockets sit in owning wrappers, so an early return
 * releases them.
 */
#include "support/plain_tls_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/tls_material.h"

namespace zelko::bench {

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

// Sole owner of a descriptor. A negative value may be stored, so the result of socket() or
// accept() is wrapped first and checked afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The BIO reads `pem` in place without copying, so the string must outlive it.
BioPtr MemoryBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

SslCtxPtr ServerContext(const TlsMaterial& tls) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  BioPtr chain = MemoryBio(tls.server_chain);
  BioPtr key_pem = MemoryBio(tls.server_key);
  if (!ctx || !chain || !key_pem) return nullptr;
  X509Ptr leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) return nullptr;
  while (X509Ptr extra{PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)}) {
    // Unlike SSL_CTX_use_certificate, which takes its own reference, this call takes over the
    // caller's, but only on success; on failure `extra` still frees it.
    if (SSL_CTX_add_extra_chain_cert(ctx.get(), extra.get()) != 1) return nullptr;
    (void)extra.release();  // the context owns it now
  }
  KeyPtr key(PEM_read_bio_PrivateKey(key_pem.get(), nullptr, nullptr, nullptr));
  // Set after the leaf certificate, so OpenSSL also checks here that the two belong together.
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return nullptr;
  return ctx;
}

SslCtxPtr ClientContext(const TlsMaterial& tls) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  BioPtr roots = MemoryBio(tls.ca);
  if (!ctx || !roots) return nullptr;
  int added = 0;
  while (X509Ptr root{PEM_read_bio_X509(roots.get(), nullptr, nullptr, nullptr)}) {
    // Returns 1 or 0, so `added` counts the roots; the store keeps its own reference.
    added += X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root.get());
  }
  if (added == 0) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

// SIGPIPE is blocked on this thread: a client that stops reading early makes the writes fail
// rather than end the process.
bool ServePlainTls(int listener, std::int64_t bytes, const BodySource& source) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const auto tls = LoadServerTlsMaterial();
  SslCtxPtr ctx = tls ? ServerContext(*tls) : nullptr;
  if (!ctx) {
    std::fputs("plain TLS: unusable TLS material\n", stderr);
    return false;
  }
  Fd fd(::accept(listener, nullptr, nullptr));
  if (fd.get() < 0) return false;
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1 || SSL_accept(ssl.get()) != 1) return false;
  std::int64_t sent = 0;
  while (sent < bytes) {
    const auto piece =
        source(static_cast<std::size_t>(std::min<std::int64_t>(bytes - sent, 1 << 20)));
    // With a blocking socket and the default mode, SSL_write reports success only once the whole
    // piece is written, so `sent` may grow by the full size.
    if (piece.empty() || SSL_write(ssl.get(), piece.data(), static_cast<int>(piece.size())) <= 0) {
      break;
    }
    sent += static_cast<std::int64_t>(piece.size());
  }
  SSL_shutdown(ssl.get());
  return sent == bytes;
}

std::optional<double> ReceivePlainTls(const std::string& address, int port, std::int64_t bytes) {
  const auto tls = LoadClientTlsMaterial();
  SslCtxPtr ctx = tls ? ClientContext(*tls) : nullptr;
  if (!ctx) {
    std::fputs("plain TLS: unusable TLS material\n", stderr);
    return std::nullopt;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Declared after `fd`, so it is freed before the socket is closed.
  SslPtr ssl(SSL_new(ctx.get()));
  // The peer is reached by IP address, so the expected name is set by hand, before the handshake
  // that verifies it.
  if (fd.get() < 0 || !ssl ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      SSL_set_fd(ssl.get(), fd.get()) != 1 ||
      SSL_set1_host(ssl.get(), tls->server_name.c_str()) != 1 ||
      SSL_set_tlsext_host_name(ssl.get(), tls->server_name.c_str()) != 1 ||
      SSL_connect(ssl.get()) != 1) {
    std::fputs("plain TLS: connection or handshake failed\n", stderr);
    return std::nullopt;
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  std::int64_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  int n = 0;
  while (received < bytes &&
         (n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()))) > 0) {
    received += n;
  }
  if (received != bytes) return std::nullopt;
  return MBps(bytes, std::chrono::steady_clock::now() - start);
}

std::optional<double> PlainTlsStreamMBps(std::int64_t bytes, const BodySource& source) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one; getsockname then reads it for the client.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  // Listening began above, so the client cannot connect too early. `source` runs on this thread
  // while the caller is busy receiving.
  std::thread server([&] { ServePlainTls(listener.get(), bytes, source); });
  std::optional<double> result = ReceivePlainTls("127.0.0.1", ntohs(addr.sin_port), bytes);
  // Wakes the server should it still wait for a connection that never came.
  ::shutdown(listener.get(), SHUT_RDWR);
  server.join();
  return result;
}

}  // namespace zelko::bench
