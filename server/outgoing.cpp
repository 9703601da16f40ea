/*
 * Chooses a proxy per request from the environment, follows redirects one hop at a time on top of
 * a Transport, and builds the shared clients. Client::send asks proxyFor for each hop and opens it
 * through the transport. When the answer is a redirect with a Location, it checks the new address
 * against the client's RedirectRule and hop limit, drains a little of the old body, and rewrites
 * the method and body as the status requires. It also drops Authorization once the target leaves
 * the first host's domain. One overall deadline is fixed before the first hop and shared by all
 * hops.
 */
#include "outgoing.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "config.hpp"

namespace kavelin {

namespace {

using namespace std::chrono_literals;

// The uppercase name is tried first; a variable that is set but empty is skipped, so the lowercase
// one is then used.
std::string env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// Trims ASCII whitespace at both ends and lowercases, so hostnames and no_proxy entries compare
// case-insensitively.
std::string trimLower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Expects a trimmed, lowercased host; these are text checks only, and no name is resolved.
bool isLoopback(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "::1";
}

// Entries are trimmed and lowercased, empty ones are skipped and "*" matches everything. Example:
// "Example.com:8443" matches host "api.example.com" only when the target's effective port is 8443.
bool noProxyMatches(const Url& u, const std::string& host) {
  std::string list = env("NO_PROXY", "no_proxy");
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = trimLower(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // "host:port" only matches that port.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                       entry.find(':') == colon) {
      // The single-colon test leaves bare IPv6 entries such as "fe80::1" whole instead of
      // splitting them as host:port.
      if (entry.substr(colon + 1) != std::to_string(u.effectivePort())) continue;
      entry.erase(colon);
    }
    // "*.x" becomes ".x", which the following steps treat like "x".
    if (entry.starts_with("*.")) entry.erase(0, 1);
    // An entry written as "[::1]" compares as "::1".
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    std::string bare = entry.starts_with('.') ? entry.substr(1) : entry;
    // Because the suffix test includes the dot, "example.com" matches "example.com" and
    // "a.example.com" but not "badexample.com".
    if (host == bare || host.ends_with("." + bare)) return true;
  }
  return false;
}

// Only these statuses are followed; any other answer, even one carrying a Location, is returned as
// it is.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Credentials go on to the same host or its subdomains only.
bool keepsCredentials(const std::string& firstHost, const std::string& next) {
  // Example: first host "example.com" keeps the header for "cdn.example.com" but not for
  // "example.org". Once deleted from req.headers, it stays gone for all later hops.
  return next == firstHost || next.ends_with("." + firstHost);
}

}  // namespace

std::string proxyFor(const Url& target) {
  const std::string host = trimLower(target.hostname());
  if (isLoopback(host) || noProxyMatches(target, host)) return {};
  std::string p = target.scheme == "https" ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (p.empty()) return {};
  if (p.find("://") == std::string::npos) p = "http://" + p;
  return p;
}

// Each loop turn is one hop, and the single deadline bounds all hops together. maxRedirects counts
// followed redirects: with 8, up to 9 requests are sent, and a ninth redirect answer fails with
// "too many redirects".
ClientResult Client::send(OutgoingRequest req, const CancelFn& cancel) const {
  std::optional<Clock::time_point> deadline;
  if (settings_.overall > 0ms) deadline = Clock::now() + settings_.overall;
  const std::string firstHost = trimLower(req.url.hostname());
  int redirects = 0;
  for (;;) {
    if (req.url.scheme != "http" && req.url.scheme != "https")
      return {nullptr, "unsupported protocol scheme \"" + req.url.scheme + "\""};
    // The proxy is chosen per hop because a redirect can move the target into or out of no_proxy.
    HopRequest hop{req.method, req.url, req.headers, req.body, proxyFor(req.url), deadline};
    std::string error;
    auto answer = transport_->open(hop, cancel, error);
    if (!answer) return {nullptr, error};
    // A redirect status without a Location is handed back as an ordinary answer.
    auto location = answer->headers().get("Location");
    if (!isRedirect(answer->status()) || !location) return {std::move(answer), {}};

    // A relative Location resolves against the current hop's URL.
    auto next = resolveUrl(req.url, *location);
    if (!next) return {nullptr, "bad redirect address: " + *location};
    if (++redirects > settings_.maxRedirects) return {nullptr, "too many redirects"};
    // The rule applies to redirect targets; the URL of the first request is not checked here.
    if (settings_.rule == RedirectRule::AllowedHost && !hostAllowed(next->hostname()))
      return {nullptr, "redirect to a host that is not allowed: " + next->hostname()};
    if (settings_.rule == RedirectRule::HttpsOnly && next->scheme != "https") return {nullptr, "only https downloads"};

    // A short redirect body is read so the connection can serve the next hop.
    const int status = answer->status();
    std::string piece;
    std::size_t drained = 0;
    while (drained < 2048 && answer->read(piece) == Exchange::Read::Data) drained += piece.size();
    // Destroying the exchange before the next hop releases its connection; an exchange whose body
    // was not fully read drops it instead.
    answer.reset();

    // 301, 302 and 303 turn into a GET without a body; 307 and 308 repeat as sent.
    if (status != 307 && status != 308 && req.method != "GET" && req.method != "HEAD") {
      // HEAD stays HEAD. Example: a POST answered with 302 continues as a GET with its body
      // cleared, while its request headers are kept.
      req.method = "GET";
      req.body.clear();
    }
    req.url = *next;
    if (!keepsCredentials(firstHost, trimLower(req.url.hostname()))) req.headers.del("Authorization");
  }
}

// Shared by every request for the life of the process; never destroyed, as
// request threads may still be running when the process exits.
static const std::shared_ptr<Transport>& mediaTransport() {
  // Built on the first call and tuned for media: 8 idle connections per host, a 30 s TCP
  // keep-alive period and up to 170 s to wait for headers.
  static auto* t = new std::shared_ptr<Transport>(makeTransport({.connectTimeout = 30s,
                                                                 .tlsTimeout = 30s,
                                                                 .keepAlive = 30s,
                                                                 .idlePerHost = 8,
                                                                 .idleTimeout = 90s,
                                                                 .headerTimeout = 170s}));
  return *t;
}

static const std::shared_ptr<Transport>& serviceTransport() {
  // Default TransportSettings: the system's keep-alive, 2 idle connections per host and no header
  // limit.
  static auto* t = new std::shared_ptr<Transport>(makeTransport({}));
  return *t;
}

const Client& mediaClient() {
  // Both media clients use one transport, so their idle connections share a pool. They follow 8
  // redirects and have no overall deadline, leaving long downloads bounded only by the transport's
  // timeouts.
  static const auto* c = new Client(mediaTransport(), {RedirectRule::AllowedHost, 8, 0ms});
  return *c;
}

const Client& openMediaClient() {
  // Same transport and hop limit as mediaClient, but every redirect target must be https instead
  // of an allowed host.
  static const auto* c = new Client(mediaTransport(), {RedirectRule::HttpsOnly, 8, 0ms});
  return *c;
}

const Client& serviceClient() {
  // Has its own default transport, follows up to 10 redirects to any http(s) host and limits the
  // whole exchange to 300 s.
  static const auto* c = new Client(serviceTransport(), {RedirectRule::Default, 10, 300s});
  return *c;
}

}  // namespace kavelin
