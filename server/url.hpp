// Absolute http(s) addresses: parsing, reference resolution for redirects,
// and query strings in form encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavelin {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // raw, without "@"
  std::string host;      // as written; IPv6 literals keep their brackets
  std::string port;      // digits or empty
  std::string path;      // raw (escaped) path, may be empty
  std::string query;     // raw text after "?"
  bool hasQuery = false;

  // Host without IPv6 brackets.
  [[nodiscard]] std::string hostname() const;
  // The port in use: the given one, else 80 or 443 by scheme.
  [[nodiscard]] int effectivePort() const;
  // The address to send: no fragment, bytes that may not appear in a
  // request line escaped, "/" for an empty path.
  [[nodiscard]] std::string str() const;
};

// An absolute address with a scheme, "//" and a host. Nothing else.
std::optional<Url> parseUrl(std::string_view text);
// `ref` read relative to `base`, as a browser follows a Location header.
std::optional<Url> resolveUrl(const Url& base, std::string_view ref);

using Query = std::vector<std::pair<std::string, std::string>>;
// "a=1&b=x+y" -> {a,1},{b,"x y"}; pairs with broken escapes are skipped.
Query parseQuery(std::string_view raw);
// First value of `name`, or "" when absent.
std::string firstValue(const Query& q, std::string_view name);
// Form encoding: unreserved characters kept, space as "+", the rest %XX.
std::string queryEscape(std::string_view s);

}  // namespace kavelin
