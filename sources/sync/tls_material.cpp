/*
 * Loads the PEM texts and the server name for either end of a TLS connection, each loader filling
 * just the fields its side needs. A file that is absent or empty makes the whole load fail.
 */
#include "sync/tls_material.h"

#include "common/logging.h"
#include "config/deployment_files.h"

namespace zelko {

namespace {

std::optional<std::string> ReadTlsFile(const char* name) {
  auto text = ReadDeploymentFile(name);
  if (!text || text->empty()) {
    LOG_ERROR("TLS: missing deployment file {}", name);
    return std::nullopt;
  }
  return text;
}

std::string Trim(const std::string& text) {
  const char* space = " \t\r\n";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<TlsMaterial> LoadClientTlsMaterial() {
  // Both files are read before either is checked, so one attempt logs both when both are missing.
  auto ca = ReadTlsFile("tls/ca.pem");
  auto name = ReadTlsFile("tls/server-name");
  if (!ca || !name) return std::nullopt;
  TlsMaterial material;
  material.ca = std::move(*ca);
  material.server_name = Trim(*name);
  // A file holding nothing but blanks passes ReadTlsFile and is caught here.
  if (material.server_name.empty()) {
    LOG_ERROR("TLS: empty server name");
    return std::nullopt;
  }
  return material;
}

std::optional<TlsMaterial> LoadServerTlsMaterial() {
  auto chain = ReadTlsFile("tls/server-chain.pem");
  auto key = ReadTlsFile("tls/server-key.pem");
  if (!chain || !key) return std::nullopt;
  TlsMaterial material;
  material.server_chain = std::move(*chain);
  material.server_key = std::move(*key);
  return material;
}

}  // namespace zelko
