// "/agnes/...": the Agnes AI API with the user's key.
#include "config.hpp"
#include "proxies.hpp"
#include "server.hpp"

namespace kavelin {

namespace {

// Wraps the message as {"error":{"message":...}}, escaped by jsonString, so the page gets a JSON
// error body rather than plain text.
void agnesError(ResponseWriter& w, int status, std::string_view message) {
  simple(w, status, "{\"error\":{\"message\":" + jsonString(message) + "}}", "application/json");
}

}  // namespace

void handleAgnes(Request& r, ResponseWriter& w) {
  if (!fromOwnPage(r)) return refuseOtherOrigin(w);
  // For "/agnes/v1/chat" the rest is "/v1/chat"; only "/v1/..." paths and exactly "/agnesapi" are
  // forwarded.
  const std::string rest = r.path.substr(6);  // after "/agnes"
  if (!rest.starts_with("/v1/") && rest != "/agnesapi") return simple(w, 403, "Only Agnes API paths can be forwarded.");
  // The key is trimmed of ASCII white space, so a header holding only spaces counts as missing and
  // gets 401.
  const std::string key = std::string(trimSpace(r.headers.get("X-Agnes-Key").value_or("")));
  if (key.empty()) return agnesError(w, 401, "No Agnes API key was sent.");

  OutgoingRequest up;
  // HEAD goes upstream as GET, and only POST bodies are read and forwarded.
  up.method = r.method == "HEAD" ? "GET" : r.method;
  if (r.method == "POST") {
    // Past the cap the body is neither read nor forwarded.
    auto body = r.readBodyUpTo(kAgnesBodyCap);
    if (!body) return simple(w, 400, "Could not read the request.");
    up.body = std::move(*body);
  }
  // agnesBase reads the environment at each call. The query is appended with "?" only when the
  // request has one.
  std::string target = agnesBase() + rest + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  auto url = parseUrl(target);
  if (!url) return agnesError(w, 502, "Could not reach Agnes: bad upstream address " + target);
  up.url = *url;
  up.headers.set("Authorization", "Bearer " + key);
  up.headers.set("Content-Type", "application/json");
  up.headers.set("Accept", "application/json");
  up.headers.set("User-Agent", kUserAgent);

  // The upstream status is passed through, and Content-Type is copied, or set to application/json
  // when upstream sends none.
  auto res = serviceClient().send(std::move(up), untilClientGone(w));
  if (!res.answer) return agnesError(w, 502, "Could not reach Agnes: " + upstreamWhy(res.error));
  const std::string type = res.answer->headers().get("Content-Type").value_or("");
  w.header().set("Content-Type", type.empty() ? "application/json" : type);
  w.writeHeader(res.answer->status());
  copyBody(*res.answer, w);
}

}  // namespace kavelin
