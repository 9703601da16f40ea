/*
 * Shared helpers for the proxy routes: an origin check with its refusal, a cancel callback tied to
 * the page's connection, a body copier with an optional byte cap, and the JSON and error-text
 * formatting used to build their error replies.
 */
#include "proxies.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "server.hpp"

namespace kavelin {

bool fromOwnPage(const Request& r) {
  auto origin = r.headers.get("Origin");
  if (!origin) return true;
  auto host = r.headers.get("Host");
  return host && iequals(*origin, "http://" + *host);
}

void refuseOtherOrigin(ResponseWriter& w) { simple(w, 403, "Only the Kavelin page itself may use this route."); }

CancelFn untilClientGone(ResponseWriter& w) {
  // Captures the writer by reference, so the returned function must not be called after the writer
  // is destroyed.
  return [&w] { return w.clientGone(); };
}

void copyBody(Exchange& from, ResponseWriter& w, std::size_t cap) {
  std::string piece;
  std::size_t sent = 0;
  while (from.read(piece) == Exchange::Read::Data) {
    // The piece that crosses the cap is cut short: with cap 10, sent 8 and a 5-byte piece, only 2
    // bytes go out and copying stops.
    if (cap && piece.size() > cap - sent) piece.resize(cap - sent);
    if (!w.write(piece)) return;
    sent += piece.size();
    if (cap && sent >= cap) return;
  }
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string upstreamWhy(std::string why) {
  std::replace(why.begin(), why.end(), '"', '\'');
  return why;
}

}  // namespace kavelin
