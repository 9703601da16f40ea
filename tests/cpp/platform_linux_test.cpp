// The Linux platform against the real system: processes, the /proc scan and
// message boxes through a stand-in zenity.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/linux.hpp"
#include "server/server.hpp"

namespace fs = std::filesystem;
using namespace kavelin;

namespace {

// A unique folder under the system temp folder, removed with everything in it on destruction;
// removal errors are ignored.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kavelin-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  // Makes any missing parent folders; exec gives the owner read, write and execute only.
  void write(const std::string& rel, const std::string& text, bool exec = false) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
    if (exec) fs::permissions(path_ / rel, fs::perms::owner_all);
  }
  // A missing file reads as an empty string.
  [[nodiscard]] std::string read(const std::string& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path path_;
};

// Sets variables for one test and puts the old values back.
class EnvGuard {
 public:
  // Each name gets the value it had before its first set, or is unset if it had none.
  ~EnvGuard() {
    for (const auto& [k, v] : old_) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }
  void set(const std::string& k, const std::optional<std::string>& v) {
    // Only the first set of a name saves the original, so repeated sets still restore it.
    if (!old_.count(k)) {
      const char* o = std::getenv(k.c_str());
      old_[k] = o ? std::optional<std::string>(o) : std::nullopt;
    }
    v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> old_;
};

}  // namespace

// Entries 10, 11 and 15 carry the profile in --user-data-dir, NUL-separated or space-joined; 15
// counts despite its comm name. 12 uses another profile, 13 only echoes the path in a shell
// argument, 14 has an empty command line, and self is not counted, so the total is 3.
TEST(LinuxProcesses, ScanCountsBrowsersWithTheProfile) {
  TempDir proc;
  const std::string profile = "/home/ann/.local/share/Kavelin/browser";
  auto add = [&](const std::string& pid, const std::string& comm, const std::string& cmdline) {
    proc.write(pid + "/comm", comm + "\n");
    proc.write(pid + "/cmdline", cmdline);
  };
  using namespace std::string_literals;
  add("10", "chromium", "/usr/lib/chromium/chromium\0--app=http://127.0.0.1:8765/\0--user-data-dir="s + profile + "\0"s);
  add("11", "chrome", "/opt/google/chrome/chrome --type=renderer --user-data-dir="s + profile);  // rewritten title
  add("12", "msedge", "/opt/microsoft/msedge/msedge\0--user-data-dir=/home/ann/other\0"s);
  add("13", "bash", "bash\0-c\0echo "s + profile + "\0"s);
  add("14", "kworker/0:1", "");
  add("15", "MainThread", "/usr/bin/chromium-browser\0--user-data-dir="s + profile + "\0"s);
  proc.write("self/comm", "chromium\n");
  proc.write("self/cmdline", "chromium\0--user-data-dir="s + profile + "\0"s);
  auto r = scanProcesses(proc.path().string(), profile);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(scanProcesses(proc.path().string(), "/nowhere").count, 0);

  // A /proc root that does not exist gives an error and a count of 0.
  auto missing = scanProcesses((proc.path() / "none").string(), profile);
  EXPECT_NE(missing.error, "");
  EXPECT_EQ(missing.count, 0);
}

TEST(LinuxProcesses, RunCollectsOutputAndStatus) {
  auto& os = systemPlatform();
  // Standard output and standard error arrive together in output; a nonzero exit becomes "exit
  // status N".
  auto r = os.run("sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.error, "exit status 3");
  r = os.run("sh", {"-c", "printf 'a b'"});
  EXPECT_EQ(r.output, "a b");
  EXPECT_EQ(r.error, "");
  r = os.run("kavelin-no-such-program", {});
  EXPECT_EQ(r.error, "exec: \"kavelin-no-such-program\": executable file not found in $PATH");
}

// PATH holds a relative entry and an empty one; both are skipped, so rel/tool is not found even
// from this folder, and a non-executable file is never returned.
TEST(LinuxProcesses, SearchPathSkipsRelativeFolders) {
  TempDir dir;
  dir.write("rel/tool", "#!/bin/sh\n", true);
  dir.write("abs/tool", "#!/bin/sh\n", true);
  dir.write("abs/plain", "not runnable");
  EnvGuard env;
  auto cwd = fs::current_path();
  // The working folder moves so that "rel" would resolve if it were searched; it is put back at
  // the end.
  fs::current_path(dir.path());
  env.set("PATH", "rel::" + (dir.path() / "abs").string());
  auto& os = systemPlatform();
  EXPECT_EQ(os.findOnPath("tool"), (dir.path() / "abs" / "tool").string());
  EXPECT_EQ(os.findOnPath("plain"), "");
  EXPECT_EQ(os.findOnPath("missing"), "");
  fs::current_path(cwd);
}

TEST(LinuxProcesses, ChildrenGetNoSocketsAndTheirFolder) {
  // A listener is open while helpers start: none may inherit it, or the
  // port would outlive the app.
  auto server = startServerOn(kFirstPort, kLastPort, newMux());
  ASSERT_TRUE(server.listener) << server.error;
  auto& os = systemPlatform();

  auto fds = [](const std::string& listing) {
    std::vector<std::string> out;
    std::istringstream in(listing);
    for (std::string s; in >> s;) out.push_back(s);
    return out;
  };
  // ls opens one folder of its own (3).
  auto r = os.run("sh", {"-c", "ls /proc/self/fd"});
  EXPECT_EQ(fds(r.output), (std::vector<std::string>{"0", "1", "2", "3"}));

  TempDir dir;
  for (auto window : {Window::Visible, Window::Hidden}) {
    // Both window modes must start the child in the given folder (checked by pwd) with no
    // inherited descriptors.
    auto s = os.start("sh", {"-c", "pwd > out.txt; ls /proc/self/fd >> out.txt"}, dir.path().string(), window);
    ASSERT_TRUE(s.process) << s.error;
    s.process->wait();
    auto lines = fds(dir.read("out.txt"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], dir.path().string());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), (std::vector<std::string>{"0", "1", "2", "3"}));
  }
  EXPECT_NE(os.start("kavelin-no-such-program", {}, "", Window::Hidden).error, "");
  server.listener->close();
}

TEST(LinuxFiles, FoldersFilesAndAppend) {
  TempDir dir;
  auto& os = systemPlatform();
  std::string data = (dir.path() / "a" / "b" / "Kavelin").string();
  EXPECT_EQ(os.makeDirs(data), "");
  // A second call on an existing folder still succeeds.
  EXPECT_EQ(os.makeDirs(data), "");
  struct stat st{};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  std::string port = data + "/port.txt";
  EXPECT_EQ(os.writeFile(port, "8765"), "");
  EXPECT_EQ(os.readFile(port), "8765");
  EXPECT_TRUE(os.isFile(port));
  EXPECT_FALSE(os.isFile(data));
  ASSERT_EQ(stat(port.c_str(), &st), 0);
  // Group and other write bits are masked on both sides, so 0644, 0664 and 0666 all pass,
  // depending on the umask.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  os.removeFile(port);
  // After removal, readFile returns an empty optional.
  EXPECT_FALSE(os.readFile(port).has_value());

  auto log = os.openAppend(data + "/kavelin.log");
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->append("one\r\n"));
  // A second handle adds after the first one's data rather than truncating the file.
  auto again = os.openAppend(data + "/kavelin.log");
  EXPECT_TRUE(again->append("two\r\n"));
  EXPECT_EQ(os.readFile(data + "/kavelin.log"), "one\r\ntwo\r\n");

  os.writeFile(data + "/file", "x");
  // A folder cannot be made under a regular file, and openAppend does not create a missing parent
  // folder.
  EXPECT_NE(os.makeDirs(data + "/file/sub"), "");
  EXPECT_FALSE(os.openAppend(data + "/missing/kavelin.log"));
}

TEST(LinuxMessageBox, ZenityAnswersMapToButtons) {
  TempDir dir;
  // A stand-in zenity: records its arguments, prints and exits as told.
  dir.write("bin/zenity",
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/../args\"\n"
            "cat \"$(dirname \"$0\")/../print\"\n"
            "exit $(cat \"$(dirname \"$0\")/../code\")\n",
            true);
  EnvGuard env;
  // The script's folder comes first in PATH; DISPLAY makes a display appear present.
  env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  env.set("DISPLAY", ":77");
  auto& os = systemPlatform();

  // style goes to messageBox; code and print set how the script ends; answer is expected; an empty
  // args means the arguments are not checked.
  struct Case {
    unsigned style;
    int code;
    std::string print;
    int answer;
    std::vector<std::string> args;
  };
  const std::vector<std::string> question = {"--question", "--ok-label=Yes"};
  // With the same style, exit 0 picks the OK label, exit 1 with "No" printed picks the extra
  // button, and exit 1 with no output means Cancel.
  const std::vector<Case> cases = {
      {35 | 0x40000, 0, "", kAnswerYes, {"--question", "--ok-label=Yes", "--cancel-label=Cancel", "--extra-button=No"}},
      {35 | 0x40000, 1, "No\n", kAnswerNo, {}},
      {35 | 0x40000, 1, "", kAnswerCancel, {}},  // Cancel, or the box closed
      {36, 0, "", kAnswerYes, {"--question", "--ok-label=Yes", "--cancel-label=No"}},
      {36, 1, "", kAnswerNo, {}},
      {16 | 0x40000, 0, "", kAnswerOk, {"--error"}},
      {48, 1, "", kAnswerOk, {"--warning"}},
      {64 | 0x40000, 0, "", kAnswerOk, {"--info"}},
  };
  const std::string text = "Keep this <b>open</b> & \"safe\"\n\nsecond line";
  for (const auto& c : cases) {
    dir.write("code", std::to_string(c.code));
    dir.write("print", c.print);
    EXPECT_EQ(os.messageBox(text, c.style), c.answer) << c.style << " " << c.code;
    std::vector<std::string> got;
    std::istringstream in(dir.read("args"));
    for (std::string l; std::getline(in, l);) got.push_back(l);
    auto want = c.args;
    if (want.empty()) continue;
    // The text is one argument, but its newlines split it into three lines when args is read back;
    // the markup characters pass through unchanged next to --no-markup.
    want.insert(want.end(), {"--title=Kavelin", "--no-markup", "--text=Keep this <b>open</b> & \"safe\"", "",
                             "second line"});
    EXPECT_EQ(got, want) << c.style;
  }
}

// With neither display variable set, no browsers are listed and the address is printed to standard
// error instead.
TEST(LinuxDisplay, WithoutOneTheAddressGoesToTheTerminal) {
  EnvGuard env;
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  auto& os = systemPlatform();
  EXPECT_TRUE(os.browsers().empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(os.openDefaultBrowser("http://127.0.0.1:8765/"), "no display");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kavelin: open http://127.0.0.1:8765/ in your web browser.\n");

  TempDir dir;
  // The fake xdg-open writes its first argument to the opened file.
  dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/../opened\"\n", true);
  env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  env.set("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(os.browsers().size(), 3u);
  EXPECT_EQ(os.openDefaultBrowser("http://127.0.0.1:8766/"), "");
  // The opener may finish after the call returns, so this polls for up to 100 × 20 ms = 2 s.
  for (int i = 0; i < 100 && dir.read("opened").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(dir.read("opened"), "http://127.0.0.1:8766/");
}

TEST(LinuxMessageBox, NobodyToAskGivesTheSafeAnswer) {
  // Skipped when standard input and standard error are both terminals, since the prompt would then
  // go there.
  if (isatty(0) && isatty(2)) GTEST_SKIP() << "a terminal would be asked";
  EnvGuard env;
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  auto& os = systemPlatform();
  EXPECT_EQ(os.messageBox("Install?", 35 | 0x40000), kAnswerCancel);
  EXPECT_EQ(os.messageBox("Sure?", 36), kAnswerNo);
  EXPECT_EQ(os.messageBox("Broken", 16), kAnswerOk);

  // A display whose dialog tools fail counts as no display.
  TempDir dir;
  // A dialog script that always fails is treated like having no display, which gives the same
  // answer as no display at all.
  dir.write("bin/zenity", "#!/bin/sh\nexit 255\n", true);
  env.set("PATH", (dir.path() / "bin").string());
  env.set("DISPLAY", ":77");
  EXPECT_EQ(os.messageBox("Install?", 35), kAnswerCancel);
}
