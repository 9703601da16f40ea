// What the desktop shell needs from the operating system. One implementation
// per OS (linux.cpp, windows.cpp); the shell only talks to this interface, so
// its logic runs over a fake in the tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavelin {

// Message-box styles and answers, with the values MessageBoxW uses.
inline constexpr unsigned kBoxError = 16;     // error icon, OK
inline constexpr unsigned kBoxWarning = 48;   // warning icon, OK
inline constexpr unsigned kBoxInfo = 64;      // information icon, OK
inline constexpr unsigned kBoxYesNo = 36;     // question icon, Yes and No
inline constexpr unsigned kBoxYesNoCancel = 35;
inline constexpr unsigned kBoxTopmost = 0x40000;
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerCancel = 2;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// A started process.
class Process {
 public:
  virtual ~Process() = default;
  // Blocks until the process has ended.
  virtual void wait() = 0;
};

// A file opened for appending.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Appends the bytes in one write; false when that failed.
  virtual bool append(std::string_view bytes) = 0;
};

struct RunResult {
  std::string output;  // standard output and standard error together
  std::string error;   // empty when the program ran and exited with status 0
};

struct StartResult {
  std::unique_ptr<Process> process;  // null on failure
  std::string error;
};

enum class Window { Visible, Hidden };

// Where one browser may be found; see findBrowser.
struct BrowserSource {
  enum class Kind {
    Env,       // environment variable `name` joined with `parts`, skipped when empty
    Registry,  // default value of registry key `name`, skipped when empty
    Search,    // program `name` looked up on the search path
    Fixed,     // the path `name` as it is
  };
  Kind kind;
  std::string name;
  std::vector<std::string> parts;
};
struct BrowserKind {
  std::string name;  // "Google Chrome", "Microsoft Edge", ...
  std::vector<BrowserSource> sources;
};

// How many browser processes run with the app's profile.
struct ProcessCount {
  int count = 0;
  std::string error;   // non-empty when the check itself failed
  std::string output;  // what the checking tool printed, for the log
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The command-line arguments after the program name, as UTF-8.
  virtual std::vector<std::string> arguments(int argc, char** argv) = 0;
  // Shows a message box with the caption "Kavelin" and returns the answer
  // (kAnswer*); `style` is a MessageBoxW style.
  virtual int messageBox(const std::string& text, unsigned style) = 0;

  virtual std::string env(const std::string& name) = 0;
  virtual std::string homeDir() = 0;
  // LocalAppData when the LOCALAPPDATA variable is empty.
  virtual std::string defaultLocalAppData() = 0;
  virtual std::string executablePath() = 0;
  // The installed executable's file name.
  virtual std::string executableName() = 0;
  virtual std::string currentDir() = 0;
  // '\\' where "\\" and "/" both separate and paths start with a drive.
  virtual char separator() = 0;
  virtual bool isRoot() = 0;
  virtual LocalTime now() = 0;
  virtual void sleepMs(int ms) = 0;

  virtual bool isFile(const std::string& path) = 0;
  // Creates the folder and its parents (0755); returns the error text.
  virtual std::string makeDirs(const std::string& path) = 0;
  virtual std::optional<std::string> readFile(const std::string& path) = 0;
  // Creates or replaces the file (0644); returns the error text.
  virtual std::string writeFile(const std::string& path, std::string_view data) = 0;
  virtual void removeFile(const std::string& path) = 0;
  // Opens for appending, creating it when missing (write-only, 0644).
  virtual std::unique_ptr<AppendFile> openAppend(const std::string& path) = 0;

  // Program found on the search path, or "".
  virtual std::string findOnPath(const std::string& name) = 0;
  // Starts a program without waiting; Hidden gets no window and no console.
  virtual StartResult start(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir, Window window) = 0;
  // Runs a program hidden, waits for it and collects its output.
  virtual RunResult run(const std::string& program, const std::vector<std::string>& args) = 0;

  // Where browsers are looked for, in order.
  virtual std::vector<BrowserKind> browsers() = 0;
  // Browser processes whose command line holds `profileDir`.
  virtual ProcessCount countProfileProcesses(const std::string& profileDir) = 0;
  // Hands the address to the user's default browser without waiting.
  virtual std::string openDefaultBrowser(const std::string& url) = 0;

  // Calls `report` with a text when the process dies of a fatal fault;
  // best effort, the process ends afterwards.
  virtual void onFatalFault(std::function<void(const std::string&)> report) = 0;
};

// The platform this program was built for.
Platform& systemPlatform();

// --- OS-independent helpers (platform/common.cpp) -----------------------

// `base` and `parts` joined with `sep`, without doubling a separator.
std::string joinPath(char sep, std::string base, const std::vector<std::string>& parts);

// Script text as UTF-16 little-endian bytes (surrogate pairs above U+FFFF).
std::string utf16le(std::string_view utf8);
std::string base64(std::string_view bytes);
// A PowerShell single-quoted string: every "'" doubled, the whole in "'".
std::string psQuote(std::string_view text);
// Runs a PowerShell script hidden through -EncodedCommand.
RunResult powershell(Platform& os, const std::string& script);
// The script that prints how many chrome.exe or msedge.exe processes have the
// profile folder on their command line.
std::string processCheckScript(const std::string& profileDir);
// The trimmed output as a whole number, or 0 when it is none.
int parseCount(std::string_view output);
// The default value from the output of "reg query KEY /ve", or "".
std::string parseRegQuery(std::string_view output);
std::string regQueryDefault(Platform& os, const std::string& key);
// The Windows process check through PowerShell and Win32_Process.
ProcessCount windowsProcessCheck(Platform& os, const std::string& profileDir);
// Windows: one command line from arguments, quoted the way programs split it.
std::string windowsCommandLine(const std::vector<std::string>& args);

std::vector<BrowserKind> windowsBrowsers();
std::vector<BrowserKind> linuxBrowsers();

// LocalAppData without LOCALAPPDATA: $XDG_DATA_HOME when absolute, else
// ~/.local/share.
std::string linuxDefaultLocalAppData(const std::string& xdgDataHome, const std::string& home);

}  // namespace kavelin
