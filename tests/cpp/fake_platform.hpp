// An in-memory platform for the shell's tests: files, environment, answers
// to message boxes and helper programs are set up by the test, and every
// process start, box and check is recorded.
#pragma once

#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace test {

// One recorded process start with its arguments, working folder and window mode.
struct Started {
  std::string program;
  std::vector<std::string> args;
  std::string workDir;
  kavelin::Window window;
};

struct Box {
  std::string text;
  unsigned style;
};

// Inputs and records are public fields a test sets and reads directly. The recording and file
// methods serialize access to the containers through mu_.
class FakePlatform : public kavelin::Platform {
 public:
  // Windows-style by default: that is where the Parts' paths come from.
  explicit FakePlatform(char sep = '\\') : sep(sep) {
    // A backslash gives Windows-style folders and executable names. Any other separator gives
    // Unix-style ones, and defaultLocalAppData then uses the Linux rule.
    if (sep == '\\') {
      envs["LOCALAPPDATA"] = "C:\\Users\\Ann\\AppData\\Local";
      home = "C:\\Users\\Ann";
      cwd = "C:\\Users\\Ann\\Downloads";
      exe = "C:\\Users\\Ann\\Downloads\\Kavelin Setup.exe";
      exeName = "Kavelin.exe";
    } else {
      envs["LOCALAPPDATA"] = "/home/ann/.local/share";
      home = "/home/ann";
      cwd = "/home/ann";
      exe = "/home/ann/Downloads/kavelin";
      exeName = "kavelin";
    }
  }

  // --- set up by the test
  char sep;
  std::map<std::string, std::string> envs;
  std::string home, cwd, exe, exeName;
  bool root = false;
  std::deque<int> answers;                        // next message-box answers; then kAnswerOk
  std::function<int(const Box&)> onBox;           // when set, answers instead
  std::map<std::string, std::string> files;       // path -> content
  std::set<std::string> dirs;
  bool appendFails = false;                       // openAppend fails while set
  std::map<std::string, std::string> onPath;      // name -> full path
  std::function<kavelin::RunResult(const std::string&, const std::vector<std::string>&)> onRun;
  std::string startError;                         // start() fails with it when set
  // Starts from the Windows browser table; tests replace it to change what findBrowser searches.
  std::vector<kavelin::BrowserKind> browserTable = kavelin::windowsBrowsers();
  std::deque<kavelin::ProcessCount> counts;       // next process checks; then 0
  std::function<void()> onCheck;                  // called at each process check
  bool echo = false;                              // boxes and log lines to stderr (death tests)

  // --- recorded
  std::vector<Box> boxes;
  std::vector<Started> started;
  std::vector<std::string> events;  // "reg KEY", "isFile PATH", "check", "sleep MS"
  std::vector<std::string> defaultBrowser;
  std::vector<std::string> checkedProfiles;
  int slept = 0;
  std::function<void(const std::string&)> faultReport;

  // The log text written so far, or empty when there is none. The path follows LOCALAPPDATA, and
  // at throws if a test removed that entry.
  std::string log() const {
    auto it = files.find(logPath());
    return it == files.end() ? std::string() : it->second;
  }
  std::string logPath() const {
    return kavelin::joinPath(sep, envs.at("LOCALAPPDATA"), {"Kavelin", "kavelin.log"});
  }

  // --- Platform
  std::vector<std::string> arguments(int argc, char** argv) override {
    // Skips argv[0], the program name.
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  // The box is recorded before answering. onBox runs while mu_ is held and wins over the queued
  // answers.
  int messageBox(const std::string& text, unsigned style) override {
    std::lock_guard lock(mu_);
    if (echo) std::cerr << "box(" << style << "): " << text << std::endl;
    boxes.push_back({text, style});
    if (onBox) return onBox(boxes.back());
    if (answers.empty()) return kavelin::kAnswerOk;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::string env(const std::string& name) override {
    auto it = envs.find(name);
    return it == envs.end() ? std::string() : it->second;
  }
  std::string homeDir() override { return home; }
  std::string defaultLocalAppData() override {
    return sep == '\\' ? kavelin::joinPath(sep, home, {"AppData", "Local"})
                       : kavelin::linuxDefaultLocalAppData(env("XDG_DATA_HOME"), home);
  }
  std::string executablePath() override { return exe; }
  std::string executableName() override { return exeName; }
  std::string currentDir() override { return cwd; }
  char separator() override { return sep; }
  bool isRoot() override { return root; }
  // A fixed time, so log lines are the same on every run.
  kavelin::LocalTime now() override { return {2025, 1, 2, 3, 4, 5}; }
  // Never waits; it only adds to slept and records an event, so watch loops run at test speed.
  void sleepMs(int ms) override {
    std::lock_guard lock(mu_);
    slept += ms;
    events.push_back("sleep " + std::to_string(ms));
  }
  // Only entries in files count; a folder in dirs is not a file.
  bool isFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    events.push_back("isFile " + path);
    return files.count(path) > 0;
  }
  std::string makeDirs(const std::string& path) override {
    std::lock_guard lock(mu_);
    dirs.insert(path);
    return {};
  }
  std::optional<std::string> readFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::string writeFile(const std::string& path, std::string_view data) override {
    std::lock_guard lock(mu_);
    files[path] = std::string(data);
    return {};
  }
  void removeFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    files.erase(path);
  }
  // Creates an empty entry at once, so the file exists before the first line is appended.
  std::unique_ptr<kavelin::AppendFile> openAppend(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (appendFails) return nullptr;
    files[path];
    return std::make_unique<File>(*this, path);
  }
  std::string findOnPath(const std::string& name) override {
    auto it = onPath.find(name);
    return it == onPath.end() ? std::string() : it->second;
  }
  // With startError set nothing is recorded. Otherwise the start is recorded and a process whose
  // wait returns at once comes back.
  kavelin::StartResult start(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir, kavelin::Window window) override {
    std::lock_guard lock(mu_);
    kavelin::StartResult r;
    if (!startError.empty()) {
      r.error = startError;
      return r;
    }
    started.push_back({program, args, workDir, window});
    r.process = std::make_unique<Proc>();
    return r;
  }
  // A reg call is recorded by its second argument. onRun runs outside the lock; without it, every
  // program fails as not found.
  kavelin::RunResult run(const std::string& program, const std::vector<std::string>& args) override {
    {
      std::lock_guard lock(mu_);
      events.push_back(program == "reg" && args.size() > 1 ? "reg " + args[1] : "run " + program);
    }
    if (onRun) return onRun(program, args);
    return {"", "exec: \"" + program + "\": executable file not found in %PATH%"};
  }
  std::vector<kavelin::BrowserKind> browsers() override { return browserTable; }
  // Each check records the profile and runs onCheck while mu_ is held, then takes the next queued
  // count. An empty queue gives a default-constructed result.
  kavelin::ProcessCount countProfileProcesses(const std::string& profileDir) override {
    std::lock_guard lock(mu_);
    events.push_back("check");
    checkedProfiles.push_back(profileDir);
    if (onCheck) onCheck();
    if (counts.empty()) return {};
    auto c = counts.front();
    counts.pop_front();
    return c;
  }
  std::string openDefaultBrowser(const std::string& url) override {
    std::lock_guard lock(mu_);
    defaultBrowser.push_back(url);
    return {};
  }
  // Keeps the reporter so a test can call it as a fatal fault would. shellMain later replaces it
  // with an empty function.
  void onFatalFault(std::function<void(const std::string&)> report) override { faultReport = std::move(report); }

 private:
  // wait returns at once, so runApp's waiter thread ends immediately and the process checks begin.
  struct Proc : kavelin::Process {
    void wait() override {}
  };
  // Appends into the owning platform's files map under its lock, echoing to stderr when echo is
  // set. It always reports success.
  struct File : kavelin::AppendFile {
    File(FakePlatform& os, std::string path) : os(os), path(std::move(path)) {}
    bool append(std::string_view bytes) override {
      std::lock_guard lock(os.mu_);
      if (os.echo) std::cerr << "log: " << bytes << std::flush;
      os.files[path] += std::string(bytes);
      return true;
    }
    FakePlatform& os;
    std::string path;
  };
  // Recursive because onBox and onCheck run while it is held and may call back into this platform
  // on the same thread.
  std::recursive_mutex mu_;
};

}  // namespace test
