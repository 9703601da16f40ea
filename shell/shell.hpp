// The desktop shell's shared pieces: folders and files, the log and the
// message box. Everything goes through the platform, never the OS itself.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/platform.hpp"

namespace kavelin {

// "%v" and "%s" replaced by the values in order; "%%" is one "%".
std::string formatMessage(std::string_view format, const std::vector<std::string>& values);
// One log line: local time, two spaces, the message, CR LF.
std::string logLine(const LocalTime& t, std::string_view message);
// Absolute and without ".", ".." or repeated separators; with '\\' as
// separator, "/" counts as one too and a drive letter may lead.
std::string cleanPath(std::string_view path, char sep, std::string_view currentDir);

class Shell {
 public:
  explicit Shell(Platform& os) : os(os) {}
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  Platform& os;

  std::string localAppData();
  std::string installDir();
  std::string installedExe();
  std::string dataDir();
  std::string profileDir();
  std::string portFile();
  std::string logFile();

  // Both paths cleaned and made absolute, compared without letter case.
  bool samePath(const std::string& a, const std::string& b);

  template <class... Values>
  void logf(std::string_view format, const Values&... values) {
    writeLog(formatMessage(format, {text(values)...}));
  }
  void writeLog(const std::string& message);
  // The uninstaller closes the log so the data folder can go.
  void closeLog();

  // The number of the button pressed; the box stays on top of the browser.
  int msgBox(const std::string& text, unsigned style);

  // Logs the fault and shows the crash message, once per process.
  void crash(const std::string& what);

 private:
  template <class T>
  static std::string text(const T& v) {
    if constexpr (std::is_arithmetic_v<T>) {
      return std::to_string(v);
    } else {
      return std::string(v);
    }
  }

  std::mutex logMu_;
  std::unique_ptr<AppendFile> log_;
  std::atomic<bool> crashed_{false};
};

}  // namespace kavelin
