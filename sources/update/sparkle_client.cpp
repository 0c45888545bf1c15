#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "common/logging.h"
#include "common/one_shot.h"
#include "common/path_text.h"
#include "common/text.h"
#include "common/version.h"
#include "platform/file_access.h"
#include "update/sparkle.h"

namespace sparkle {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct HttpOptions {
  const std::vector<std::pair<std::string, std::string>>& headers;
  int connection_timeout;
  int write_timeout;
  int read_timeout;
  const std::string& ca_file;
  SteadyClock::time_point deadline;
  // A body longer than this is refused: at its Content-Length when it declares one, else
  // once that many bytes have arrived.
  std::uint64_t max_body = std::numeric_limits<std::uint64_t>::max();
};

struct HttpResult {
  int status = -1;  // -1 when no complete answer arrived
  bool too_large = false;
  bool past_deadline = false;
};

// Ends a transfer at its deadline from a second thread: the HTTP library offers no overall
// time-out, only one per wait. Its stop() shuts the socket down under the request's feet, so
// the blocked read returns; while the library is still connecting, stop() waits for its
// socket lock, which the connection time-out (cut to the deadline) bounds.
class Deadline {
 public:
  Deadline(httplib::Client& client, SteadyClock::time_point deadline)
      : thread_([this, &client, deadline] { Watch(client, deadline); }) {}
  ~Deadline() {
    done_.Set({});
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool passed() const { return passed_.load(); }

 private:
  void Watch(httplib::Client& client, SteadyClock::time_point deadline) {
    constexpr auto kRetry = std::chrono::milliseconds(100);
    if (done_.WaitUntilSet(deadline)) return;
    passed_ = true;
    // Again until the request returns: a stop() that lands between two requests' sockets (or
    // before the first exists) has nothing to shut.
    do {
      client.stop();
    } while (!done_.WaitUntilSet(SteadyClock::now() + kRetry));
  }

  zelko::OneShot<> done_;  // set when the transfer has returned
  std::atomic<bool> passed_{false};
  std::thread thread_;
};

// Whole seconds and microseconds left until `deadline`, at least 1 ms.
std::pair<time_t, time_t> Remaining(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  return {static_cast<time_t>(left.count() / 1000000), static_cast<time_t>(left.count() % 1000000)};
}

// Host (name, IPv4 or bracketed IPv6) and optional port, checked before the HTTP library sees
// them: package addresses come from the feed, and the library's parser throws on a port beyond
// int and recurses once per character of a host, so a long one overflows the stack.
bool IsPlainAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    if (host.empty() ||
        host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return false;
    }
  } else {
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() ||
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789.-_") != std::string_view::npos) {
      return false;
    }
  }
  if (host.size() > 253) return false;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return false;
  }
  return true;
}

// GET with the configured headers and time-outs, ended at the deadline and at the body limit.
// The body goes to on_data as it arrives; a false from on_data or on_progress stops the
// transfer. Only a 200 answer delivers a body: anything else (a redirect included, which is
// never followed) stops at the status line.
HttpResult HttpGet(const std::string& address, const HttpOptions& options,
                   const std::function<bool(const char*, std::size_t)>& on_data,
                   const std::function<bool(std::uint64_t, std::uint64_t)>& on_progress) {
  HttpResult outcome;
  std::string scheme;
  if (zelko::StartsWithIgnoreCase(address, "http://")) {
    scheme = "http://";
  } else if (zelko::StartsWithIgnoreCase(address, "https://")) {
    scheme = "https://";
  } else {
    return outcome;
  }
  const std::size_t slash = address.find('/', scheme.size());
  const std::string server =
      scheme + address.substr(scheme.size(), slash == std::string::npos ? std::string::npos
                                                                        : slash - scheme.size());
  const std::string path = slash == std::string::npos ? "/" : address.substr(slash);
  if (!IsPlainAuthority(std::string_view(server).substr(scheme.size()))) return outcome;

  try {
    httplib::Client client(server);
    if (!client.is_valid()) return outcome;
    if (scheme == "https://" && !options.ca_file.empty()) client.set_ca_cert_path(options.ca_file);
    // Connecting (TCP and TLS) happens under the library's socket lock, out of the deadline's
    // reach: its own time-out must end it in time.
    auto [seconds, microseconds] = Remaining(options.deadline);
    if (options.connection_timeout != -1 && options.connection_timeout < seconds) {
      seconds = options.connection_timeout;
      microseconds = 0;
    }
    client.set_connection_timeout(seconds, microseconds);
    if (options.write_timeout != -1) client.set_write_timeout(options.write_timeout, 0);
    if (options.read_timeout != -1) client.set_read_timeout(options.read_timeout, 0);

    httplib::Headers headers;
    for (const auto& [name, value] : options.headers) headers.emplace(name, value);

    std::uint64_t received = 0;
    int status = -1;
    {
      Deadline deadline(client, options.deadline);
      const httplib::Result result = client.Get(
          path, headers,
          [&](const httplib::Response& response) {
            if (response.status != 200) return false;
            // A length that does not parse is left to the count of bytes received.
            const std::string length = response.get_header_value("Content-Length");
            std::uint64_t declared = 0;
            const auto [end, error] =
                std::from_chars(length.data(), length.data() + length.size(), declared);
            if (error == std::errc() && end == length.data() + length.size() &&
                declared > options.max_body) {
              outcome.too_large = true;
              return false;
            }
            return true;
          },
          [&](const char* data, std::size_t size) {
            received += size;
            if (received > options.max_body) {
              outcome.too_large = true;
              return false;
            }
            if (SteadyClock::now() >= options.deadline) {
              outcome.past_deadline = true;
              return false;
            }
            return on_data(data, size);
          },
          [&](std::uint64_t current, std::uint64_t total) {
            return on_progress ? on_progress(current, total) : true;
          });
      if (result) {
        status = result->status;
      } else {
        LOG_WARN("Sparkle: {} {}: {}", server.substr(0, 200), path.substr(0, 200),
                 httplib::to_string(result.error()));
      }
      outcome.past_deadline = outcome.past_deadline || deadline.passed();
    }
    if (!outcome.too_large && !outcome.past_deadline) outcome.status = status;
    return outcome;
  } catch (...) {  // nothing of the HTTP library's may escape this module
    return outcome;
  }
}

std::unique_ptr<SparkleClient>& ProcessClient() {
  static std::unique_ptr<SparkleClient> client;
  return client;
}

const char* TextOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

const char* RunningVersion() { return zelko::kZelkoVersion; }

SparkleClient::SparkleClient() : headers_{{"User-Agent", "SparkleUpdater"}} {}

bool SparkleClient::IsInitialized() const {
  return callbacks_.update_found && callbacks_.download_progress && callbacks_.installer_started &&
         !feed_address_.empty() && !running_version_.empty();
}

SparkleError SparkleClient::Init(const SparkleCallbacks* callbacks, const char* feed_address,
                                 const char* public_key) {
  if (!callbacks || (!callbacks->update_found && !callbacks->download_progress &&
                     !callbacks->installer_started)) {
    return SparkleError::InvalidArgument;
  }
  if (!feed_address || !*feed_address || !public_key || !*public_key) {
    return SparkleError::InvalidArgument;
  }
  if (!IsUsablePublicKey(public_key)) return SparkleError::InvalidArgument;
  if (IsInitialized()) return SparkleError::AlreadyInitialized;
  callbacks_ = *callbacks;
  running_version_ = RunningVersion();
  feed_address_ = feed_address;
  public_key_ = public_key;
  key_kind_ = SignatureKind::EdDsa;
  return IsInitialized() ? SparkleError::Ok : SparkleError::Failed;
}

void SparkleClient::SetHttpHeader(const char* name, const char* value) {
  if (!name || !*name || !value || !*value) return;
  for (auto& header : headers_) {
    if (EqualsIgnoringCase(header.first, name)) {
      header.second = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

void SparkleClient::SetTimeouts(int connection_seconds, int write_seconds, int read_seconds) {
  connection_timeout_ = connection_seconds;
  write_timeout_ = write_seconds;
  read_timeout_ = read_seconds;
}

void SparkleClient::Reset() {
  current_item_ = {};
  current_enclosure_ = {};
  downloaded_file_.clear();
}

SparkleError EvaluateAppcast(std::string_view body, const ChoiceContext& context,
                             SignatureKind key_kind, EvaluatedUpdate& out) {
  AppcastChannel channel;
  if (!ParseAppcast(body, channel)) return SparkleError::ParseFailed;
  if (channel.items.empty()) return SparkleError::NoUpdate;
  SortItemsNewestFirst(channel.items);
  auto choice = ChooseItem(channel.items, context);
  if (!choice) return SparkleError::NoUpdate;
  if (choice->enclosure->signature_kind != key_kind) return SparkleError::SignatureKindMismatch;
  out.item = *choice->item;
  out.enclosure = *choice->enclosure;
  out.informational = choice->informational;
  out.critical = choice->critical;
  return SparkleError::Ok;
}

SparkleError SparkleClient::CheckUpdate(void* context) {
  if (!IsInitialized()) return SparkleError::NotInitialized;
  const std::string language = UserLanguage();

  std::string body;
  const HttpOptions options{headers_,        connection_timeout_,
                            write_timeout_,  read_timeout_,
                            ca_file_,        SteadyClock::now() + limits_.appcast_deadline,
                            kMaxAppcastBytes};
  const HttpResult http = HttpGet(
      feed_address_, options,
      [&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      },
      nullptr);
  if (http.too_large) {
    LOG_WARN("Sparkle: appcast larger than {} bytes refused", kMaxAppcastBytes);
    return SparkleError::ParseFailed;
  }
  if (http.past_deadline) {
    LOG_WARN("Sparkle: appcast not fetched within {} s", limits_.appcast_deadline.count() / 1000);
  }
  if (http.status != 200 || body.empty()) return SparkleError::HttpFailed;

  ChoiceContext choice_context;
  choice_context.running_version = running_version_;
  choice_context.system = CurrentSystemVersion();
  choice_context.os_names = PlatformOsNames();
  EvaluatedUpdate update;
  const SparkleError result = EvaluateAppcast(body, choice_context, key_kind_, update);
  if (result != SparkleError::Ok) return result;

  current_item_ = std::move(update.item);
  current_enclosure_ = std::move(update.enclosure);

  const std::string description = LookupLocalized(current_item_.description, language);
  const std::string release_notes = LookupLocalized(current_item_.release_notes_link, language);
  SparkleUpdateInfo info;
  info.informational = update.informational ? 1 : 0;
  info.critical = update.critical ? 1 : 0;
  info.channel = TextOrNull(current_item_.channel);
  info.version = TextOrNull(current_item_.version);
  info.title = TextOrNull(current_item_.title);
  info.publication_date = TextOrNull(current_item_.publication_date);
  info.description = TextOrNull(description);
  info.release_notes_link = TextOrNull(release_notes);
  info.link = TextOrNull(current_item_.link);
  info.package_url = TextOrNull(current_enclosure_.url);
  info.package_length = static_cast<std::int64_t>(current_enclosure_.length);
  info.installer_arguments = TextOrNull(current_enclosure_.installer_arguments);
  callbacks_.update_found(&info, context);
  return SparkleError::Ok;
}

SparkleError SparkleClient::Download(const char* path_text, void* context) {
  if (!path_text || !*path_text) return SparkleError::InvalidArgument;
  if (!IsInitialized()) return SparkleError::NotInitialized;
  const std::string path = path_text;
  const std::filesystem::path file_path = zelko::PathFromUtf8(path);

  // A package that still verifies is not fetched again. An unsigned package never gets here:
  // the check refuses any enclosure not signed with the key's kind.
  if (!downloaded_file_.empty()) {
    if (VerifyPackageSignature(path, current_enclosure_.signature_kind,
                               current_enclosure_.signature, public_key_)) {
      downloaded_file_ = path;
      return SparkleError::Ok;
    }
    downloaded_file_.clear();
  }
  if (current_enclosure_.url.empty()) return SparkleError::Failed;

  // The temporary folder is shared with other users: never follow a link planted at this name,
  // and never write into a file someone else created there. A file of ours is replaced.
  std::error_code ec;
  if (!std::filesystem::remove(file_path, ec) && ec) {
    LOG_ERROR("Sparkle: cannot replace {:?}, errno={}", path, ec.value());
  }
  zelko::PlatformFile file = zelko::PlatformFile::CreateNewPrivate(file_path, ec);
  if (!file.is_open()) {
    LOG_ERROR("Sparkle: cannot create {:?}, errno={}", path, ec.value());
    return SparkleError::FileFailed;
  }
  // Nothing unverified stays behind in the shared temporary folder: a package that failed in
  // any way goes (this file is ours: created just now, exclusively, without following links).
  auto fail = [&file_path](SparkleError error) {
    std::error_code ignored;
    std::filesystem::remove(file_path, ignored);
    return error;
  };

  // The enclosure's length is what the feed promised; the maximum holds for any feed.
  std::uint64_t limit = limits_.max_package_bytes;
  if (current_enclosure_.length != 0) limit = std::min(limit, current_enclosure_.length);
  bool write_failed = false;
  const HttpOptions options{headers_,       connection_timeout_,
                            write_timeout_, read_timeout_,
                            ca_file_,       SteadyClock::now() + limits_.download_deadline,
                            limit};
  const HttpResult http = HttpGet(
      current_enclosure_.url, options,
      [&](const char* data, std::size_t size) {
        if (!file.WriteAll(data, size)) write_failed = true;
        return !write_failed;
      },
      [&](std::uint64_t received, std::uint64_t total) {
        return callbacks_.download_progress(total, received, context) == 0;
      });
  if (!file.Close()) write_failed = true;

  if (write_failed) return fail(SparkleError::FileFailed);
  if (http.too_large) {
    LOG_ERROR("Sparkle: package larger than {} bytes refused", limit);
  } else if (http.past_deadline) {
    LOG_ERROR("Sparkle: package not downloaded within {} s",
              limits_.download_deadline.count() / 1000);
  }
  if (http.status != 200) return fail(SparkleError::HttpFailed);
  if (!VerifyPackageSignature(path, current_enclosure_.signature_kind, current_enclosure_.signature,
                              public_key_)) {
    LOG_ERROR("Sparkle: package {:?} does not match its signature", path);
    return fail(SparkleError::SignatureInvalid);
  }
  downloaded_file_ = path;
  return SparkleError::Ok;
}

SparkleError SparkleClient::Install(void* context) {
  if (!IsInitialized() || downloaded_file_.empty()) return SparkleError::NotInitialized;
  const std::string arguments = current_enclosure_.installer_arguments;
  if (!LaunchInstaller(downloaded_file_, arguments)) return SparkleError::Failed;
  callbacks_.installer_started(context);
  return SparkleError::Ok;
}

SparkleError SparkleInit(const SparkleCallbacks* callbacks, const char* feed_address,
                         const char* public_key) {
  auto& client = ProcessClient();
  if (!client) client = std::make_unique<SparkleClient>();
  return client->Init(callbacks, feed_address, public_key);
}

void SparkleSetHttpHeader(const char* name, const char* value) {
  if (auto& client = ProcessClient()) client->SetHttpHeader(name, value);
}

int SparkleSetTimeouts(int connection_seconds, int write_seconds, int read_seconds) {
  auto& client = ProcessClient();
  if (!client) return -1;
  client->SetTimeouts(connection_seconds, write_seconds, read_seconds);
  return 0;
}

void SparkleReset() {
  if (auto& client = ProcessClient()) client->Reset();
}

SparkleError SparkleCheckUpdate(void* context) {
  auto& client = ProcessClient();
  return client ? client->CheckUpdate(context) : SparkleError::NotInitialized;
}

SparkleError SparkleDownload(const char* path, void* context) {
  if (!path || !*path) return SparkleError::InvalidArgument;
  auto& client = ProcessClient();
  return client ? client->Download(path, context) : SparkleError::NotInitialized;
}

SparkleError SparkleInstall(void* context) {
  auto& client = ProcessClient();
  return client ? client->Install(context) : SparkleError::NotInitialized;
}

}  // namespace sparkle
