/*
 * Decides what one start of the executable does and wraps that decision in crash reporting. A
 * command-line flag wins. Otherwise a copy already at the install path just runs, and any other
 * copy asks whether to install or update, run once, or do nothing. shellMain sets the terminate
 * handler and fatal-fault hook before startShell runs. Afterwards it clears the hook and the
 * global Shell pointer, so later faults cannot reach the ended Shell.
 */
#include "start.hpp"

#include <cctype>
#include <cstdlib>
#include <exception>

#include "app.hpp"

namespace kavelin {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Shell* g_guarded = nullptr;

// Recovers a message by rethrowing the current exception, if there is one. It reports through the
// guarded Shell when one is set and aborts in every case.
[[noreturn]] void onTerminate() {
  std::string what = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  if (g_guarded) g_guarded->crash(what);
  std::abort();
}

}  // namespace

// Matching ignores case and accepts the slash and double-dash forms, so "/RUN" and "--run" both
// give Run.
Command parseCommand(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    std::string l = lower(a);
    if (l == "/run" || l == "--run") return Command::Run;
    if (l == "/uninstall" || l == "--uninstall") return Command::Uninstall;
  }
  return Command::None;
}

Actions systemActions() {
  return {
      [](Shell& sh) { runApp(sh); },
      [](Shell&, const std::string&) -> std::string { return "Installing is not available in this build of Kavelin."; },
      [](Shell& sh) { sh.msgBox("Setup problem: Uninstalling is not available in this build of Kavelin.", kBoxError); },
  };
}

void startShell(Shell& sh, const std::vector<std::string>& args, const Actions& act) {
  switch (parseCommand(args)) {
    case Command::Run:
      return act.runApp(sh);
    case Command::Uninstall:
      return act.uninstall(sh);
    case Command::None:
      break;
  }
  std::string self = sh.os.executablePath();
  std::string installed = sh.installedExe();
  // A copy started from the install location runs without asking.
  if (sh.samePath(self, installed)) return act.runApp(sh);

  const char* question =
      sh.os.isFile(installed)
          ? "Kavelin is already installed. Update it to this version (8.0)?\n\nYes = update    No = just open this copy once"
          : "Install Kavelin on this PC?\n\nYes = install it (an icon goes on the Desktop and in the Start menu)\n"
            "No = just open it this time, without installing";
  switch (sh.msgBox(question, kBoxYesNoCancel)) {
    case kAnswerYes: {
      if (std::string err = act.install(sh, self); !err.empty()) {
        sh.msgBox("Setup problem: " + err, kBoxError);
        return;
      }
      sh.msgBox(
          "Kavelin is installed.\n\nStart it any time from the \"Kavelin\" icon on your Desktop or in the Start "
          "menu.\nIt opens now.",
          kBoxInfo);
      // The installed copy starts with --run in the install folder, so it skips the question; this
      // process then returns.
      auto started = sh.os.start(installed, {"--run"}, sh.installDir(), Window::Visible);
      if (!started.process) sh.msgBox("Could not start Kavelin: " + started.error, kBoxError);
      return;
    }
    case kAnswerNo:
      return act.runApp(sh);
    default:
      return;  // Cancel or a closed box: nothing changes
  }
}

int shellMain(Shell& sh, const std::vector<std::string>& args, const Actions& act) {
  g_guarded = &sh;
  std::set_terminate(onTerminate);
  sh.os.onFatalFault([&sh](const std::string& what) { sh.crash(what); });
  int status = 0;
  try {
    startShell(sh, args, act);
  } catch (const std::exception& e) {
    sh.crash(e.what());
    status = 1;
  } catch (...) {
    sh.crash("unknown exception");
    status = 1;
  }
  // `sh` ends with this call; later faults go unreported.
  sh.os.onFatalFault({});
  g_guarded = nullptr;
  return status;
}

}  // namespace kavelin
