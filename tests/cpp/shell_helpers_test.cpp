// The shell's pure helpers: encodings, PowerShell and reg text, command
// lines, log lines and path comparison.
#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

using namespace kavelin;

TEST(Encoding, Utf16LeThenBase64) {
  struct Case {
    std::string in, utf16hex, b64;
  };
  // Turns each byte into two lowercase hex digits, high half first, so UTF-16 code units can be
  // compared byte by byte.
  auto hex = [](const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
      out += d[c >> 4];
      out += d[c & 15];
    }
    return out;
  };
  // Each UTF-16 unit is written low byte first, so "A" becomes 41 00; the base64 text is of those
  // bytes, padded with '=' to a multiple of four.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"A", "4100", "QQA="},
      {"ab", "61006200", "YQBiAA=="},
      {"é", "e900", "6QA="},
      {"€", "ac20", "rCA="},
      // Outside the basic plane: a surrogate pair, low unit first in each.
      {"\xF0\x9F\x98\x80", "3dd800de", "PdgA3g=="},
      {"x\xF0\x9F\x98\x80y", "78003dd800de7900", "eAA92ADeeQA="},
      // Broken UTF-8 becomes U+FFFD instead of leaking raw bytes.
      {"\xC3", "fdff", "/f8="},
  };
  for (const auto& c : cases) {
    std::string u = utf16le(c.in);
    EXPECT_EQ(hex(u), c.utf16hex) << c.in;
    EXPECT_EQ(base64(u), c.b64) << c.in;
  }
  // Three bytes make four characters with no padding; two bytes make three characters and one '='.
  EXPECT_EQ(base64("Man"), "TWFu");
  EXPECT_EQ(base64("Ma"), "TWE=");
  EXPECT_EQ(base64("\xFF\xFE\xFD"), "//79");
}

TEST(PowerShell, ProfilePathIsQuotedSafely) {
  EXPECT_EQ(psQuote("C:\\Users\\Ann\\x"), "'C:\\Users\\Ann\\x'");
  // Inside single quotes a quote is written twice, so O'Brien keeps its apostrophe.
  EXPECT_EQ(psQuote("C:\\Users\\O'Brien\\x"), "'C:\\Users\\O''Brien\\x'");
  EXPECT_EQ(psQuote("''"), "''''''");
  // PowerShell closes single-quoted strings at typographic quotes too.
  EXPECT_EQ(psQuote("O\xE2\x80\x99" "Brien"), "'O\xE2\x80\x99\xE2\x80\x99" "Brien'");
  EXPECT_EQ(psQuote("a\xE2\x80\x98" "b"), "'a\xE2\x80\x98\xE2\x80\x98" "b'");
  // Dollar signs and backticks pass through unchanged, since single-quoted text is not expanded.
  EXPECT_EQ(psQuote("$env:x `n"), "'$env:x `n'");

  // The profile path must appear in the script already quoted, so an apostrophe in a user name
  // cannot break the script.
  std::string script = processCheckScript("C:\\Users\\O'Brien\\AppData\\Local\\Kavelin\\browser");
  EXPECT_NE(script.find("$p = 'C:\\Users\\O''Brien\\AppData\\Local\\Kavelin\\browser'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("Win32_Process"), std::string::npos);
  EXPECT_NE(script.find("Name = 'chrome.exe' OR Name = 'msedge.exe'"), std::string::npos);
  EXPECT_NE(script.find("OrdinalIgnoreCase"), std::string::npos);
}

TEST(PowerShell, RunsHiddenWithEncodedCommand) {
  test::FakePlatform os;
  os.envs["SystemRoot"] = "C:\\Windows";
  std::string full = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  std::string program;
  std::vector<std::string> args;
  os.onRun = [&](const std::string& p, const std::vector<std::string>& a) {
    program = p;
    args = a;
    // Stands for whatever the PowerShell run printed; the test only checks how the program was
    // chosen and called.
    return RunResult{"3\r\n", ""};
  };
  // The path under SystemRoot is used only when that file exists.
  os.files[full] = "";
  auto r = powershell(os, "Write-Output 'é'");
  EXPECT_EQ(r.output, "3\r\n");
  EXPECT_EQ(program, full);
  // Five fixed switches, then the script as base64 of its UTF-16LE bytes, so quotes and accented
  // characters reach PowerShell unchanged.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(args.begin(), args.end() - 1)),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand"}));
  EXPECT_EQ(args[5], base64(utf16le("Write-Output 'é'")));

  // Without the file under SystemRoot: the one on the search path.
  os.files.clear();
  os.onPath["powershell.exe"] = "D:\\ps\\powershell.exe";
  powershell(os, "1");
  EXPECT_EQ(program, "D:\\ps\\powershell.exe");
}

TEST(PowerShell, WindowsProcessCheck) {
  struct Case {
    RunResult run;
    int count;
    bool failed;
  };
  // The count is the trimmed output read as a number; text that is not a non-negative number
  // counts as 0 and is not an error, while a run error always marks the check failed.
  const std::vector<Case> cases = {
      {{"2\r\n", ""}, 2, false},
      {{"0\r\n", ""}, 0, false},
      {{"  1  ", ""}, 1, false},
      {{"", ""}, 0, false},
      {{"Get-CimInstance : Access denied\r\n", ""}, 0, false},  // not a number: closed
      {{"-1", ""}, 0, false},
      {{"Get-CimInstance : boom", "exit status 1"}, 0, true},
  };
  for (const auto& c : cases) {
    test::FakePlatform os;
    os.onRun = [&](const std::string&, const std::vector<std::string>&) { return c.run; };
    auto r = windowsProcessCheck(os, "C:\\p");
    EXPECT_EQ(r.count, c.count) << c.run.output;
    EXPECT_EQ(!r.error.empty(), c.failed) << c.run.output;
    // The raw output is passed on whatever happened, so it can be logged next to the error.
    EXPECT_EQ(r.output, c.run.output);
  }
}

TEST(Registry, DefaultValueFromRegQueryOutput) {
  struct Case {
    std::string output, value;
  };
  // Only a REG_SZ default value counts; surrounding double quotes are stripped, and an empty or
  // REG_EXPAND_SZ value gives an empty result.
  const std::vector<Case> cases = {
      {"\r\nHKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe\r\n"
       "    (Default)    REG_SZ    C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\r\n\r\n",
       "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
      {"HKEY_LOCAL_MACHINE\\x\n    (Default)    REG_SZ    \"D:\\Apps\\chrome.exe\"\n", "D:\\Apps\\chrome.exe"},
      {"HKEY_LOCAL_MACHINE\\x\r\n    (Default)    REG_SZ    \r\n", ""},
      {"HKEY_LOCAL_MACHINE\\x\r\n    (Default)    REG_EXPAND_SZ    %ProgramFiles%\\x.exe\r\n", ""},
      {"ERROR: The system was unable to find the specified registry key or value.\r\n", ""},
      {"", ""},
      // The first REG_SZ line wins.
      {"k\r\n  (Default)  REG_SZ  first.exe\r\n  (Default)  REG_SZ  second.exe\r\n", "first.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRegQuery(c.output), c.value) << c.output;

  test::FakePlatform os;
  std::vector<std::string> args;
  os.onRun = [&](const std::string&, const std::vector<std::string>& a) {
    args = a;
    return RunResult{cases[0].output, ""};
  };
  EXPECT_EQ(regQueryDefault(os, "HKCU\\k"), cases[0].value);
  // The key goes between "query" and "/ve", so only the default value is asked for.
  EXPECT_EQ(args, (std::vector<std::string>{"query", "HKCU\\k", "/ve"}));
  os.onRun = [&](const std::string&, const std::vector<std::string>&) { return RunResult{cases[0].output, "exit status 1"}; };
  // A failed run gives an empty result even though its output would parse.
  EXPECT_EQ(regQueryDefault(os, "HKCU\\k"), "");
}

TEST(CommandLine, WindowsQuoting) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // An argument is quoted only when it has a space or is empty; backslashes are doubled only
  // before a quote, including the closing one, and a quote gets one more backslash.
  const std::vector<Case> cases = {
      {{"C:\\x\\chrome.exe", "--app=http://127.0.0.1:8765/"}, "C:\\x\\chrome.exe --app=http://127.0.0.1:8765/"},
      {{"C:\\Program Files\\a.exe", ""}, "\"C:\\Program Files\\a.exe\" \"\""},
      {{"--user-data-dir=C:\\Users\\A B\\Kavelin\\browser"}, "\"--user-data-dir=C:\\Users\\A B\\Kavelin\\browser\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
      {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},
      {{"back\\slash"}, "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine(c.args), c.line);
}

TEST(Log, LineFormatAndMessages) {
  // Fields are zero-padded to fixed widths, then two spaces, the message and a carriage return
  // with line feed.
  EXPECT_EQ(logLine({2024, 3, 5, 7, 8, 9}, "server on http://127.0.0.1:8765/"),
            "2024-03-05 07:08:09  server on http://127.0.0.1:8765/\r\n");
  EXPECT_EQ(logLine({2025, 12, 31, 23, 59, 58}, ""), "2025-12-31 23:59:58  \r\n");
  EXPECT_EQ(formatMessage("process check failed: %v %s", {"exit status 1", "out"}),
            "process check failed: exit status 1 out");
  // "%%" gives a literal percent and "%v" and "%s" take the next argument in turn.
  EXPECT_EQ(formatMessage("100%% %v", {"x"}), "100% x");
  // Argument text is inserted as it is, never scanned again for directives.
  EXPECT_EQ(formatMessage("%v", {"%s in value"}), "%s in value");
  // A directive with no argument left stays as written.
  EXPECT_EQ(formatMessage("a %d b", {}), "a %d b");
}

TEST(Paths, CleanAndCompare) {
  struct Case {
    char sep;
    std::string cwd, a, b;
    bool same;
  };
  // With '\\' as separator, comparison ignores case, accepts '/' and doubled separators, and
  // resolves "." and ".." against the current directory.
  const std::vector<Case> cases = {
      {'\\', "C:\\x", "C:\\Users\\Ann\\AppData\\Local\\Programs\\Kavelin\\Kavelin.exe",
       "c:\\users\\ann\\appdata\\local\\programs\\kavelin\\KAVELIN.EXE", true},
      {'\\', "C:\\x", "C:\\Users\\Ann\\AppData\\Local\\Programs\\Other\\..\\Kavelin\\.\\Kavelin.exe",
       "C:\\Users\\Ann\\AppData\\Local\\Programs\\Kavelin\\Kavelin.exe", true},
      {'\\', "C:\\x", "C:/Users//Ann\\\\Kavelin.exe", "C:\\Users\\Ann\\Kavelin.exe", true},
      {'\\', "C:\\Users\\Ann", "Kavelin.exe", "C:\\Users\\Ann\\Kavelin.exe", true},
      {'\\', "C:\\Users\\Ann", "..\\Bob\\k.exe", "C:\\Users\\Bob\\k.exe", true},
      {'\\', "D:\\work", "\\k.exe", "D:\\k.exe", true},
      {'\\', "C:\\x", "C:\\..\\..\\k.exe", "C:\\k.exe", true},
      {'\\', "C:\\x", "\\\\server\\share\\..\\k.exe", "\\\\server\\share\\k.exe", true},
      {'\\', "C:\\x", "C:\\Users\\Ann\\Kavelin.exe", "D:\\Users\\Ann\\Kavelin.exe", false},
      {'\\', "C:\\x", "C:\\Users\\Ann\\Kavelin.exe", "C:\\Users\\Ann\\Kavelin.exe.bak", false},
      {'/', "/home/ann", "/home/ann/.local/share/Programs/Kavelin/../Kavelin/kavelin",
       "/home/ann/.local/share/Programs/Kavelin/kavelin", true},
      {'/', "/home/ann", "Downloads/./kavelin", "/home/ann/Downloads/kavelin", true},
      {'/', "/home/ann", "/a\\b", "/a/b", false},
  };
  for (const auto& c : cases) {
    test::FakePlatform os(c.sep);
    os.cwd = c.cwd;
    Shell sh(os);
    EXPECT_EQ(sh.samePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
  // The trailing separator is dropped once "." and ".." are resolved.
  EXPECT_EQ(cleanPath("C:\\a\\.\\b\\..\\c\\", '\\', "C:\\"), "C:\\a\\c");
  EXPECT_EQ(cleanPath("/", '/', "/x"), "/");
  // An empty path resolves to the base path given as the third argument.
  EXPECT_EQ(cleanPath("", '/', "/x/y"), "/x/y");
}
