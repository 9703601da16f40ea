// Where the proxies may go and whom they talk to. Change the domains and the
// default service addresses here (see the README).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kavelin {

// Media hosts fetched over http or https without the picture-or-clip test.
// Lower case, no dots at either end.
inline constexpr std::array<std::string_view, 10> allowedHosts = {
    // Pexels
    "pexels.com",
    "pexels.net",
    // video hosting and CDNs behind Pexels video files
    "vimeo.com",
    "vimeocdn.com",
    "akamaized.net",
    "akamaihd.net",
    // Pollinations pictures
    "pollinations.ai",
    // Agnes AI pictures and clips
    "agnes-ai.com",
    "agnes-ai.cn",
    "sapiens-ai.com",
};

// Pexels' own domains: the only hosts that may see the user's Pexels key.
inline constexpr std::array<std::string_view, 2> pexelsHosts = {allowedHosts[0], allowedHosts[1]};

inline constexpr std::string_view kDefaultAgnesBase = "https://apihub.agnes-ai.com";
inline constexpr std::string_view kDefaultPexelsBase = "https://api.pexels.com";

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0 Safari/537.36 "
    "Kavelin/App";

// True when `host` is a listed domain or a subdomain of one (any depth);
// case and dots at the ends do not matter.
bool hostAllowed(std::string_view host);
bool isPexelsHost(std::string_view host);

// Upstream bases, read from the environment at every call.
std::string agnesBase();
std::string pexelsBase();

}  // namespace kavelin
