#include "page.hpp"

#include <cstddef>

#include "embedded.hpp"
#include "platform/text.hpp"

extern "C" char kavelin_server_slot[];

namespace kavelin {

std::string_view serverSlot() {
  // Read through a volatile pointer: the slot is rewritten in the finished
  // executable, so nothing about it may be folded at build time.
  const char* volatile p = kavelin_server_slot;
  return {p, kSlotSize};
}

std::string cleanSlot(std::string_view s) {
  // The marker is spelt in two pieces so the slot stays its only copy in the
  // executable, which is how the address tool finds it.
  const std::string marker = std::string("QZSRV") + "|";
  if (s.size() >= marker.size() && s.substr(0, marker.size()) == marker) s.remove_prefix(marker.size());
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  while (!s.empty() && s.back() == '#') s.remove_suffix(1);
  return std::string(trimSpace(s));
}

std::string serverAddress() { return cleanSlot(serverSlot()); }

std::string preparePage(std::string_view page, std::string_view address) {
  if (address.empty()) return std::string(page);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  // Removed, not escaped: the address must not be able to end the quoted
  // text or the script element it lands in.
  std::string clean;
  for (char c : address)
    if (c != '\'' && c != '\\' && c != '<' && c != '>') clean.push_back(c);
  static constexpr std::string_view kLine = "const BUILTIN_SERVER = '';";
  auto at = page.find(kLine);
  if (at == std::string_view::npos) return std::string(page);
  std::string out;
  out.reserve(page.size() + clean.size());
  out.append(page.substr(0, at));
  out.append("const BUILTIN_SERVER = '").append(clean).append("';");
  out.append(page.substr(at + kLine.size()));
  return out;
}

const std::string& pageBytes() {
  static const std::string cache = preparePage(
      std::string_view(reinterpret_cast<const char*>(kavelin_page_data), kavelin_page_size), serverAddress());
  return cache;
}

std::string_view iconBytes() {
  return {reinterpret_cast<const char*>(kavelin_icon_data), kavelin_icon_size};
}

}  // namespace kavelin
