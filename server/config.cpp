/*
 * Host checks for the proxies and the upstream base addresses. A host is lowered to ASCII lower
 * case and stripped of dots at both ends, then matched against the lists in config.hpp either
 * exactly or as a subdomain. Each base address comes from an environment variable with trailing
 * slashes removed, falling back to the built-in default.
 */
#include "config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kavelin {

namespace {

std::string cleanHost(std::string_view host) {
  while (!host.empty() && host.front() == '.') host.remove_prefix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return h;
}

// "Video.Pexels.com." becomes "video.pexels.com", which ends with "pexels.com" preceded by '.', so
// it matches. "notpexels.com" fails because the character before the domain is 't'.
bool inList(std::string_view host, const std::string_view* first, const std::string_view* last) {
  const std::string h = cleanHost(host);
  return std::any_of(first, last, [&](std::string_view d) {
    return h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.');
  });
}

std::string baseFromEnv(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string s = v ? v : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? std::string(fallback) : s;
}

template <std::size_t N>
bool hostInList(std::string_view host, const std::array<std::string_view, N>& domains) {
  return inList(host, domains.data(), domains.data() + N);
}

}  // namespace

bool hostAllowed(std::string_view host) { return hostInList(host, allowedHosts); }
bool isPexelsHost(std::string_view host) { return hostInList(host, pexelsHosts); }

std::string agnesBase() { return baseFromEnv("KAVELIN_AGNES_BASE", kDefaultAgnesBase); }
std::string pexelsBase() { return baseFromEnv("KAVELIN_PEXELS_BASE", kDefaultPexelsBase); }

}  // namespace kavelin
