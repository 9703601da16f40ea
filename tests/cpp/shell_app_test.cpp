// Running the app over a fake platform: the port file, finding the browser,
// the window and its watch; the ping against real loopback servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "fake_platform.hpp"
#include "server/server.hpp"
#include "shell/app.hpp"
#include "shell/start.hpp"

using namespace kavelin;
using namespace std::chrono_literals;

namespace {

// Stands for the path runApp and readPort use for the port file on this fake platform;
// FakeListener checks this same path to see whether the file was removed before close.
const std::string kPortFile = "C:\\Users\\Ann\\AppData\\Local\\Kavelin\\port.txt";
const std::string kProfile = "C:\\Users\\Ann\\AppData\\Local\\Kavelin\\browser";
const std::string kChrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
// The exact text of the box runApp shows when it finds no app browser; the server keeps serving
// until that box is answered.
const std::string kKeepOpen =
    "Kavelin is open in your web browser.\n\nGoogle Chrome or Microsoft Edge works best.\n"
    "Keep this message open while you work \xE2\x80\x94 press OK to stop Kavelin.";

// Sets only the two Program Files roots; the browser search joins its relative install paths onto
// these, so tests that want a browser found must call this first.
void windowsEnv(test::FakePlatform& os) {
  os.envs["PROGRAMFILES"] = "C:\\Program Files";
  os.envs["PROGRAMFILES(X86)"] = "C:\\Program Files (x86)";
}

// Strips each log line's time stamp, so tests can compare messages alone; every line is expected
// to end in a carriage return and line feed, as logLine writes it.
std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < log.size()) {
    auto end = log.find("\r\n", from);
    // The prefix is 21 characters: "2024-03-05 07:08:09" is 19, plus the two spaces logLine puts
    // before the message.
    out.push_back(log.substr(from + 21, end - from - 21));  // after the time and two spaces
    from = end + 2;
  }
  return out;
}

// Stands for the server; remembers whether the port file was gone when it
// was closed.
struct FakeListener : Listener {
  // Keeps a reference to the platform, so the FakePlatform must outlive the listener for close()
  // to read the port file.
  FakeListener(test::FakePlatform& os, int port) : os(os), port_(port) {}
  void close() override {
    closed = true;
    // Reading the file at close time lets tests prove the port file is deleted before the listener
    // is closed, not after.
    portFileGoneAtClose = !os.readFile(kPortFile).has_value();
  }
  [[nodiscard]] int port() const override { return port_; }
  test::FakePlatform& os;
  int port_;
  bool closed = false, portFileGoneAtClose = false;
};

struct FakeStart {
  std::shared_ptr<FakeListener> listener;
  int calls = 0;
  // The returned function captures this, so the FakeStart must outlive it; the listener is made
  // here, before any call, so tests can inspect it even when runApp never starts a server and
  // calls stays 0.
  std::function<ServerStart()> fn(test::FakePlatform& os, int port = 8777) {
    listener = std::make_shared<FakeListener>(os, port);
    return [this, port] {
      ++calls;
      return ServerStart{listener, port, ""};
    };
  }
};

// Starts a real loopback server on a free port between kFirstPort and kLastPort; the check is
// non-fatal, so callers must still test s.listener before using it.
ServerStart serve(Handler h) {
  auto s = startServerOn(kFirstPort, kLastPort, std::move(h));
  EXPECT_TRUE(s.listener) << s.error;
  return s;
}

}  // namespace

TEST(PortFile, ReadPort) {
  struct Case {
    std::optional<std::string> text;
    std::optional<int> port;
  };
  // Leading and trailing white space is accepted, but signs, inner spaces, trailing letters, hex,
  // 0 and anything above 65535 give no port.
  const std::vector<Case> cases = {
      {"8765", 8765},  {" 8799\r\n", 8799}, {"\t1\n", 1},  {std::nullopt, std::nullopt},
      {"", std::nullopt}, {"0", std::nullopt}, {"-8765", std::nullopt}, {"+8765", std::nullopt},
      {"87 65", std::nullopt}, {"8765x", std::nullopt}, {"0x2000", std::nullopt}, {"99999999999", std::nullopt},
      {"65536", std::nullopt}, {"  ", std::nullopt},
  };
  // A fresh platform per case, so a file left by one case cannot leak into the next; cases with no
  // text leave the file absent.
  for (const auto& c : cases) {
    test::FakePlatform os;
    if (c.text) os.files[kPortFile] = *c.text;
    Shell sh(os);
    EXPECT_EQ(readPort(sh), c.port) << c.text.value_or("(no file)");
  }
}

TEST(Ping, OnlyThisAppCounts) {
  struct Case {
    std::string name;
    Handler handler;
    bool app;
  };
  // Builds a handler that waits for delay, optionally adds the app header and then answers with
  // status and body.
  auto answer = [](int status, std::string body, bool header, std::chrono::milliseconds delay = 0ms) {
    return Handler([=](Request&, ResponseWriter& w) {
      std::this_thread::sleep_for(delay);
      if (header) w.header().set("X-Tovik-App", "KavelinApp");
      simple(w, status, body);
    });
  };
  // Only an answer with status 200, the exact header value and a body of "ok", with at most one
  // trailing line break, counts as this app; a late answer counts as none.
  const std::vector<Case> cases = {
      {"the app itself", newMux(), true},
      {"ok with the header", answer(200, "ok", true), true},
      {"ok and a line break", answer(200, "ok\n", true), true},
      {"ok without the header", answer(200, "ok", false), false},
      {"another app's header",
       [](Request&, ResponseWriter& w) {
         // A header value that merely starts with the expected one must not pass.
         w.header().set("X-Tovik-App", "KavelinApp2");
         simple(w, 200, "ok");
       },
       false},
      {"not found", answer(404, "ok", true), false},
      {"another body", answer(200, "okay", true), false},
      {"empty body", answer(200, "", true), false},
      {"long body", answer(200, std::string(100000, 'o'), true), false},
      {"chunked ok",
       [](Request&, ResponseWriter& w) {
         w.header().set("X-Tovik-App", "KavelinApp");
         // Two separate writes check that pingApp reads the whole body rather than only the first
         // piece.
         w.write("o");
         w.write("k");
       },
       true},
      {"answer after 2 s", answer(200, "ok", true, 2000ms), false},
  };
  for (const auto& c : cases) {
    auto s = serve(c.handler);
    // serve already recorded the failure; skipping avoids using a null listener.
    if (!s.listener) continue;
    EXPECT_EQ(pingApp(s.port), c.app) << c.name;
    s.listener->close();
  }

  // Nobody listens there any more.
  auto s = serve(newMux());
  // The port is kept after closing and resetting the listener, so the ping goes to a port nobody
  // serves.
  int port = s.port;
  s.listener->close();
  s.listener.reset();
  EXPECT_FALSE(pingApp(port));
  // Port 0 cannot be connected to, so it must also read as no app.
  EXPECT_FALSE(pingApp(0));
}

TEST(Browser, WindowsSearchOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;  // on top of PROGRAMFILES and PROGRAMFILES(X86)
    std::map<std::string, std::string> reg;  // key -> path it names
    std::vector<std::string> files;
    std::string path, browser;
  };
  const std::string hkcuChrome = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
  const std::string hklmChrome = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
  const std::string hklmEdge = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  const std::string localChrome = "C:\\Users\\Ann\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe";
  const std::string x86Chrome = "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe";
  const std::string x86Edge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string pfEdge = "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe";
  // Chrome paths are tried before Edge paths; Chrome looks in Program Files before Program Files
  // (x86), while Edge looks the other way round.
  const std::vector<Case> cases = {
      {"Chrome in Program Files first", {}, {}, {x86Chrome, kChrome, pfEdge}, kChrome, "Google Chrome"},
      {"Chrome in Program Files (x86)", {}, {}, {x86Chrome, x86Edge}, x86Chrome, "Google Chrome"},
      {"Chrome only under LOCALAPPDATA", {}, {}, {localChrome, x86Edge}, localChrome, "Google Chrome"},
      {"Chrome only in the HKCU key", {}, {{hkcuChrome, "D:\\Apps\\Chrome\\chrome.exe"}},
       {"D:\\Apps\\Chrome\\chrome.exe", x86Edge}, "D:\\Apps\\Chrome\\chrome.exe", "Google Chrome"},
      {"HKCU before HKLM", {}, {{hkcuChrome, "D:\\cu.exe"}, {hklmChrome, "D:\\lm.exe"}},
       {"D:\\cu.exe", "D:\\lm.exe"}, "D:\\cu.exe", "Google Chrome"},
      {"a key naming a missing file", {}, {{hkcuChrome, "D:\\gone.exe"}, {hklmChrome, "D:\\lm.exe"}},
       {"D:\\lm.exe"}, "D:\\lm.exe", "Google Chrome"},
      {"Edge: Program Files (x86) before Program Files", {}, {}, {pfEdge, x86Edge}, x86Edge, "Microsoft Edge"},
      {"Edge in Program Files", {}, {}, {pfEdge}, pfEdge, "Microsoft Edge"},
      {"Edge through HKLM", {}, {{hklmEdge, "E:\\edge.exe"}}, {"E:\\edge.exe"}, "E:\\edge.exe", "Microsoft Edge"},
      {"empty variables are skipped", {{"PROGRAMFILES", ""}, {"PROGRAMFILES(X86)", ""}}, {},
       {"Google\\Chrome\\Application\\chrome.exe", "Microsoft\\Edge\\Application\\msedge.exe"}, "", ""},
      {"nothing", {}, {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    test::FakePlatform os;
    windowsEnv(os);
    for (const auto& [k, v] : c.env) os.envs[k] = v;
    // The browser search treats a path as present only when the fake platform has a file there;
    // the contents do not matter.
    for (const auto& f : c.files) os.files[f] = "";
    // Plays the registry tool: args.at(1) is the key being asked, and an unknown key gets an error
    // text plus a non-empty error, as a failed run would.
    os.onRun = [&](const std::string& program, const std::vector<std::string>& args) {
      EXPECT_EQ(program, "reg");
      auto it = c.reg.find(args.at(1));
      if (it == c.reg.end()) return RunResult{"ERROR: not found\r\n", "exit status 1"};
      return RunResult{"\r\n" + args[1] + "\r\n    (Default)    REG_SZ    " + it->second + "\r\n", ""};
    };
    Shell sh(os);
    Browser b = findBrowser(sh);
    EXPECT_EQ(b.path, c.path) << c.name;
    EXPECT_EQ(b.name, c.browser) << c.name;

    // Both Chrome keys are asked before any file test; Edge's key only when
    // no Chrome exists, and Edge has no HKCU key.
    auto& ev = os.events;
    // Everything before the first file test must be exactly the two Chrome registry queries, user
    // key first.
    auto firstTest = std::find_if(ev.begin(), ev.end(), [](const std::string& e) { return e.starts_with("isFile"); });
    EXPECT_EQ(std::vector<std::string>(ev.begin(), firstTest),
              (std::vector<std::string>{"reg " + hkcuChrome, "reg " + hklmChrome}))
        << c.name;
    // Edge's key is asked once when no Chrome was found, and never when Chrome was.
    bool edgeAsked = std::count(ev.begin(), ev.end(), "reg " + hklmEdge) == 1;
    EXPECT_EQ(edgeAsked, c.browser != "Google Chrome") << c.name;
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.starts_with("reg HKCU"); }), 1)
        << c.name;
  }
}

TEST(Browser, LinuxSearchOrder) {
  struct Case {
    std::map<std::string, std::string> onPath;
    std::vector<std::string> files;
    std::string path, browser;
  };
  const std::vector<Case> cases = {
      {{{"chromium", "/usr/bin/chromium"}, {"google-chrome", "/usr/bin/google-chrome"}},
       {"/usr/bin/chromium", "/usr/bin/google-chrome"}, "/usr/bin/google-chrome", "Google Chrome"},
      {{{"chromium", "/usr/bin/chromium"}, {"microsoft-edge", "/usr/bin/microsoft-edge"}},
       {"/usr/bin/chromium", "/usr/bin/microsoft-edge"}, "/usr/bin/chromium", "Chromium"},
      {{}, {"/opt/google/chrome/chrome", "/snap/bin/chromium"}, "/opt/google/chrome/chrome", "Google Chrome"},
      {{{"chromium-browser", "/usr/bin/chromium-browser"}}, {"/usr/bin/chromium-browser"}, "/usr/bin/chromium-browser",
       "Chromium"},
      {{{"microsoft-edge-stable", "/usr/bin/microsoft-edge-stable"}}, {"/usr/bin/microsoft-edge-stable"},
       "/usr/bin/microsoft-edge-stable", "Microsoft Edge"},
      {{}, {"/opt/microsoft/msedge/msedge"}, "/opt/microsoft/msedge/msedge", "Microsoft Edge"},
      {{}, {}, "", ""},
  };
  for (const auto& c : cases) {
    // The '/' separator selects the Linux side of the platform, where browsers come from the table
    // and the search path instead of the registry.
    test::FakePlatform os('/');
    // On Linux a command found on the search path comes before a fixed file, and google-chrome
    // comes before chromium, which comes before the Edge names.
    os.browserTable = linuxBrowsers();
    os.onPath = c.onPath;
    for (const auto& f : c.files) os.files[f] = "";
    Shell sh(os);
    Browser b = findBrowser(sh);
    EXPECT_EQ(b.path, c.path);
    EXPECT_EQ(b.name, c.browser);
  }
}

TEST(Window, OpensTheAppWindowWithItsArguments) {
  // The expected arguments, in the order openWindow must give them; the app address is always
  // first, which later tests rely on.
  const std::vector<std::string> args13 = {
      "--app=http://127.0.0.1:8766/",
      "--user-data-dir=" + kProfile,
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
  // The same browser launch is checked as a normal user and as root; only root gets one extra
  // argument and one log line.
  for (bool root : {false, true}) {
    test::FakePlatform os;
    windowsEnv(os);
    os.files[kChrome] = "";
    os.root = root;
    Shell sh(os);
    auto w = openWindow(sh, "http://127.0.0.1:8766/");
    ASSERT_TRUE(w.process) << w.error;
    EXPECT_EQ(w.browser, "Google Chrome");
    // The profile directory must be created before the browser is started, since it is passed as
    // the user data directory.
    EXPECT_EQ(os.dirs.count(kProfile), 1u);
    ASSERT_EQ(os.started.size(), 1u);
    EXPECT_EQ(os.started[0].program, kChrome);
    EXPECT_EQ(os.started[0].window, Window::Visible);
    auto want = args13;
    if (root) want.emplace_back("--no-sandbox");
    EXPECT_EQ(os.started[0].args, want);
    // As a normal user nothing is logged at all.
    EXPECT_EQ(logLines(os.log()), root ? std::vector<std::string>{"running as root: added --no-sandbox"}
                                       : std::vector<std::string>{});
  }

  test::FakePlatform os;
  // The Shell is reused after the platform is changed below, so openWindow must read the
  // environment and files again on each call.
  Shell sh(os);
  // Without the Program Files variables no path can be built, so no browser is found.
  EXPECT_EQ(openWindow(sh, "x").error, "no Chrome or Edge");
  windowsEnv(os);
  os.files[kChrome] = "";
  // A start failure must come back as the window's error with no process, not as an exception.
  os.startError = "fork/exec: access denied";
  auto w = openWindow(sh, "x");
  EXPECT_FALSE(w.process);
  EXPECT_EQ(w.error, "fork/exec: access denied");
}

TEST(Window, CheckFailureCountsAsClosed) {
  test::FakePlatform os;
  // Each entry is the result of one process check in turn: the first finds two processes, the
  // second fails with an error and its output.
  os.counts = {{2, "", ""}, {0, "exit status 1", "Get-CimInstance : RPC server unavailable"}};
  Shell sh(os);
  EXPECT_TRUE(appWindowOpen(sh));
  EXPECT_FALSE(appWindowOpen(sh));
  // Both checks ask about the same profile directory, which is how the app window is told apart
  // from other browser windows.
  EXPECT_EQ(os.checkedProfiles, (std::vector<std::string>{kProfile, kProfile}));
  EXPECT_EQ(logLines(os.log()),
            std::vector<std::string>{"process check failed: exit status 1 Get-CimInstance : RPC server unavailable"});
}

TEST(RunApp, WindowWatchedUntilClosed) {
  test::FakePlatform os;
  windowsEnv(os);
  os.files[kChrome] = "";
  // The stale port 1 does not answer the ping, so runApp must start its own server and overwrite
  // the file.
  os.files[kPortFile] = "1";  // left by a crash: nothing answers there
  // Checks find 1, then 2, then 0 windows; only the zero ends the watch, so exactly three checks
  // are made.
  os.counts = {{1, "", ""}, {2, "", ""}, {0, "", ""}};
  std::vector<std::optional<std::string>> portDuringChecks;
  // Runs at every check, recording that the new port is in the file for the whole watch.
  os.onCheck = [&] { portDuringChecks.push_back(os.readFile(kPortFile)); };
  Shell sh(os);
  FakeStart start;
  runApp(sh, start.fn(os, 8777));
  EXPECT_EQ(portDuringChecks, (std::vector<std::optional<std::string>>(3, "8777")));

  EXPECT_EQ(start.calls, 1);
  EXPECT_EQ(os.started.at(0).args.at(0), "--app=http://127.0.0.1:8777/");
  EXPECT_EQ(logLines(os.log()), (std::vector<std::string>{"server on http://127.0.0.1:8777/",
                                                          "window opened with Google Chrome",
                                                          "window closed, stopping"}));
  // 3 s, then 8 s after each check that still found the window.
  auto& ev = os.events;
  // Events from the first 3000 ms sleep on are the watch loop; whatever came before it is ignored
  // here.
  std::vector<std::string> watch(std::find(ev.begin(), ev.end(), "sleep 3000"), ev.end());
  EXPECT_EQ(watch, (std::vector<std::string>{"sleep 3000", "check", "sleep 8000", "check", "sleep 8000", "check"}));
  EXPECT_TRUE(start.listener->closed);
  EXPECT_TRUE(start.listener->portFileGoneAtClose);
  // A closed window ends the app quietly, without a message box.
  EXPECT_TRUE(os.boxes.empty());
}

TEST(RunApp, NoBrowserKeepsServingUntilOk) {
  test::FakePlatform os;  // no Chrome, no Edge
  Shell sh(os);
  FakeStart start;
  std::optional<std::string> portDuringBox;
  // Starts true so the check below fails if the box callback never ran.
  bool closedDuringBox = true;
  os.onBox = [&](const test::Box&) {
    portDuringBox = os.readFile(kPortFile);
    // Both values are read while the box is open: the server must still be running and still
    // advertised.
    closedDuringBox = start.listener->closed;
    return kAnswerOk;
  };
  runApp(sh, start.fn(os, 8790));

  EXPECT_EQ(os.defaultBrowser, std::vector<std::string>{"http://127.0.0.1:8790/"});
  ASSERT_EQ(os.boxes.size(), 1u);
  EXPECT_EQ(os.boxes[0].text, kKeepOpen);
  // The style must match exactly, because the next test tells the boxes apart by it.
  EXPECT_EQ(os.boxes[0].style, 64u | 0x40000u);
  EXPECT_EQ(portDuringBox, "8790");
  EXPECT_FALSE(closedDuringBox);
  EXPECT_EQ(logLines(os.log()),
            (std::vector<std::string>{"server on http://127.0.0.1:8790/", "browser: no Chrome or Edge"}));
  EXPECT_TRUE(start.listener->closed);
  EXPECT_TRUE(start.listener->portFileGoneAtClose);
}

// Checks that an exception thrown while serving still goes through the same shutdown as a normal
// exit.
TEST(RunApp, CrashWhileServingStillRemovesThePortFile) {
  test::FakePlatform os;
  Shell sh(os);
  FakeStart start;
  os.onBox = [&](const test::Box& b) -> int {
    // Only the keep-open box throws; the error box shown for the crash has another style and is
    // answered normally.
    if (b.style == (64u | 0x40000u)) throw std::runtime_error("box failed");
    return kAnswerOk;
  };
  Actions act = systemActions();
  // Kept in a local so the lambda below can capture it by reference for as long as shellMain runs.
  auto fn = start.fn(os, 8791);
  act.runApp = [&](Shell& s) { runApp(s, fn); };
  // The "--run" argument makes shellMain call act.runApp; the exception must turn into a non-zero
  // exit code rather than escape.
  EXPECT_NE(shellMain(sh, {"--run"}, act), 0);
  EXPECT_TRUE(start.listener->closed);
  EXPECT_TRUE(start.listener->portFileGoneAtClose);
  EXPECT_EQ(logLines(os.log()).back(), "crash: box failed");
  // rfind with position 0 only matches at the start, so this checks that the box text begins with
  // the error prefix.
  EXPECT_EQ(os.boxes.back().text.rfind("Kavelin stopped because of an error:\nbox failed\n\n", 0), 0u);
}

TEST(RunApp, ServerDoesNotStart) {
  test::FakePlatform os;
  Shell sh(os);
  // A null listener with an error text is how a failed start is reported.
  runApp(sh, [] { return ServerStart{nullptr, 0, "listen tcp 127.0.0.1:8799: bind: Address already in use"}; });
  EXPECT_EQ(logLines(os.log()),
            std::vector<std::string>{"server: listen tcp 127.0.0.1:8799: bind: Address already in use"});
  ASSERT_EQ(os.boxes.size(), 1u);
  EXPECT_EQ(os.boxes[0].text,
            "Kavelin could not start its local server:\nlisten tcp 127.0.0.1:8799: bind: Address already in use"
            "\n\nRestart the computer and try again.");
  // The error box uses a different first style value than the keep-open box.
  EXPECT_EQ(os.boxes[0].style, 16u | 0x40000u);
  // A failed start must leave no port file, so a later start does not ping a dead port.
  EXPECT_FALSE(os.readFile(kPortFile).has_value());
  // The app's data directory is still created even though the server failed.
  EXPECT_EQ(os.dirs.count("C:\\Users\\Ann\\AppData\\Local\\Kavelin"), 1u);
}

TEST(RunApp, SecondStartOpensAWindowOnTheRunningCopy) {
  // A real server with the app's own handler answers the ping, so it acts as an already running
  // copy.
  auto running = serve(newMux());
  ASSERT_TRUE(running.listener);
  for (bool haveBrowser : {true, false}) {
    test::FakePlatform os;
    windowsEnv(os);
    if (haveBrowser) os.files[kChrome] = "";
    // The trailing line break checks that readPort's trimming applies on this path too.
    os.files[kPortFile] = std::to_string(running.port) + "\r\n";
    Shell sh(os);
    FakeStart start;
    runApp(sh, start.fn(os));
    std::string address = "http://127.0.0.1:" + std::to_string(running.port) + "/";
    // No second server is started; the window points at the running copy's port instead.
    EXPECT_EQ(start.calls, 0);
    if (haveBrowser) {
      ASSERT_EQ(os.started.size(), 1u);
      EXPECT_EQ(os.started[0].args.at(0), "--app=" + address);
      EXPECT_TRUE(os.defaultBrowser.empty());
    } else {
      EXPECT_EQ(os.defaultBrowser, std::vector<std::string>{address});
    }
    EXPECT_TRUE(os.boxes.empty());
    // The second start neither watches the window nor waits: no checks and no boxes.
    EXPECT_EQ(std::count(os.events.begin(), os.events.end(), "check"), 0);
    // The running copy's port file is left exactly as it was.
    EXPECT_EQ(os.readFile(kPortFile), std::to_string(running.port) + "\r\n");
  }
  running.listener->close();

  // Another program on the port is not a running copy.
  auto other = serve([](Request&, ResponseWriter& w) { simple(w, 200, "ok"); });
  test::FakePlatform os;
  os.files[kPortFile] = std::to_string(other.port);
  Shell sh(os);
  FakeStart start;
  runApp(sh, start.fn(os, 8792));
  EXPECT_EQ(start.calls, 1);
  other.listener->close();
}
