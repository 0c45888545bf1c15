#include "config/stored_identity.h"

#include "common/logging.h"

namespace zelko {
namespace {

constexpr std::string_view kBeginLine = "-----BEGIN ";
constexpr std::string_view kEndLine = "-----END ";
constexpr std::string_view kLineTail = "-----\n";

// The length of the PEM block that `text` starts with, when its label is `label` (or, with
// `label_is_suffix`, ends with it); 0 when `text` does not start with such a whole block.
std::size_t PemBlockLength(std::string_view text, std::string_view label, bool label_is_suffix) {
  if (!text.starts_with(kBeginLine)) return 0;
  const std::size_t label_end = text.find(kLineTail, kBeginLine.size());
  if (label_end == std::string_view::npos) return 0;
  const std::string_view found = text.substr(kBeginLine.size(), label_end - kBeginLine.size());
  if (found.find('\n') != std::string_view::npos ||
      !(label_is_suffix ? found.ends_with(label) : found == label)) {
    return 0;
  }
  std::string end_line;
  end_line.append(kEndLine).append(found).append(kLineTail);
  const std::size_t body = label_end + kLineTail.size();
  const std::size_t end = text.find(end_line, body);
  // Dashes inside the body: this block was cut short where another one begins.
  if (end == std::string_view::npos ||
      text.substr(body, end - body).find("-----") != std::string_view::npos) {
    return 0;
  }
  return end + end_line.size();
}

constexpr std::string_view kKeyLabelSuffix = "PRIVATE KEY";
constexpr std::string_view kCertificateLabel = "CERTIFICATE";

}  // namespace

std::string JoinStoredIdentity(const StoredIdentity& identity) {
  const std::string& key = identity.private_key_pem;
  const std::string& certificate = identity.certificate_pem;
  if (PemBlockLength(key, kKeyLabelSuffix, true) != key.size() || key.empty() ||
      PemBlockLength(certificate, kCertificateLabel, false) != certificate.size() ||
      certificate.empty()) {
    LOG_ERROR("IdentityStore: the identity is not a PEM key and certificate; not stored");
    return {};
  }
  std::string text;
  // Sized once: a reallocation would leave a copy of the key behind in freed memory.
  text.reserve(key.size() + certificate.size());
  text.append(key).append(certificate);
  return text;
}

std::optional<StoredIdentity> SplitStoredIdentity(std::string_view text) {
  const std::size_t key_length = PemBlockLength(text, kKeyLabelSuffix, true);
  if (key_length == 0) return std::nullopt;
  const std::string_view certificate = text.substr(key_length);
  if (PemBlockLength(certificate, kCertificateLabel, false) != certificate.size() ||
      certificate.empty()) {
    return std::nullopt;
  }
  return StoredIdentity{std::string(text.substr(0, key_length)), std::string(certificate)};
}

}  // namespace zelko
