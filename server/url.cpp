/*
 * Parses absolute URLs into Url parts, resolves references against a base URL, rebuilds a URL
 * string with unsafe bytes percent-escaped, and splits and escapes form-style query strings.
 * parseUrl requires a scheme followed by a "//" authority; resolveUrl handles absolute,
 * scheme-relative, query-only, absolute-path and relative-path references and normalises dot
 * segments in the resulting path. Fragments are dropped, and a control byte anywhere rejects the
 * input.
 */
#include "url.hpp"

#include <algorithm>
#include <cctype>

namespace kavelin {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A letter followed by letters, digits, '+', '-' or '.'; an empty scheme fails.
bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// A bracketed host needs at least one character inside, all hex digits, ':' or '.'; other hosts
// allow only letters, digits and "-._~", so percent escapes and non-ASCII bytes fail.
bool validHost(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    auto in = h.substr(1, h.size() - 2);
    return std::all_of(in.begin(), in.end(), [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  }
  return std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

// Splits "user@host:port" into the Url's parts.
bool parseAuthority(std::string_view a, Url& u) {
  // The last '@' splits, so "a@b@host" has userinfo "a@b".
  auto at = a.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = std::string(a.substr(0, at));
    a = a.substr(at + 1);
  }
  std::string_view host = a, port;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(0, close + 1);
    auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
    // Without brackets the last colon starts the port; "host:" gives an empty port, which is
    // accepted.
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  if (!validHost(host)) return false;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  // The length check comes before stoi so a long digit run cannot overflow it; "65536" is
  // rejected.
  if (port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535)) return false;
  u.host = std::string(host);
  u.port = std::string(port);
  return true;
}

// hasQuery tells "x?" (an empty query that is kept) from "x" (no query).
void splitPathQuery(std::string_view rest, Url& u) {
  auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  u.hasQuery = q != std::string_view::npos;
  u.query = u.hasQuery ? std::string(rest.substr(q + 1)) : std::string();
}

std::string_view dropFragment(std::string_view s) { return s.substr(0, s.find('#')); }

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) in.remove_prefix(3);
    else if (in.starts_with("./")) in.remove_prefix(2);
    else if (in.starts_with("/./")) in.remove_prefix(2);
    else if (in == "/.") in = "/";
    else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // "/../" drops the last segment written, together with its slash: "/a/b/../c" leaves "/a" in
      // out and then "/a/c".
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") in = {};
    else {
      // A segment is copied with its leading slash up to the next slash.
      auto next = in.find('/', in.starts_with('/') ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// Spaces, controls, non-ASCII bytes and a few delimiters become %XX; '%' itself is kept, so
// existing escapes survive: "a b%20" becomes "a%20b%20".
void escapeInto(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    bool bad = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
               c == '{' || c == '|' || c == '}';
    if (bad) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A '%' needs two hex digits after it; a bad escape fails the whole part, and parseQuery
      // then drops that pair.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Brackets around an IPv6 literal are removed.
std::string Url::hostname() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

// An empty port means 443 for https and 80 for any other scheme.
int Url::effectivePort() const {
  if (!port.empty()) return std::stoi(port);
  return scheme == "https" ? 443 : 80;
}

std::string Url::str() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  if (!port.empty()) out += ":" + port;
  // An empty path is written as "/".
  if (path.empty()) out += '/';
  escapeInto(out, path);
  if (hasQuery) {
    out += '?';
    escapeInto(out, query);
  }
  return out;
}

std::optional<Url> parseUrl(std::string_view text) {
  if (hasControl(text)) return std::nullopt;
  text = dropFragment(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
  Url u;
  u.scheme = lower(text.substr(0, colon));
  auto rest = text.substr(colon + 1);
  // The "//" is required, so a reference such as "mailto:x" does not parse.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?");
  if (!parseAuthority(rest.substr(0, end), u)) return std::nullopt;
  splitPathQuery(end == std::string_view::npos ? std::string_view() : rest.substr(end), u);
  return u;
}

std::optional<Url> resolveUrl(const Url& base, std::string_view ref) {
  if (hasControl(ref)) return std::nullopt;
  ref = dropFragment(ref);
  auto colon = ref.find(':');
  auto firstSep = ref.find_first_of("/?");
  // A colon counts as a scheme separator only before the first '/' or '?', so "a/b:c" is a
  // relative path.
  if (colon != std::string_view::npos && colon < firstSep && validScheme(ref.substr(0, colon))) {
    auto u = parseUrl(ref);
    if (u) u->path = removeDotSegments(u->path);
    return u;
  }
  Url u = base;
  // A scheme-relative reference keeps the base scheme; userinfo is cleared first because
  // parseAuthority sets it only when an '@' is present.
  if (ref.starts_with("//")) {
    auto rest = ref.substr(2);
    auto end = rest.find_first_of("/?");
    u.userinfo.clear();
    if (!parseAuthority(rest.substr(0, end), u)) return std::nullopt;
    splitPathQuery(end == std::string_view::npos ? std::string_view() : rest.substr(end), u);
    u.path = removeDotSegments(u.path);
    return u;
  }
  Url r;
  splitPathQuery(ref, r);
  // An empty reference keeps the base path and query; "?x" keeps the base path and replaces the
  // query.
  if (r.path.empty()) {
    if (r.hasQuery) {
      u.query = r.query;
      u.hasQuery = true;
    }
    return u;
  }
  if (r.path.starts_with('/')) {
    u.path = removeDotSegments(r.path);
  } else {
    // Relative paths replace the base's last segment: base "/a/b" with "c" gives "/a/c", and an
    // empty base path gives "/c".
    std::string merged = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
    u.path = removeDotSegments(merged + r.path);
  }
  u.query = r.query;
  u.hasQuery = r.hasQuery;
  return u;
}

// Pairs split on '&' and empty pairs are skipped; a key with no '=' gets an empty value, and order
// and duplicates are kept.
Query parseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto k = formUnescape(pair.substr(0, eq));
    auto v = formUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (k && v) q.emplace_back(std::move(*k), std::move(*v));
  }
  return q;
}

// The first match wins; a missing name and an empty value both give "".
std::string firstValue(const Query& q, std::string_view name) {
  for (const auto& [k, v] : q)
    if (k == name) return v;
  return {};
}

// Letters, digits and "-_.~" are kept, space becomes '+', everything else uppercase %XX: "a&b c"
// becomes "a%26b+c".
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace kavelin
