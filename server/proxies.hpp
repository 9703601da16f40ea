// Route handlers that forward to the outside world, and what they share.
#pragma once

#include <string>
#include <string_view>

#include "http.hpp"
#include "platform/text.hpp"
#include "outgoing.hpp"

namespace kavelin {

inline constexpr std::size_t kAgnesBodyCap = 64u << 20;
inline constexpr std::size_t kPexelsAnswerCap = 8u << 20;

void handleClip(Request& r, ResponseWriter& w);
void handleAgnes(Request& r, ResponseWriter& w);
void handlePexels(Request& r, ResponseWriter& w);

// The page calls the proxies same-origin; a request that says it comes from
// another origin is some other site using the user's proxy.
bool fromOwnPage(const Request& r);
void refuseOtherOrigin(ResponseWriter& w);

// Ties an upstream request to the page's: it ends when the page hangs up.
CancelFn untilClientGone(ResponseWriter& w);
// Streams the answer's body to the page, at most `cap` bytes (0: no cap).
void copyBody(Exchange& from, ResponseWriter& w, std::size_t cap = 0);

// A JSON string literal, quotes included.
std::string jsonString(std::string_view s);
// An upstream failure as the AI and stock routes quote it: double quotes
// become apostrophes.
std::string upstreamWhy(std::string why);

}  // namespace kavelin
