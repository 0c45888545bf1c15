#pragma once

// A real HTTPS (or HTTP) server on 127.0.0.1 with a port chosen at run time, its own
// self-signed certificate (written as a PEM file the client can trust), canned answers per path
// and a count of the requests each path received. Also an Ed25519 signing key for packages.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "platform/system_names.h"

namespace zelko::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::string location;  // for redirects
  bool chunked = false;  // no Content-Length: the body is sent in chunks
  int drip_ms = 0;       // chunked, one byte of the body every drip_ms, until the client leaves
};

class TestHttpServer {
 public:
  // tls: an HTTPS server whose certificate is written to `dir`/ca.pem.
  TestHttpServer(const std::filesystem::path& dir, bool tls = true) {
    if (tls) {
      MakeCertificate(dir / "ca.pem");
      server_ = std::make_unique<httplib::SSLServer>(cert_, key_);
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Handle(request, response);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestHttpServer() {
    stopping_ = true;
    Hold(false);
    server_->stop();
    thread_.join();
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  std::string Url(const std::string& path) const {
    return std::string(cert_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  void Set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  int Count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  std::string LastHeader(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return last_headers_.count(name) ? last_headers_.find(name)->second : std::string();
  }
  // While held, requests wait (up to 10 s) before they are answered.
  void Hold(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_ = hold;
    }
    released_.notify_all();
  }

 private:
  void Handle(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    ++counts_[request.path];
    last_headers_ = request.headers;
    released_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_; });
    auto it = answers_.find(request.path);
    if (it == answers_.end()) {
      response.status = 404;
      return;
    }
    response.status = it->second.status;
    if (!it->second.location.empty()) response.set_header("Location", it->second.location);
    if (it->second.body.empty()) return;
    if (it->second.drip_ms > 0) {
      response.set_chunked_content_provider(
          "application/octet-stream",
          [this, body = it->second.body, pause = std::chrono::milliseconds(it->second.drip_ms)](
              std::size_t offset, httplib::DataSink& sink) {
            if (stopping_ || !sink.is_writable()) return false;
            if (offset >= body.size()) {
              sink.done();
              return true;
            }
            std::this_thread::sleep_for(pause);
            return sink.write(body.data() + offset, 1);
          });
    } else if (it->second.chunked) {
      response.set_chunked_content_provider(
          "application/octet-stream",
          [body = it->second.body](std::size_t offset, httplib::DataSink& sink) {
            constexpr std::size_t kChunk = 16 * 1024;
            if (offset >= body.size()) {
              sink.done();
              return true;
            }
            return sink.write(body.data() + offset, std::min(kChunk, body.size() - offset));
          });
    } else {
      response.set_content(it->second.body, "application/octet-stream");
    }
  }

  void MakeCertificate(const std::filesystem::path& pem) {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), static_cast<long>(std::time(nullptr)));
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
    X509_set_pubkey(cert_, key_);
    // The address is the common name too: the HTTP library built with MinGW matches an address
    // only by the common name, never by the alternative names.
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert_, key_, EVP_sha256());
    ca_file_ = pem.string();
    BIO* bio = BIO_new_file(ca_file_.c_str(), "w");
    PEM_write_bio_X509(bio, cert_);
    BIO_free(bio);
  }

  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string ca_file_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;

  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hold_ = false;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> counts_;
  httplib::Headers last_headers_;
};

// An Ed25519 key pair that signs packages the way the release tooling does.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string PublicBase64() const {
    unsigned char raw[32];
    std::size_t size = sizeof(raw);
    EVP_PKEY_get_raw_public_key(key_, raw, &size);
    return Base64Encode(std::string_view(reinterpret_cast<char*>(raw), size));
  }
  std::string SignBase64(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof(signature);
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    EVP_MD_CTX_free(ctx);
    return Base64Encode(std::string_view(reinterpret_cast<char*>(signature), size));
  }

 private:
  EVP_PKEY* key_;
};

inline std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A one-item feed offering `version` for Linux.
// The language of the feed's second description: the user's (on Linux the tests set LANG to
// de_DE; Windows takes it from the user's settings), else German.
inline std::string FeedLanguage() {
  const std::string language = UserLanguageCode();
  return language.empty() ? "de" : language;
}

inline std::string OneItemFeed(const std::string& version, const std::string& package_url,
                               const std::string& signature, const std::string& arguments = "",
                               std::size_t length = 1) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/"
         "sparkle\"><channel><title>Zelko</title><item><title>Zelko " +
         version + "</title><sparkle:version>" + version +
         "</sparkle:version><description>Notes</description><description "
         "xml:lang=\"" +
         FeedLanguage() +
         "\">Hinweise</description><link>https://zelko.invalid/</link>"
         "<enclosure url=\"" +
         package_url + "\" length=\"" + std::to_string(length) +
         "\" type=\"application/octet-stream\" sparkle:os=\"" + UpdateOsNames().front() +
         "\" sparkle:edSignature=\"" + signature + "\" sparkle:installerArguments=\"" +
         XmlEscape(arguments) + "\"/></item></channel></rss>";
}

}  // namespace zelko::testing
