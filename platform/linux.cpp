// The platform on Linux: XDG folders, zenity or kdialog for message boxes,
// posix_spawn for processes, /proc for the window check, xdg-open.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "linux.hpp"

// The process environment, passed whole to every spawned child.
extern char** environ;

namespace kavelin {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// Outcome of spawnProcess: a pid, or -1 together with error text.
struct Spawned {
  pid_t pid = -1;
  std::string error;
};

// One argv for execve, kept alive for the call.
struct Argv {
  // ptrs points into these strings, so items must not change after construction.
  std::vector<std::string> items;
  std::vector<char*> ptrs;
  // argv[0] is the program path itself, followed by args and the null terminator that exec needs.
  Argv(const std::string& program, const std::vector<std::string>& args) : items{program} {
    items.insert(items.end(), args.begin(), args.end());
    for (auto& s : items) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// Starts `path` with stdin from /dev/null and only the descriptors asked
// for: the server's sockets must never live on in a child.
Spawned spawnProcess(const std::string& path, const std::vector<std::string>& args, const std::string& workDir,
                     bool quiet, int outFd) {
  // File actions run in the child in order: stdin from /dev/null, then the output redirects, then
  // closing every descriptor from 3 up. The dup2s must come before the closefrom, since outFd
  // itself is closed by it.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    // Both stdout and stderr go to outFd, so a capture sees them mixed.
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  } else if (quiet) {
    // A quiet child gets /dev/null on fd 1, and fd 2 copied from it.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signals blocked and with SIGPIPE back at its default action.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here, but not for children
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  Argv argv(path, args);
  Spawned out;
  // posix_spawn returns an error number rather than setting errno, so rc itself feeds errnoText.
  int rc = posix_spawn(&out.pid, path.c_str(), &fa, &attr, argv.ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    out.pid = -1;
    out.error = "fork/exec " + path + ": " + errnoText(rc);
  }
  return out;
}

// Retries waitpid while it is interrupted. Returns the raw status, or -1 for any other failure.
int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Empty text for exit 0, "exit status N" for other exits, the signal's name for a kill, and "wait
// failed" for -1.
std::string statusError(int status) {
  if (status == -1) return "wait failed";
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "ended oddly";
}

class LinuxProcess final : public Process {
 public:
  explicit LinuxProcess(pid_t pid) : pid_(pid) {}
  ~LinuxProcess() override {
    // Nobody waits for it: reap it in the background so it leaves no zombie.
    if (!waited_) std::thread([pid = pid_] { waitFor(pid); }).detach();
  }
  // Waits once. waited_ lets the destructor know the child is already reaped.
  void wait() override {
    if (waited_) return;
    waitFor(pid_);
    waited_ = true;
  }

 private:
  pid_t pid_;
  bool waited_ = false;
};

class FdFile final : public AppendFile {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() override { ::close(fd_); }
  // Loops over short writes and retries EINTR. A write of 0 or any other error returns false, with
  // errno left for the caller's message.
  bool append(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

struct Captured {
  // started separates "could not run" from "ran and failed".
  bool started = false;
  int exitCode = -1;  // -1 when it did not exit normally
  std::string output, error;
};

class LinuxPlatform final : public Platform {
 public:
  // A client that hangs up must not end the server with SIGPIPE.
  LinuxPlatform() { std::signal(SIGPIPE, SIG_IGN); }

  std::vector<std::string> arguments(int argc, char** argv) override {
    std::vector<std::string> out;
    // Skips argv[0].
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
  }

  // The low four bits of style pick the buttons and the next four the icon. A dialog tool that is
  // missing or exits oddly falls through to the next choice.
  int messageBox(const std::string& text, unsigned style) override {
    unsigned buttons = style & 0x0F;
    unsigned icon = style & 0xF0;
    if (hasDisplay()) {
      if (auto a = zenityBox(text, buttons, icon)) return *a;
      if (auto a = kdialogBox(text, buttons, icon)) return *a;
    }
    if (isatty(0) && isatty(2)) return terminalBox(text, buttons);
    // Nobody can answer: the answer that changes nothing.
    return buttons == 0 ? kAnswerOk : buttons == 4 ? kAnswerNo : kAnswerCancel;
  }

  std::string env(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  }

  // Tries HOME first, then the password database, then "/".
  std::string homeDir() override {
    std::string h = env("HOME");
    if (!h.empty()) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
  }

  std::string defaultLocalAppData() override { return linuxDefaultLocalAppData(env("XDG_DATA_HOME"), homeDir()); }

  std::string executablePath() override {
    std::string buf(4096, '\0');
    // readlink adds no terminator, so the returned length sets the string size.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  std::string executableName() override { return "kavelin"; }

  std::string currentDir() override {
    std::string buf(4096, '\0');
    // getcwd writes a terminated string, and strlen trims the buffer to it. Failure gives "/".
    if (!getcwd(buf.data(), buf.size())) return "/";
    buf.resize(std::strlen(buf.c_str()));
    return buf;
  }

  char separator() override { return '/'; }
  bool isRoot() override { return geteuid() == 0; }

  LocalTime now() override {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0, hence the adjustments.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }

  void sleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  bool isFile(const std::string& path) override {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // Creates each prefix that ends at a slash, then the whole path. "/a/b" tries "/a" then "/a/b".
  // The search starts at index 1 so a leading '/' never yields an empty part.
  std::string makeDirs(const std::string& path) override {
    if (path.empty()) return "mkdir: empty path";
    std::size_t pos = 0;
    for (;;) {
      pos = path.find('/', pos + 1);
      std::string part = path.substr(0, pos);
      if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        return "mkdir " + part + ": " + errnoText(errno);
      }
      if (pos == std::string::npos) break;
    }
    struct stat st{};
    // EEXIST is also returned for an existing file, so the final path is checked to be a
    // directory.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "mkdir " + path + ": not a directory";
    return {};
  }

  std::optional<std::string> readFile(const std::string& path) override {
    std::ifstream in(path, std::ios::binary);
    // Returns the whole file as bytes, or nullopt when it cannot be opened or a read fails.
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
  }

  std::string writeFile(const std::string& path, std::string_view data) override {
    // Creates or truncates with mode 0644, subject to umask. O_CLOEXEC keeps the descriptor out of
    // children, and FdFile closes it on every return.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "open " + path + ": " + errnoText(errno);
    FdFile f(fd);
    if (!f.append(data)) return "write " + path + ": " + errnoText(errno);
    return {};
  }

  void removeFile(const std::string& path) override { ::unlink(path.c_str()); }

  std::unique_ptr<AppendFile> openAppend(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // Each append goes to the current end of the file. Returns nullptr when open fails.
    if (fd < 0) return nullptr;
    return std::make_unique<FdFile>(fd);
  }

  // A name containing '/' is checked as given. Otherwise each absolute PATH entry is tried in
  // order, and the first regular, executable file wins.
  std::string findOnPath(const std::string& name) override {
    auto runnable = [this](const std::string& p) { return isFile(p) && ::access(p.c_str(), X_OK) == 0; };
    if (name.find('/') != std::string::npos) return runnable(name) ? name : "";
    std::string path = env("PATH");
    std::size_t from = 0;
    for (;;) {
      auto colon = path.find(':', from);
      std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
      // Relative entries would search the current folder: skipped.
      if (!dir.empty() && dir.front() == '/') {
        std::string full = dir + "/" + name;
        if (runnable(full)) return full;
      }
      if (colon == std::string::npos) return {};
      from = colon + 1;
    }
  }

  StartResult start(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                    Window window) override {
    StartResult out;
    // The program is looked up through findOnPath before spawning. When it is not found, out.error
    // already holds the message.
    std::string path = resolve(program, out.error);
    if (path.empty()) return out;
    // A Hidden window sends the child's output to /dev/null.
    auto s = spawnProcess(path, args, workDir, window == Window::Hidden, -1);
    if (s.pid < 0) {
      out.error = s.error;
      return out;
    }
    out.process = std::make_unique<LinuxProcess>(s.pid);
    return out;
  }

  RunResult run(const std::string& program, const std::vector<std::string>& args) override {
    // Only the output and the status text reach the caller. The exit code stays inside Captured.
    auto c = capture(program, args);
    return {c.output, c.error};
  }

  // Without a display no browser window can open: the address then goes to
  // the terminal instead.
  std::vector<BrowserKind> browsers() override { return hasDisplay() ? linuxBrowsers() : std::vector<BrowserKind>{}; }

  ProcessCount countProfileProcesses(const std::string& profileDir) override {
    return scanProcesses("/proc", profileDir);
  }

  std::string openDefaultBrowser(const std::string& url) override {
    // With no display the address is printed to stderr, and the returned error text tells the
    // caller nothing opened.
    if (!hasDisplay()) {
      std::cerr << "Kavelin: open " << url << " in your web browser." << std::endl;
      return "no display";
    }
    return start("xdg-open", {url}, "", Window::Hidden).error;
  }

  void onFatalFault(std::function<void(const std::string&)> report) override;

 private:
  bool hasDisplay() { return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty(); }

  // Returns the found path, or an empty string with `error` set.
  std::string resolve(const std::string& program, std::string& error) {
    std::string path = findOnPath(program);
    if (path.empty()) error = "exec: \"" + program + "\": executable file not found in $PATH";
    return path;
  }

  Captured capture(const std::string& program, const std::vector<std::string>& args) {
    Captured c;
    std::string path = resolve(program, c.error);
    if (path.empty()) return c;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of other children. In this child the dup2 copies on fds 1
    // and 2 do not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      c.error = "pipe: " + errnoText(errno);
      return c;
    }
    auto s = spawnProcess(path, args, "", true, fds[1]);
    ::close(fds[1]);
    if (s.pid < 0) {
      ::close(fds[0]);
      c.error = s.error;
      return c;
    }
    c.started = true;
    char buf[4096];
    // Reads to EOF before waiting, so a child that fills the pipe is never stuck while the parent
    // waits on it.
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      c.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = waitFor(s.pid);
    // exitCode is set only for a normal exit. Kills and wait failures leave it at -1.
    if (status != -1 && WIFEXITED(status)) c.exitCode = WEXITSTATUS(status);
    c.error = statusError(status);
    return c;
  }

  // Exit 0 means Yes or OK, and exit 1 means No or Cancel. With three buttons the extra button's
  // label, "No", on stdout tells them apart. Any other exit gives nullopt so the next tool is
  // tried.
  std::optional<int> zenityBox(const std::string& text, unsigned buttons, unsigned icon) {
    std::vector<std::string> args;
    if (buttons == 0) {
      args = {icon == 0x10 ? "--error" : icon == 0x30 ? "--warning" : "--info"};
    } else {
      args = {"--question", "--ok-label=Yes"};
      if (buttons == 3) {
        // Closing the box must read as Cancel, so No is the extra button.
        args.insert(args.end(), {"--cancel-label=Cancel", "--extra-button=No"});
      } else {
        args.emplace_back("--cancel-label=No");
      }
    }
    args.insert(args.end(), {"--title=Kavelin", "--no-markup", "--text=" + text});
    auto c = capture("zenity", args);
    if (!c.started || (c.exitCode != 0 && c.exitCode != 1)) return std::nullopt;
    if (buttons == 0) return kAnswerOk;
    if (c.exitCode == 0) return kAnswerYes;
    if (buttons == 4) return kAnswerNo;
    return c.output.starts_with("No") ? kAnswerNo : kAnswerCancel;
  }

  std::optional<int> kdialogBox(const std::string& text, unsigned buttons, unsigned icon) {
    std::string kind = buttons == 3   ? "--yesnocancel"
                       : buttons == 4 ? "--yesno"
                       : icon == 0x10 ? "--error"
                       : icon == 0x30 ? "--sorry"
                                      : "--msgbox";
    auto c = capture("kdialog", {"--title", "Kavelin", kind, text});
    // Exit codes 0, 1 and 2 are read as Yes, No and Cancel. Anything else means the tool did not
    // run properly.
    if (!c.started || c.exitCode < 0 || c.exitCode > 2) return std::nullopt;
    if (buttons == 0) return kAnswerOk;
    if (c.exitCode == 0) return kAnswerYes;
    if (c.exitCode == 1) return kAnswerNo;
    return kAnswerCancel;
  }

  // Asks again until a valid letter arrives. End of input returns the answer that changes nothing.
  static int terminalBox(const std::string& text, unsigned buttons) {
    std::cerr << "\nKavelin: " << text << "\n";
    if (buttons == 0) {
      std::cerr << "[press Enter] " << std::flush;
      std::string line;
      std::getline(std::cin, line);
      return kAnswerOk;
    }
    for (;;) {
      std::cerr << (buttons == 3 ? "[y = Yes, n = No, c = Cancel] " : "[y = Yes, n = No] ") << std::flush;
      std::string line;
      if (!std::getline(std::cin, line)) return buttons == 3 ? kAnswerCancel : kAnswerNo;
      char c = line.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
      if (c == 'y') return kAnswerYes;
      if (c == 'n') return kAnswerNo;
      if (c == 'c' && buttons == 3) return kAnswerCancel;
    }
  }
};

// Points at onFatalFault's static `keep` while a reporter is installed, and is read by the signal
// handler.
std::function<void(const std::string&)>* g_faultReport = nullptr;

void onFatalSignal(int sig) {
  if (g_faultReport && *g_faultReport) (*g_faultReport)("fatal signal " + std::to_string(sig) + " (" + strsignal(sig) + ")");
  // The handler was reset on entry: die of the signal as we would have.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// An empty report removes the pointer and restores default handling for the five fatal signals.
void LinuxPlatform::onFatalFault(std::function<void(const std::string&)> report) {
  static std::function<void(const std::string&)> keep;
  if (!report) {
    g_faultReport = nullptr;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(sig, SIG_DFL);
    return;
  }
  // Held in a static so the pointer stays valid after this call returns.
  keep = std::move(report);
  g_faultReport = &keep;
  // Its own stack, so a stack overflow can still be reported.
  static std::vector<char> altStack(1 << 16);
  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = onFatalSignal;
  // SA_RESETHAND restores the default action on entry, so the raise in the handler ends the
  // process. SA_ONSTACK runs the handler on the alternate stack.
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
}

bool isBrowserName(std::string_view name) {
  // Matched against both comm and the base name of argv[0].
  return name == "chrome" || name == "chromium" || name == "chromium-browser" || name == "msedge";
}

}  // namespace

// Only all-digit entries under procRoot are processes. An empty or unreadable cmdline is skipped,
// and reading errors on single entries are ignored.
ProcessCount scanProcesses(const std::string& procRoot, const std::string& needle) {
  ProcessCount out;
  DIR* dir = opendir(procRoot.c_str());
  if (!dir) {
    out.error = "open " + procRoot + ": " + errnoText(errno);
    return out;
  }
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string base = procRoot + "/" + std::string(name);
    std::ifstream cmdFile(base + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(cmdFile)), std::istreambuf_iterator<char>());
    if (cmd.empty()) continue;
    std::ifstream commFile(base + "/comm");
    std::string comm;
    std::getline(commFile, comm);
    // Chrome's helpers rewrite their command line into one spaced string.
    std::string argv0 = cmd.substr(0, cmd.find_first_of(std::string_view(" \0", 2)));
    // With no slash, rfind gives npos, and npos + 1 wraps to 0, keeping the whole name.
    std::string exe = argv0.substr(argv0.rfind('/') + 1);
    if (!isBrowserName(comm) && !isBrowserName(exe)) continue;
    // NULs become spaces so the search sees one spaced string, the same form the rewritten helpers
    // show.
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(needle) != std::string::npos) ++out.count;
  }
  closedir(dir);
  return out;
}

// One LinuxPlatform per process, built on first call. That is also when SIGPIPE becomes ignored.
Platform& systemPlatform() {
  static LinuxPlatform p;
  return p;
}

}  // namespace kavelin
