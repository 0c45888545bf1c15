/*
 * Keeps named values in one JSON object on disk and converts between its tagged entries and
 * ConfigValue. Read, Write and Delete each hold the mutex from load to finish and parse the file
 * afresh, so no values are cached and a change made on disk shows at the next call. The mutex
 * covers threads sharing one JsonSettingsFile, not two objects or processes using the same path.
 * ReadSettingsValue applies the same parsing to text the caller already holds.
 */
#include "linux/os_access_linux/settings_file.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/logging.h"
#include "linux/os_access_linux/private_path.h"

namespace zelko {
namespace {

using nlohmann::json;

enum class Load { kMissing, kUnparsable, kOk };

Load ParseDocument(std::string_view text, json& doc) {
  if (text.size() > kMaxSettingsFileBytes) return Load::kUnparsable;
  doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Load::kUnparsable;
  return Load::kOk;
}

Load LoadDocument(const std::filesystem::path& path, json& doc) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Load::kMissing;
  const std::streamoff size = in.tellg();
  // A failed tellg gives -1, so the sign is tested before the cast, which would turn it into a
  // huge number.
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxSettingsFileBytes) {
    return Load::kUnparsable;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // If the file shrank after tellg, fewer bytes arrive; cutting to gcount keeps the leftover NULs
  // from the parser.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return ParseDocument(text, doc);
}

std::optional<ConfigValue> FromJson(const json& entry) {
  if (!entry.is_object() || entry.size() != 1) return std::nullopt;
  // The object's own iterator: a binding to *items().begin() refers into the temporary
  // proxy that items() returns, gone by the next line (found by the settings fuzzer).
  const auto first = entry.begin();
  const std::string& tag = first.key();
  const json& value = first.value();
  if (tag == "string" && value.is_string()) return ConfigValue{value.get<std::string>()};
  if (tag == "bytes" && value.is_string()) {
    std::string text = value.get<std::string>();
    std::string raw = Base64DecodeLenient(text);
    if (raw.empty()) return std::nullopt;  // an empty value reads as absent
    return ConfigValue{std::vector<std::uint8_t>(raw.begin(), raw.end())};
  }
  if (tag == "bool" && value.is_boolean()) return ConfigValue{value.get<bool>()};
  // The parser marks only non-negative integers as unsigned, so -1 or 1.5 under this tag reads as
  // absent. The two numbers that stand for true and false must be tested before the plain return,
  // or they would come back as numbers.
  if (tag == "u64" && value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number == kStoredTrue) return ConfigValue{true};
    if (number == kStoredFalse) return ConfigValue{false};
    return ConfigValue{number};
  }
  return std::nullopt;
}

json ToJson(const ConfigValue& value) {
  switch (value.index()) {
    case kTagString:
      return json{{"string", std::get<std::string>(value)}};
    case kTagBytes: {
      const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
      return json{
          {"bytes", Base64Encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()})}};
    }
    case kTagBool:
      return json{{"bool", std::get<bool>(value)}};
    default:
      return json{{"u64", std::get<std::uint64_t>(value)}};
  }
}

}  // namespace

std::optional<ConfigValue> ReadSettingsValue(std::string_view document, std::string_view name) {
  json doc;
  if (ParseDocument(document, doc) != Load::kOk) return std::nullopt;
  auto it = doc.find(std::string(name));
  if (it == doc.end()) return std::nullopt;
  return FromJson(*it);
}

JsonSettingsFile::JsonSettingsFile(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<ConfigValue> JsonSettingsFile::Read(std::string_view name) {
  std::lock_guard lock(mutex_);
  json doc;
  switch (LoadDocument(path_, doc)) {
    case Load::kMissing:
      return std::nullopt;
    case Load::kUnparsable:
      // The flag is never reset, so each object warns at most once however often it is read; the
      // mutex guards it.
      if (!warned_unparsable_) {
        warned_unparsable_ = true;
        LOG_WARN("Settings: {:?} does not parse, treated as holding no values", path_.string());
      }
      return std::nullopt;
    case Load::kOk:
      break;
  }
  auto it = doc.find(std::string(name));
  if (it == doc.end()) return std::nullopt;
  return FromJson(*it);
}

bool JsonSettingsFile::Write(std::string_view name, const ConfigValue& value) {
  std::lock_guard lock(mutex_);
  json doc;
  // After a failed parse doc may be a discarded value or an array, and indexing either by name
  // throws, hence the reset to an empty object.
  if (LoadDocument(path_, doc) != Load::kOk) doc = json::object();
  doc[std::string(name)] = ToJson(value);
  return ReplaceWithPrivateFile(path_, doc.dump(2) + "\n");
}

bool JsonSettingsFile::Delete(std::string_view name) {
  std::lock_guard lock(mutex_);
  json doc;
  if (LoadDocument(path_, doc) != Load::kOk) return false;
  // An absent name returns false here, before the file is rewritten.
  if (doc.erase(std::string(name)) == 0) return false;
  return ReplaceWithPrivateFile(path_, doc.dump(2) + "\n");
}

}  // namespace zelko
