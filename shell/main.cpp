// Provisional entry point: serve the page until stopped.
#include <csignal>
#include <cstdio>
#include <thread>

#include "server/server.hpp"

int main() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  auto started = kavelin::startServer();
  if (!started.listener) {
    std::fprintf(stderr, "Could not start Kavelin: %s\n", started.error.c_str());
    return 1;
  }
  std::printf("Kavelin is running: http://127.0.0.1:%d/\n", started.port);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
