// The local server alone, without the shell or a browser window: prints the
// page address and serves until stopped. Used by the browser tests.
#include <csignal>
#include <cstdio>
#include <thread>

#include "server/server.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  auto started = kavelin::startServer();
  if (!started.listener) {
    std::fprintf(stderr, "kavelin-serve: %s\n", started.error.c_str());
    return 1;
  }
  std::printf("Serving on http://127.0.0.1:%d/\n", started.port);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
