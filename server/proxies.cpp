#include "proxies.hpp"

#include "server.hpp"

namespace kavelin {

static void notYet(ResponseWriter& w, const char* route) {
  simple(w, 501, std::string("The ") + route + " route is not available in this build yet.");
}

void handleClip(Request&, ResponseWriter& w) { notYet(w, "/clip"); }
void handleAgnes(Request&, ResponseWriter& w) { notYet(w, "/agnes/"); }
void handlePexels(Request&, ResponseWriter& w) { notYet(w, "/pexels"); }

}  // namespace kavelin
