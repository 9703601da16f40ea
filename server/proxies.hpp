// Route handlers that forward to the outside world.
#pragma once

#include "http.hpp"

namespace kavelin {

void handleClip(Request& r, ResponseWriter& w);
void handleAgnes(Request& r, ResponseWriter& w);
void handlePexels(Request& r, ResponseWriter& w);

}  // namespace kavelin
