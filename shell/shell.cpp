/*
 * Provides the shell's text helpers and the Shell members: message formatting, timestamped log
 * lines, path cleaning for path comparison, per-user folders, and a lazily opened log file. Every
 * folder getter builds on localAppData, so that one value moves the install, data, profile, port
 * and log locations together. Writing and closing the log share one mutex, and the crash report
 * runs once per process.
 */
#include "shell.hpp"

#include <cctype>
#include <cstdio>

namespace kavelin {

// Each %v or %s consumes the next value. A % at the end or before another letter is copied as is,
// extra values are ignored, and a missing value is marked in place. Example: "a %v %s %%" with
// {"1"} gives "a 1 %!s(MISSING) %".
std::string formatMessage(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char k = format[i + 1];
      if (k == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (k == 'v' || k == 's') {
        out += next < values.size() ? values[next] : "%!" + std::string(1, k) + "(MISSING)";
        ++next;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string logLine(const LocalTime& t, std::string_view message) {
  char stamp[32];
  // Fields are zero-padded to four and two digits, and snprintf keeps the text within the 32-byte
  // buffer.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string out = stamp;
  out += "  ";
  out += message;
  out += "\r\n";
  return out;
}

// Example with '/' and current folder /home: "a/../b/./c" becomes "/home/a/../b/./c", then root
// "/" with parts home and a, a popped by "..", then b and c, giving "/home/b/c".
std::string cleanPath(std::string_view path, char sep, std::string_view currentDir) {
  const bool win = sep == '\\';
  auto isSep = [win](char c) { return c == '/' || (win && c == '\\'); };
  auto driveAt = [](std::string_view s) {
    return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
  };

  std::string root;
  std::string_view rest = path;
  if (win && rest.size() >= 2 && isSep(rest[0]) && isSep(rest[1])) {
    // \\server\share\...: the share is part of the root.
    rest.remove_prefix(2);
    root = "\\\\";
    for (int part = 0; part < 2; ++part) {
      auto end = rest.find_first_of("\\/");
      root += rest.substr(0, end);
      root += '\\';
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  } else if (win && driveAt(rest)) {
    root = std::string(rest.substr(0, 2)) + "\\";
    rest.remove_prefix(2);
    // On another drive, or with no drive in currentDir, "C:name" is read from that drive's root.
    if (!rest.empty() && !isSep(rest[0])) {
      // "C:name" is relative to the current folder when that is on C:.
      if (driveAt(currentDir) && std::tolower(currentDir[0]) == std::tolower(root[0]))
        return cleanPath(std::string(currentDir) + sep + std::string(rest), sep, {});
    }
  } else if (!rest.empty() && isSep(rest[0])) {
    // "\name" on Windows lies on the current folder's drive.
    root = win && driveAt(currentDir) ? std::string(currentDir.substr(0, 2)) + "\\" : std::string(1, sep);
  } else {
    // A relative path is joined to currentDir, or to the separator when that is empty, and cleaned
    // again.
    std::string base = currentDir.empty() ? std::string(1, sep) : std::string(currentDir);
    return cleanPath(base + sep + std::string(rest), sep, {});
  }

  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !isSep(rest[end])) ++end;
    std::string_view part = rest.substr(0, end);
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    if (part.empty() || part == ".") continue;
    // A ".." at the root is dropped, so the result never climbs above its root.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Shell::localAppData() {
  std::string v = os.env("LOCALAPPDATA");
  return v.empty() ? os.defaultLocalAppData() : v;
}

std::string Shell::installDir() { return joinPath(os.separator(), localAppData(), {"Programs", "Kavelin"}); }
std::string Shell::installedExe() { return joinPath(os.separator(), installDir(), {os.executableName()}); }
std::string Shell::dataDir() { return joinPath(os.separator(), localAppData(), {"Kavelin"}); }
std::string Shell::profileDir() { return joinPath(os.separator(), dataDir(), {"browser"}); }
std::string Shell::portFile() { return joinPath(os.separator(), dataDir(), {"port.txt"}); }
std::string Shell::logFile() { return joinPath(os.separator(), dataDir(), {"kavelin.log"}); }

// Letters compare without case on every platform, even with '/' as separator. The cast to unsigned
// char keeps tolower defined for bytes above 127.
bool Shell::samePath(const std::string& a, const std::string& b) {
  std::string cwd = os.currentDir();
  std::string x = cleanPath(a, os.separator(), cwd);
  std::string y = cleanPath(b, os.separator(), cwd);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i]))) return false;
  }
  return true;
}

void Shell::writeLog(const std::string& message) {
  std::lock_guard lock(logMu_);
  // The file is opened on first use and again after closeLog, with the data folder made first.
  if (!log_) {
    os.makeDirs(dataDir());
    log_ = os.openAppend(logFile());
    if (!log_) return;  // dropped; the next line tries again
  }
  log_->append(logLine(os.now(), message));
}

void Shell::closeLog() {
  std::lock_guard lock(logMu_);
  log_.reset();
}

int Shell::msgBox(const std::string& text, unsigned style) { return os.messageBox(text, style | kBoxTopmost); }

void Shell::crash(const std::string& what) {
  // exchange lets only the first caller, on any thread, log and show the box; later calls return
  // at once.
  if (crashed_.exchange(true)) return;
  logf("crash: %v", what);
  msgBox("Kavelin stopped because of an error:\n" + what + "\n\nDetails are in " + logFile(), kBoxError);
}

}  // namespace kavelin
