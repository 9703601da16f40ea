/*
 * Runs one app session per user. If the port file names a port whose listener answers the app's
 * ping, the session only opens another window there. Otherwise it starts the server, writes its
 * port to the port file and opens an app window, using a dedicated profile folder, in the first
 * browser found. It then waits for that browser process to exit and polls for processes still
 * using the profile, returning once none remain. A scoped guard removes the port file and then
 * closes the listener on every return after the server has started.
 */
#include "app.hpp"
#include "platform/text.hpp"

#include <future>
#include <thread>

namespace kavelin {

namespace {

const char* const kKeepOpen =
    "Kavelin is open in your web browser.\n\nGoogle Chrome or Microsoft Edge works best.\n"
    "Keep this message open while you work \xE2\x80\x94 press OK to stop Kavelin.";

// While the server runs the port file names it; on every way out the file
// goes first, so no other start ever pings a closing listener.
class Serving {
 public:
  Serving(Shell& sh, std::shared_ptr<Listener> listener) : sh_(sh), listener_(std::move(listener)) {}
  // Not copyable, so the cleanup in the destructor runs once for each server started.
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() {
    sh_.os.removeFile(sh_.portFile());
    listener_->close();
  }

 private:
  Shell& sh_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace

std::string pageAddress(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Accepts only 1 to 5 decimal digits after trimming, so stoi can neither throw nor overflow. For
// example, " 8080\n" gives 8080, while "0", "-1", "80x" and "123456" give nothing.
std::optional<int> readPort(Shell& sh) {
  auto text = sh.os.readFile(sh.portFile());
  if (!text) return std::nullopt;
  auto t = trimSpace(*text);
  if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int port = std::stoi(std::string(t));
  // Above 65535 it cannot be a port of ours either.
  if (port <= 0 || port > 65535) return std::nullopt;
  return port;
}

// Browser kinds are tried in the platform's order. A kind's candidates are checked in source order
// and the first existing file wins, tagged with that kind's name. A later kind is reached only
// when none of the earlier kind's candidates exist. With none at all, the result has an empty
// path.
Browser findBrowser(Shell& sh) {
  auto& os = sh.os;
  for (const auto& kind : os.browsers()) {
    // All candidates of one browser are gathered before any is tested.
    std::vector<std::string> candidates;
    for (const auto& src : kind.sources) {
      std::string path;
      switch (src.kind) {
        case BrowserSource::Kind::Env:
          // An unset or empty variable adds no candidate, instead of a path built from nothing.
          if (auto v = os.env(src.name); !v.empty()) path = joinPath(os.separator(), v, src.parts);
          break;
        case BrowserSource::Kind::Registry:
          path = regQueryDefault(os, src.name);
          break;
        case BrowserSource::Kind::Search:
          path = os.findOnPath(src.name);
          break;
        case BrowserSource::Kind::Fixed:
          path = src.name;
          break;
      }
      if (!path.empty()) candidates.push_back(path);
    }
    for (const auto& c : candidates) {
      if (os.isFile(c)) return {c, kind.name};
    }
  }
  return {};
}

std::vector<std::string> browserArgs(const std::string& address, const std::string& profileDir) {
  return {
      "--app=" + address,
      "--user-data-dir=" + profileDir,
      "--no-first-run",
      "--no-default-browser-check",
      "--window-size=1440,920",
      "--start-maximized",
      "--ignore-gpu-blocklist",
      "--enable-gpu-rasterization",
      "--enable-zero-copy",
      "--autoplay-policy=no-user-gesture-required",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
  };
}

// A missing browser and a failed start both come back as a null process with error text. The
// profile folder is made before the start.
OpenedWindow openWindow(Shell& sh, const std::string& address) {
  OpenedWindow out;
  Browser b = findBrowser(sh);
  if (b.path.empty()) {
    out.error = "no Chrome or Edge";
    return out;
  }
  std::string profile = sh.profileDir();
  sh.os.makeDirs(profile);
  auto args = browserArgs(address, profile);
  if (sh.os.isRoot()) {
    // Chromium refuses to start as root with its sandbox on.
    args.emplace_back("--no-sandbox");
    sh.logf("running as root: added --no-sandbox");
  }
  auto started = sh.os.start(b.path, args, "", Window::Visible);
  if (!started.process) {
    out.error = started.error;
    return out;
  }
  out.process = std::move(started.process);
  out.browser = b.name;
  return out;
}

// A failed check counts as closed, so runApp's watch loop ends and the server stops instead of
// polling forever.
bool appWindowOpen(Shell& sh) {
  auto r = sh.os.countProfileProcesses(sh.profileDir());
  if (!r.error.empty()) {
    sh.logf("process check failed: %v %s", r.error, r.output);
    return false;
  }
  return r.count > 0;
}

void runApp(Shell& sh, const std::function<ServerStart()>& start) {
  auto& os = sh.os;
  os.makeDirs(sh.dataDir());

  // A stale port file, or one naming a port held by something else, fails the ping, and this run
  // starts its own server.
  if (auto port = readPort(sh); port && pingApp(*port)) {
    // Another copy serves already: give it one more window and leave.
    std::string address = pageAddress(*port);
    if (!openWindow(sh, address).process) os.openDefaultBrowser(address);
    return;
  }

  ServerStart server = start();
  if (!server.listener) {
    sh.logf("server: %v", server.error);
    sh.msgBox("Kavelin could not start its local server:\n" + server.error + "\n\nRestart the computer and try again.",
              kBoxError);
    return;
  }
  // Written only once a listener exists; from the next line on, the guard takes over its removal.
  os.writeFile(sh.portFile(), std::to_string(server.port));
  Serving serving(sh, server.listener);

  std::string address = pageAddress(server.port);
  sh.logf("server on %s", address);
  OpenedWindow win = openWindow(sh, address);
  if (!win.process) {
    sh.logf("browser: %v", win.error);
    os.openDefaultBrowser(address);
    sh.msgBox(kKeepOpen, kBoxInfo);
    return;
  }
  sh.logf("window opened with %s", win.browser);

  // A browser that finds its profile open hands the window over and exits
  // at once, so its end only starts the process checks.
  std::promise<void> ended;
  // The wait runs on its own thread and fulfils the promise. The main thread blocks on the future
  // and then joins, so the thread never outlives win.
  std::thread waiter([&] {
    win.process->wait();
    ended.set_value();
  });
  ended.get_future().wait();
  waiter.join();

  // Example: checks returning 1, 1 and then 0 sleep 3000, 8000 and 8000 ms before the loop ends,
  // 19000 ms in all.
  os.sleepMs(kFirstCheckMs);
  while (appWindowOpen(sh)) os.sleepMs(kCheckEveryMs);
  sh.logf("window closed, stopping");
}

}  // namespace kavelin
