// The loopback HTTP server: listener, route handler and base headers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http.hpp"

namespace kavelin {

inline constexpr int kFirstPort = 8765;
inline constexpr int kLastPort = 8799;

// A running listener. Closing it stops accepting new connections; requests
// already in flight finish on their own threads.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void close() = 0;
  [[nodiscard]] virtual int port() const = 0;
};

struct ServerStart {
  std::shared_ptr<Listener> listener;  // null on failure
  int port = 0;
  std::string error;  // the last listen error when no port was free
};

// First free port of 8765..8799 on 127.0.0.1, serving newMux().
ServerStart startServer();
// Same with any handler and port range; used by tests and fake servers.
ServerStart startServerOn(int firstPort, int lastPort, Handler handler);
ServerStart startServerOn(int firstPort, int lastPort, Handler handler, std::chrono::milliseconds headerTimeout);

Handler newMux();
// True when the Host header names 127.0.0.1 or localhost, with this server's
// port or none.
bool hostHeaderOk(const Request& r);
void baseHeaders(ResponseWriter& w);
void simple(ResponseWriter& w, int status, std::string_view body, std::string_view contentType = {});

}  // namespace kavelin
