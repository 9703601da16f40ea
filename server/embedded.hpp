// Bytes generated into the build from assets/ and the page build.
#pragma once

#include <cstddef>

extern "C" {
extern const unsigned char kavelin_page_data[];
extern const std::size_t kavelin_page_size;
extern const unsigned char kavelin_icon_data[];
extern const std::size_t kavelin_icon_size;
}
