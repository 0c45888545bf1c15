// One DNS-SD answer as a hostile host could shape it, through the rules the discovery service
// applies before it spends a host lookup: TXT bounds and parsing, the instance-name prefix and
// peer id, and the PIN token check.
//
// Input: one byte n, n bytes of instance name, then TXT record data as on the wire (each
// string a length byte and its bytes; a length past the end takes what is left).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/mdns_answer.h"
#include "discovery/pin_token.h"

namespace {

constexpr std::string_view kPin = "4711";

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t name_size =
      std::min<std::size_t>(static_cast<std::uint8_t>(input[0]), size - 1);
  const std::string instance(input.substr(1, name_size));
  std::string_view rdata = input.substr(1 + name_size);

  std::vector<std::string> strings;
  while (!rdata.empty()) {
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::uint8_t>(rdata[0]), rdata.size() - 1);
    strings.emplace_back(rdata.substr(1, length));
    rdata.remove_prefix(1 + length);
  }

  zelko::mDNSFoundService answer;
  answer.instance_name = instance;
  answer.host_name = "peer.local";
  answer.port = 59966;
  answer.properties = zelko::ParseTxtStrings(strings);
  Check(answer.properties.size() <= strings.size());

  const zelko::AnswerCheck check = zelko::CheckDiscoveryAnswer(answer, "zelko-", "group", kPin);
  if (check.verdict == zelko::AnswerVerdict::Match ||
      check.verdict == zelko::AnswerVerdict::GroupMismatch) {
    Check(check.peer_id != 0);
    Check(zelko::IsWithinAnswerBounds(answer));
  }
  (void)zelko::IsDottedIPv4(instance);

  // Every token that verifies has the token's shape.
  for (const std::string& text : strings) {
    if (!zelko::VerifyPinToken(kPin, text)) continue;
    const std::size_t dot = text.find('.');
    Check(dot != std::string::npos && dot > 0);
    Check(text.size() - dot - 1 == 40 && IsLowerHex(text.substr(dot + 1)));
  }
  (void)zelko::VerifyPinToken(kPin, input);
  return 0;
}
