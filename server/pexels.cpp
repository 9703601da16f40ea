// "/pexels": Pexels video search with the user's key.
#include "config.hpp"
#include "proxies.hpp"
#include "server.hpp"

namespace kavelin {

namespace {

// Every failure reaches the page as a JSON object with a single "error" string, sent by simple
// with its Content-Length.
void pexelsError(ResponseWriter& w, int status, std::string_view message) {
  simple(w, status, "{\"error\":" + jsonString(message) + "}", "application/json");
}

}  // namespace

void handlePexels(Request& r, ResponseWriter& w) {
  if (!fromOwnPage(r)) return refuseOtherOrigin(w);
  // A missing header becomes an empty string, so a missing key and a blank key both end in the 401
  // below.
  const std::string key = std::string(trimSpace(r.headers.get("X-Pexels-Key").value_or("")));
  if (key.empty()) return pexelsError(w, 401, "No Pexels key yet. Paste your free Pexels key in the Studio Stock panel.");
  const Query q = parseQuery(r.rawQuery);
  std::string words = std::string(trimSpace(firstValue(q, "q")));
  if (words.empty()) words = std::string(trimSpace(firstValue(q, "query")));
  if (words.empty()) return pexelsError(w, 400, "No search words.");

  // Alphabetical order of the names.
  std::string params;
  // Each call appends "name=escaped value", with '&' before every pair but the first; query "red
  // car" then size "medium" gives "query=red+car&size=medium".
  auto add = [&](std::string_view name, std::string_view value) {
    if (!params.empty()) params += '&';
    params += std::string(name) + "=" + queryEscape(value);
  };
  // Optional parameters go upstream only when present and non-empty, and only the first occurrence
  // of each is used.
  for (const char* name : {"orientation", "page", "per_page"})
    if (auto v = firstValue(q, name); !v.empty()) add(name, v);
  add("query", words);
  add("size", "medium");

  OutgoingRequest up;
  const std::string target = pexelsBase() + "/videos/search?" + params;
  auto url = parseUrl(target);
  if (!url) return pexelsError(w, 502, "Could not reach Pexels: bad upstream address " + target);
  up.url = *url;
  up.headers.set("Authorization", key);
  up.headers.set("Accept", "application/json");
  up.headers.set("User-Agent", kUserAgent);

  // The upstream call is abandoned once the page's connection is seen to be gone.
  auto res = serviceClient().send(std::move(up), untilClientGone(w));
  if (!res.answer) return pexelsError(w, 502, "Could not reach Pexels: " + upstreamWhy(res.error));
  w.header().set("Content-Type", "application/json");
  w.writeHeader(res.answer->status());
  // The upstream status and body pass through unchanged; with no Content-Length set here,
  // ConnWriter sends the body chunked, stopping at kPexelsAnswerCap bytes.
  copyBody(*res.answer, w, kPexelsAnswerCap);
}

}  // namespace kavelin
