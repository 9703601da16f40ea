// Small text helpers shared by the shell, the platform layer and the server.
#pragma once

#include <string_view>

namespace kavelin {

// ASCII white space only: these texts are protocol fields and paths, not prose.
constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

constexpr std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace kavelin
