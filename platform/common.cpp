// Helpers that every platform shares; pure where they can be, so the tests
// check them on any OS.
#include <cctype>
#include <cstdint>

#include "platform.hpp"
#include "platform/text.hpp"

namespace kavelin {

namespace {

// Next code point of UTF-8 text; malformed bytes give U+FFFD one at a time.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A
  // continuation byte or 0xF8 and above gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // An invalid lead, or a sequence cut off by the end of the text, advances one byte only.
  // Decoding then resumes at the very next byte.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits. For length 3, 0x7F >> 3 is 0x0F, which keeps the low four.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // A byte that is not a continuation also skips just the lead, so that byte is decoded afresh
    // on the next call.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point each length may encode. Anything below is an overlong form: C0 80 decodes
  // to 0 and is rejected.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, values past U+10FFFF and UTF-16 surrogate values all become U+FFFD.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

}  // namespace

// Adds `sep` before a part only when base is non-empty and does not already end in sep or '/'.
// ('\\', "C:\Win", {"a","b"}) gives "C:\Win\a\b", and an empty base gets no leading separator.
std::string joinPath(char sep, std::string base, const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    if (!base.empty() && base.back() != sep && base.back() != '/') base += sep;
    base += p;
  }
  return base;
}

// Produces UTF-16 code units as little-endian byte pairs, low byte first. Malformed input turns
// into U+FFFD.
std::string utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  auto unit = [&out](std::uint16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = nextCodePoint(utf8, i);
    // Code points beyond U+FFFF become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, which
    // gives D83D then DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four output characters per started group of three input bytes, padding included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One leftover byte gives two digits and "==", two give three digits and "=". "M" gives "TQ==".
  if (std::size_t rest = bytes.size() - i) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += rest == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Copies each UTF-8 sequence byte for byte, malformed ones as single bytes. Any character that
// would end the quoted string is written twice.
std::string psQuote(std::string_view text) {
  // PowerShell also ends a single-quoted string at the typographic single
  // quotes U+2018..U+201B, so those are doubled as well.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t from = i;
    char32_t cp = nextCodePoint(text, i);
    std::string_view ch = text.substr(from, i - from);
    out += ch;
    if (cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B)) out += ch;
  }
  out += "'";
  return out;
}

// Prefers the full path under SystemRoot. If that is not a file it searches PATH, and finally
// leaves the bare name for os.run to resolve.
RunResult powershell(Platform& os, const std::string& script) {
  std::string program = "powershell.exe";
  std::string root = os.env("SystemRoot");
  if (!root.empty()) {
    std::string full = joinPath(os.separator(), root, {"System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
    if (os.isFile(full)) program = full;
  }
  if (program == "powershell.exe") {
    std::string found = os.findOnPath(program);
    if (!found.empty()) program = found;
  }
  // -EncodedCommand takes base64 of UTF-16LE text, hence utf16le then base64. The script then
  // needs no quoting on the command line.
  return os.run(program, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                          base64(utf16le(script))});
}

// The script prints how many chrome.exe or msedge.exe processes have the profile folder anywhere
// in their command line, compared without regard to case.
std::string processCheckScript(const std::string& profileDir) {
  return "$ErrorActionPreference = 'Stop'\n"
         "$p = " +
         psQuote(profileDir) +
         "\n"
         "$n = 0\n"
         "Get-CimInstance -ClassName Win32_Process -Filter \"Name = 'chrome.exe' OR Name = 'msedge.exe'\" | "
         "ForEach-Object {\n"
         "  $c = $_.CommandLine\n"
         "  if ($c -and $c.IndexOf($p, [System.StringComparison]::OrdinalIgnoreCase) -ge 0) { $n++ }\n"
         "}\n"
         "Write-Output $n\n";
}

// Accepts only decimal digits after trimming. Empty text, any other character, or more than nine
// digits give 0; nine digits always fit in an int.
int parseCount(std::string_view output) {
  auto t = trimSpace(output);
  if (t.empty() || t.size() > 9) return 0;
  int n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Returns the text after "REG_SZ" on the first line that has it, trimmed and stripped of
// surrounding quotes. With no such line it returns empty.
std::string parseRegQuery(std::string_view output) {
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    auto at = line.find("REG_SZ");
    if (at == std::string_view::npos) continue;
    // 6 is the length of "REG_SZ".
    auto v = trimSpace(line.substr(at + 6));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

// /ve asks reg for the key's default value. A failed run gives an empty string.
std::string regQueryDefault(Platform& os, const std::string& key) {
  auto r = os.run("reg", {"query", key, "/ve"});
  if (!r.error.empty()) return {};
  return parseRegQuery(r.output);
}

// On a script error, count keeps its default and the error is passed on. The raw output is kept in
// both cases.
ProcessCount windowsProcessCheck(Platform& os, const std::string& profileDir) {
  auto r = powershell(os, processCheckScript(profileDir));
  ProcessCount out;
  out.output = r.output;
  if (!r.error.empty()) {
    out.error = r.error;
    return out;
  }
  out.count = parseCount(r.output);
  return out;
}

// Joins arguments into one command line using the usual Windows parsing rules for quotes and
// backslashes.
std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    // Arguments with no whitespace or quote go as they are. Empty arguments become "".
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += a;
      continue;
    }
    line += '"';
    std::size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // Backslashes count only in front of a quote: double them there.
      line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      line += c;
    }
    // Trailing backslashes are doubled so the closing quote stays a quote: "my dir\" becomes "my
    // dir\\" inside quotes.
    line.append(slashes * 2, '\\');
    line += '"';
  }
  return line;
}

// Each browser lists folders under environment-variable roots, then App Paths registry keys.
std::vector<BrowserKind> windowsBrowsers() {
  using K = BrowserSource::Kind;
  const std::vector<std::string> chrome = {"Google", "Chrome", "Application", "chrome.exe"};
  const std::vector<std::string> edge = {"Microsoft", "Edge", "Application", "msedge.exe"};
  const std::string appPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  return {
      {"Google Chrome",
       {{K::Env, "PROGRAMFILES", chrome},
        {K::Env, "PROGRAMFILES(X86)", chrome},
        {K::Env, "LOCALAPPDATA", chrome},
        {K::Registry, "HKCU\\" + appPaths + "chrome.exe", {}},
        {K::Registry, "HKLM\\" + appPaths + "chrome.exe", {}}}},
      {"Microsoft Edge",
       {{K::Env, "PROGRAMFILES(X86)", edge},
        {K::Env, "PROGRAMFILES", edge},
        {K::Env, "LOCALAPPDATA", edge},
        {K::Registry, "HKLM\\" + appPaths + "msedge.exe", {}}}},
  };
}

std::vector<BrowserKind> linuxBrowsers() {
  using K = BrowserSource::Kind;
  // Install folders off the search path only; the packages' own launchers
  // on the path come first because they set the distribution's flags.
  return {
      {"Google Chrome",
       {{K::Search, "google-chrome", {}},
        {K::Search, "google-chrome-stable", {}},
        {K::Fixed, "/opt/google/chrome/chrome", {}}}},
      {"Chromium",
       {{K::Search, "chromium", {}}, {K::Search, "chromium-browser", {}}, {K::Fixed, "/snap/bin/chromium", {}}}},
      {"Microsoft Edge",
       {{K::Search, "microsoft-edge", {}},
        {K::Search, "microsoft-edge-stable", {}},
        {K::Fixed, "/opt/microsoft/msedge/msedge", {}}}},
  };
}

// Returns XDG_DATA_HOME only when it is absolute, otherwise home/.local/share.
std::string linuxDefaultLocalAppData(const std::string& xdgDataHome, const std::string& home) {
  // The XDG rules ignore a relative value.
  if (!xdgDataHome.empty() && xdgDataHome.front() == '/') return xdgDataHome;
  return joinPath('/', home, {".local", "share"});
}

}  // namespace kavelin
