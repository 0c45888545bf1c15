// libFuzzer target for the appcast parser, the item choice and the version order.

#include <rapidxml/rapidxml.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "update/appcast.h"

namespace {

// Deepest element nesting of a parsed document, walked without recursion.
std::size_t TreeDepth(const rapidxml::xml_node<char>* root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const rapidxml::xml_node<char>*, std::size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    for (auto* child = node->first_node(); child; child = child->next_sibling()) {
      if (child->type() != rapidxml::node_element) continue;
      deepest = std::max(deepest, depth + 1);
      stack.emplace_back(child, depth + 1);
    }
  }
  return deepest;
}

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);

  sparkle::AppcastChannel channel;
  if (sparkle::ParseAppcast(document, channel)) {
    sparkle::SortItemsNewestFirst(channel.items);
    sparkle::ChoiceContext context;
    context.running_version = "1.0.2";
    context.system = sparkle::SystemVersion{6, 1, 0};
    context.os_names = {"linux", "linux-x64"};
    if (auto choice = sparkle::ChooseItem(channel.items, context)) {
      (void)sparkle::LookupLocalized(choice->item->description, "en");
      (void)sparkle::MeetsMinimumSystemVersion(choice->item->minimum_system_version,
                                               context.system);
    }
  }

  // The depth guard must never count less than the XML parser really nests, or a crafted
  // document could slip past it and overflow the stack.
  const std::size_t scanned = sparkle::ScanElementDepth(document);
  if (scanned <= 2000) {
    std::vector<char> buffer(document.begin(), document.end());
    buffer.insert(buffer.end(), 8, '\0');
    rapidxml::xml_document<char> xml;
    try {
      xml.parse<0>(buffer.data());
      if (TreeDepth(&xml) > scanned) std::abort();
    } catch (...) {
    }
  }

  // The version order is antisymmetric whatever the text.
  const std::string_view a = document.substr(0, size / 2);
  const std::string_view b = document.substr(size / 2);
  if (Sign(sparkle::CompareVersions(a, b)) != -Sign(sparkle::CompareVersions(b, a))) std::abort();
  return 0;
}
