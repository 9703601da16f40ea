// Running the app: one server per user, the browser app window and its
// watch, the default browser when there is no Chrome or Edge.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/server.hpp"
#include "shell.hpp"

namespace kavelin {

inline constexpr int kFirstCheckMs = 3000;
inline constexpr int kCheckEveryMs = 8000;

struct Browser {
  std::string path;  // empty when none was found
  std::string name;
};

struct OpenedWindow {
  std::unique_ptr<Process> process;  // null on failure
  std::string browser;
  std::string error;
};

std::string pageAddress(int port);
// The port in the port file, when it holds a whole number above 0.
std::optional<int> readPort(Shell& sh);
// True when a copy of this app answers the ping on that port.
bool pingApp(int port);
Browser findBrowser(Shell& sh);
// The browser's arguments for an app window on `address`.
std::vector<std::string> browserArgs(const std::string& address, const std::string& profileDir);
OpenedWindow openWindow(Shell& sh, const std::string& address);
bool appWindowOpen(Shell& sh);

// The whole run; returns when the app should end. `start` starts the server.
void runApp(Shell& sh, const std::function<ServerStart()>& start = startServer);

}  // namespace kavelin
