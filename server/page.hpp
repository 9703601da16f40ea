// The embedded page with the online-server address written into it.
#pragma once

#include <string>
#include <string_view>

namespace kavelin {

inline constexpr std::size_t kSlotSize = 206;

// The slot text as built into this executable (206 bytes).
std::string_view serverSlot();
// Marker, "#" padding and white space removed; may be empty.
std::string cleanSlot(std::string_view slot);
std::string serverAddress();
// The page with `address` written into its server line (pure; for tests).
std::string preparePage(std::string_view page, std::string_view address);
// Built once, on first use.
const std::string& pageBytes();
std::string_view iconBytes();

}  // namespace kavelin
