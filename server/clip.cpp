// "/clip": media downloads streamed back from the page's own origin.
#include "config.hpp"
#include "proxies.hpp"
#include "server.hpp"

namespace kavelin {

// The link comes from the first "url" query value. Listed hosts are fetched over http or https as
// they are. Other hosts are fetched only over https, and only when the answer's type is image/ or
// video/.
void handleClip(Request& r, ResponseWriter& w) {
  if (!fromOwnPage(r)) return refuseOtherOrigin(w);
  const std::string raw = firstValue(parseQuery(r.rawQuery), "url");
  if (raw.empty()) return simple(w, 400, "Missing ?url=");
  auto url = parseUrl(raw);
  if (!url || (url->scheme != "http" && url->scheme != "https"))
    return simple(w, 400, "Only http/https links can be fetched.");
  const std::string host = url->hostname();
  const bool allowed = hostAllowed(host);
  if (!allowed && url->scheme != "https") return simple(w, 403, "Host not allowed by the Kavelin proxy: " + host);

  OutgoingRequest up;
  up.url = *url;
  up.headers.set("User-Agent", kUserAgent);
  up.headers.set("Accept", "*/*");
  // The Range header is forwarded, and Content-Range and Accept-Ranges are copied back, so players
  // can seek within a clip.
  if (auto range = r.headers.get("Range")) up.headers.set("Range", *range);
  // The key is for Pexels; no other site gets to see it.
  if (auto key = r.headers.get("X-Pexels-Key"); key && isPexelsHost(host)) up.headers.set("Authorization", *key);

  // Listed hosts go through mediaClient and all others through openMediaClient.
  auto res = (allowed ? mediaClient() : openMediaClient()).send(std::move(up), untilClientGone(w));
  if (!res.answer) return simple(w, 502, "Could not download the clip: " + res.error);
  const int status = res.answer->status();
  // An upstream status of 400 or more is returned with a short text instead of the upstream body.
  if (status >= 400) return simple(w, status, "Upstream said " + std::to_string(status));
  const auto& h = res.answer->headers();
  const std::string type = h.get("Content-Type").value_or("");
  // This check runs before any header is written. A missing Content-Type fails it for unlisted
  // hosts.
  if (!allowed && !type.starts_with("image/") && !type.starts_with("video/"))
    return simple(w, 403, "That link is not a picture or a clip.");

  w.header().set("Content-Type", type.empty() ? "application/octet-stream" : type);
  for (const char* name : {"Content-Length", "Content-Range", "Accept-Ranges"})
    if (auto v = h.get(name)) w.header().set(name, *v);
  w.writeHeader(status);
  // A HEAD request gets the headers and status without a body.
  if (r.method == "HEAD") return;
  copyBody(*res.answer, w);
}

}  // namespace kavelin
