// Start-up: what the command line and the executable's place decide, the
// install question, and the crash guard around all of it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell.hpp"

namespace kavelin {

enum class Command { None, Run, Uninstall };

// The first argument that names a command decides; others are ignored.
Command parseCommand(const std::vector<std::string>& args);

// What start-up may lead to; the real ones in `systemActions`.
struct Actions {
  std::function<void(Shell&)> runApp;
  // Installs the executable at the path; returns the error text.
  std::function<std::string(Shell&, const std::string& exe)> install;
  std::function<void(Shell&)> uninstall;
};
Actions systemActions();

// The entry's decisions, without the crash guard.
void startShell(Shell& sh, const std::vector<std::string>& args, const Actions& act);

// `startShell` inside the crash guard: exceptions on this thread, and
// std::terminate and fatal faults anywhere, end in the crash message.
int shellMain(Shell& sh, const std::vector<std::string>& args, const Actions& act);

}  // namespace kavelin
