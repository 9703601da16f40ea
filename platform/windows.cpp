// The platform on Windows: MessageBoxW, CreateProcessW with hidden helpers,
// reg and PowerShell for the registry and the window check, rundll32.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <mutex>

#include "platform.hpp"
#include "wide.hpp"

namespace kavelin {

namespace {

// Builds "what: message" from a Win32 error code. The default argument calls GetLastError at each
// call, so it must run before any other API call that could change the code. FormatMessageW
// allocates the text, which is freed with LocalFree; when no text is found, the message is "error
// N". Trailing CR, LF and periods are stripped, so "Access is denied.\r\n" ends as "Access is
// denied".
std::string lastError(const std::string& what, DWORD code = GetLastError()) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return what + ": " + text;
}

// Owns one Win32 handle and closes it when destroyed or reset. INVALID_HANDLE_VALUE is stored as
// null, so both failure values that Win32 calls return test false. Copying is deleted, so each
// handle is closed once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  // Closes the current handle before taking the new one; with no argument it only closes.
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }
  [[nodiscard]] HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// Owns the process handle from CreateProcessW; start closes the thread handle before building it.
class WinProcess final : public Process {
 public:
  explicit WinProcess(HANDLE h) : h_(h) {}
  void wait() override { WaitForSingleObject(h_.get(), INFINITE); }

 private:
  Handle h_;
};

// The handle comes from openAppend with FILE_APPEND_DATA, so every write lands at the current end
// of the file.
class WinFile final : public AppendFile {
 public:
  explicit WinFile(HANDLE h) : h_(h) {}
  // Counts as success only when WriteFile succeeds and writes every byte; a short write returns
  // false.
  bool append(std::string_view bytes) override {
    DWORD written = 0;
    return WriteFile(h_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
  }

 private:
  Handle h_;
};

class WindowsPlatform final : public Platform {
 public:
  // argc and argv are ignored, and the wide command line is split again. Entry 0 is the program
  // name, so the loop starts at 1. When splitting fails, the result is empty.
  std::vector<std::string> arguments(int, char**) override {
    // The narrow argv is in the ANSI code page; the wide command line is not.
    std::vector<std::string> out;
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!argv) return out;
    for (int i = 1; i < n; ++i) out.push_back(narrow(argv[i]));
    LocalFree(argv);
    return out;
  }

  // user32 is loaded and MessageBoxW is looked up once, through call_once. If either step fails,
  // every call returns 0, which matches no kAnswer value. The box has no owner window.
  int messageBox(const std::string& text, unsigned style) override {
    using Fn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    static Fn fn = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
      if (HMODULE user32 = LoadLibraryW(L"user32.dll"))
        fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
    });
    if (!fn) return 0;
    return fn(nullptr, wide(text).c_str(), L"Kavelin", style);
  }

  // The first call, with size 0, returns the length including the terminator; 0 means the variable
  // is unset and gives "". The second call returns the length without the terminator, so the
  // resize drops it. For "C:\Users\a" the first call gives 11 and the second gives 10.
  std::string env(const std::string& name) override {
    std::wstring w = wide(name);
    DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring buf(n, L'\0');
    n = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
    buf.resize(n);
    return narrow(buf);
  }

  // Falls back to HOMEDRIVE followed by HOMEPATH, for example "C:" + "\Users\a". When all three
  // are empty, the result is "".
  std::string homeDir() override {
    std::string h = env("USERPROFILE");
    if (h.empty()) h = env("HOMEDRIVE") + env("HOMEPATH");
    return h;
  }

  std::string defaultLocalAppData() override { return joinPath('\\', homeDir(), {"AppData", "Local"}); }

  // When the path does not fit, GetModuleFileNameW truncates it and returns the buffer size. A
  // result equal to the size therefore means retry with a buffer twice as big (260, 520, 1040,
  // ...). A result of 0 gives "".
  std::string executablePath() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return {};
      if (n < buf.size()) {
        buf.resize(n);
        return narrow(buf);
      }
      buf.resize(buf.size() * 2);
    }
  }

  std::string executableName() override { return "Kavelin.exe"; }

  // The first call returns the size including the terminator and the second returns the length
  // without it, so the resize trims the null.
  std::string currentDir() override {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    n = GetCurrentDirectoryW(n, buf.data());
    buf.resize(n);
    return narrow(buf);
  }

  char separator() override { return '\\'; }
  bool isRoot() override { return false; }

  LocalTime now() override {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
  }

  void sleepMs(int ms) override { Sleep(static_cast<DWORD>(ms)); }

  // A missing path and a failed lookup both give INVALID_FILE_ATTRIBUTES, so both count as not a
  // file, as does a directory.
  bool isFile(const std::string& path) override {
    DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  }

  // Calls CreateDirectoryW on every prefix that ends just before a separator, and on the whole
  // path. For "C:\a\b" it tries "C:", "C:\a" and then "C:\a\b". Success means the full path is a
  // directory afterwards, so an existing folder returns "". Otherwise the error from the last
  // attempt is formatted.
  std::string makeDirs(const std::string& path) override {
    std::wstring w = wide(path);
    DWORD err = 0;
    // Parents that cannot be made (a drive, a share, a folder we may not
    // write) may still exist: only the last folder decides.
    for (std::size_t i = 1; i <= w.size(); ++i) {
      if (i < w.size() && w[i] != L'\\' && w[i] != L'/') continue;
      if (!CreateDirectoryW(w.substr(0, i).c_str(), nullptr)) err = GetLastError();
      else err = 0;
    }
    DWORD a = GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return lastError("mkdir " + path, err ? err : ERROR_PATH_NOT_FOUND);
  }

  // The share flags let the file be read while other processes write, rename or delete it. The
  // loop reads 4096-byte chunks and stops at the first failed or zero-byte read, returning the
  // bytes gathered so far. A file that cannot be opened gives nullopt.
  std::optional<std::string> readFile(const std::string& path) override {
    Handle h(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return std::nullopt;
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h.get(), buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
  }

  // CREATE_ALWAYS creates the file or truncates it. Other readers may share it, but other writers
  // may not. All data goes in one WriteFile call, and a short write is reported as an error. On
  // success the result is "".
  std::string writeFile(const std::string& path, std::string_view data) override {
    Handle h(CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return lastError("open " + path);
    DWORD written = 0;
    if (!WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written != data.size())
      return lastError("write " + path);
    return {};
  }

  // Any failure, including a missing file, is ignored.
  void removeFile(const std::string& path) override { DeleteFileW(wide(path).c_str()); }

  // OPEN_ALWAYS creates the file when it is missing. The raw handle is tested against
  // INVALID_HANDLE_VALUE because it reaches a Handle only inside WinFile. The result is null on
  // failure.
  std::unique_ptr<AppendFile> openAppend(const std::string& path) override {
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WinFile>(h);
  }

  // Splits PATH on ';' and strips one pair of surrounding quotes. Entries that are neither
  // drive-absolute ("C:\" or "C:/") nor UNC ("\\") are skipped, so empty and relative entries
  // never match. A name containing a dot is tried only as given; a name without one is tried only
  // with ".exe" and then ".com". For "reg" with PATH "C:\Windows\system32;." only system32\reg.exe
  // and reg.com are checked.
  std::string findOnPath(const std::string& name) override {
    // Only the folders on PATH, as given: never the program's own folder or
    // the current one, where a download could have put a "reg.exe".
    bool hasExt = name.find('.') != std::string::npos;
    std::string path = env("PATH");
    std::size_t from = 0;
    while (from <= path.size()) {
      auto semi = path.find(';', from);
      std::string dir = path.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
      // Setting `from` past the end after the last entry ends the loop. The `<=` test lets a
      // trailing empty entry be visited once.
      from = semi == std::string::npos ? path.size() + 1 : semi + 1;
      if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
      bool absolute = (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) || dir.starts_with("\\\\");
      if (!absolute) continue;
      for (const char* ext : {"", ".exe", ".com"}) {
        if (hasExt != (*ext == '\0')) continue;
        std::string full = joinPath('\\', dir, {name + ext});
        if (isFile(full)) return full;
      }
    }
    return {};
  }

  // resolve sets out.error and returns "" when the program is not found. Hidden sets SW_HIDE for
  // window programs and CREATE_NO_WINDOW so console programs get no console. No handles are
  // inherited. The thread handle is closed at once, and the process handle goes to a WinProcess
  // that the caller may wait on or drop.
  StartResult start(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                    Window window) override {
    StartResult out;
    std::string path = resolve(program, out.error);
    if (path.empty()) return out;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (window == Window::Hidden) {
      si.dwFlags = STARTF_USESHOWWINDOW;
      si.wShowWindow = SW_HIDE;
      flags |= CREATE_NO_WINDOW;
    }
    PROCESS_INFORMATION pi{};
    if (!create(path, args, workDir, FALSE, flags, &si, pi)) {
      out.error = lastError("fork/exec " + path);
      return out;
    }
    CloseHandle(pi.hThread);
    out.process = std::make_unique<WinProcess>(pi.hProcess);
    return out;
  }

  RunResult run(const std::string& program, const std::vector<std::string>& args) override {
    RunResult out;
    std::string path = resolve(program, out.error);
    if (path.empty()) return out;

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
      out.error = lastError("pipe");
      return out;
    }
    Handle reader(readEnd), writer(writeEnd);
    // The pipe is created inheritable through sa. The read end is made non-inheritable so the
    // child never holds it; otherwise reading would not see the pipe close when the child ends.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));

    // Only the pipe and NUL go to the child: the server's sockets are
    // inheritable handles and must not outlive this process in a helper.
    HANDLE inherit[2] = {writer.get(), nul.get()};
    SIZE_T size = 0;
    // The call with a null list only reports the size it needs; the second call initializes the
    // buffer of that size.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrBuf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr)) {
      out.error = lastError("process attributes");
      return out;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = writer.get();
    si.StartupInfo.hStdError = writer.get();
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    // Handle inheritance must be TRUE for PROC_THREAD_ATTRIBUTE_HANDLE_LIST to apply; the list
    // then limits inheritance to the two handles.
    bool ok = create(path, args, "", TRUE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     &si.StartupInfo, pi);
    DeleteProcThreadAttributeList(attrs);
    // Closes the parent's copy of the write end. The pipe reports its end only when every write
    // handle is closed, so without this the read loop below would never end.
    writer.reset();
    if (!ok) {
      out.error = lastError("fork/exec " + path);
      return out;
    }
    CloseHandle(pi.hThread);
    Handle proc(pi.hProcess);
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(reader.get(), buf, sizeof buf, &n, nullptr) && n > 0) out.output.append(buf, n);
    WaitForSingleObject(proc.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(proc.get(), &code);
    // The output is kept even on failure; an exit code of 1 gives the error "exit status 1".
    if (code != 0) out.error = "exit status " + std::to_string(code);
    return out;
  }

  std::vector<BrowserKind> browsers() override { return windowsBrowsers(); }

  ProcessCount countProfileProcesses(const std::string& profileDir) override {
    return windowsProcessCheck(*this, profileDir);
  }

  // rundll32 is found through PATH like any bare name. Only the start error is returned, "" when
  // the program started, and the process is not waited on.
  std::string openDefaultBrowser(const std::string& url) override {
    return start("rundll32", {"url.dll,FileProtocolHandler", url}, "", Window::Hidden).error;
  }

  void onFatalFault(std::function<void(const std::string&)> report) override;

 private:
  // A name containing '\\' or '/' is used as given; any other name is looked up only on PATH.
  std::string resolve(const std::string& program, std::string& error) {
    if (program.find_first_of("\\/") != std::string::npos) return program;
    std::string path = findOnPath(program);
    if (path.empty()) error = "exec: \"" + program + "\": executable file not found in %PATH%";
    return path;
  }

  // The resolved path becomes argument 0 and is quoted with the rest by windowsCommandLine. It is
  // also passed as the application name, so CreateProcessW does not search for the program again.
  // The command line sits in a mutable wstring because CreateProcessW may write into that buffer.
  // An empty workDir keeps the caller's current folder, and the null environment passes the
  // parent's environment on.
  static bool create(const std::string& path, const std::vector<std::string>& args, const std::string& workDir,
                     BOOL inherit, DWORD flags, STARTUPINFOW* si, PROCESS_INFORMATION& pi) {
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::wstring line = wide(windowsCommandLine(all));
    std::wstring app = wide(path), dir = wide(workDir);
    return CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr,
                          dir.empty() ? nullptr : dir.c_str(), si, &pi) != 0;
  }
};

// Points at the report kept in onFatalFault, or is null when none is set; onUnhandled reads it.
std::function<void(const std::string&)>* g_faultReport = nullptr;

// Formats the exception code as eight hex digits and the faulting address into a 96-byte buffer,
// which snprintf truncates if needed, then calls the report. Returning EXCEPTION_EXECUTE_HANDLER
// lets the process end.
LONG WINAPI onUnhandled(EXCEPTION_POINTERS* info) {
  if (g_faultReport && *g_faultReport) {
    char text[96];
    std::snprintf(text, sizeof text, "exception 0x%08lX at %p",
                  static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
                  info->ExceptionRecord->ExceptionAddress);
    (*g_faultReport)(text);
  }
  return EXCEPTION_EXECUTE_HANDLER;
}

// The report is moved into a function-local static so it outlives the caller, and each call
// replaces the previous one. An empty function clears both the pointer and the filter.
void WindowsPlatform::onFatalFault(std::function<void(const std::string&)> report) {
  static std::function<void(const std::string&)> keep;
  if (!report) {
    g_faultReport = nullptr;
    SetUnhandledExceptionFilter(nullptr);
    return;
  }
  keep = std::move(report);
  g_faultReport = &keep;
  SetUnhandledExceptionFilter(onUnhandled);
}

}  // namespace

// One WindowsPlatform per process, built on the first call; the static is initialized
// thread-safely.
Platform& systemPlatform() {
  static WindowsPlatform p;
  return p;
}

}  // namespace kavelin
