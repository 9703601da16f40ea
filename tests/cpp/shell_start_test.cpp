// Start-up over a fake platform: the command line, the install question,
// folders, the log and the crash guard.
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "fake_platform.hpp"
#include "shell/start.hpp"

using namespace kavelin;

namespace {

// The whole text is compared, so any change to the wording in the start code must be copied here
// as well.
const std::string kInstallQuestion =
    "Install Kavelin on this PC?\n\nYes = install it (an icon goes on the Desktop and in the Start menu)\n"
    "No = just open it this time, without installing";
// Shown instead of the install question when a file already exists at kInstalledExe; the branch
// test creates that file to select this wording.
const std::string kUpdateQuestion =
    "Kavelin is already installed. Update it to this version (8.0)?\n\nYes = update    No = just open this copy once";
// Equals the path Shell derives from the fake platform's default local app data folder, as the
// Folders test checks, so a copy running from here counts as installed.
const std::string kInstalledExe = "C:\\Users\\Ann\\AppData\\Local\\Programs\\Kavelin\\Kavelin.exe";

// Stands in for the real actions: each stub only appends a word to calls, so a test can compare
// the exact sequence of actions startShell chose.
struct Recorder {
  std::vector<std::string> calls;
  std::string installError;
  // The three lambdas fill Actions by position (run, install, uninstall), so their order here
  // decides which call each recorded word stands for.
  Actions actions() {
    return {
        [this](Shell&) { calls.push_back("run"); },
        [this](Shell&, const std::string& exe) {
          // Records which exe the shell asked to install and returns installError; the cases show
          // that an empty string is treated as success and a non-empty one becomes a setup problem
          // box.
          calls.push_back("install " + exe);
          return installError;
        },
        [this](Shell&) { calls.push_back("uninstall"); },
    };
  }
};

}  // namespace

// Only "--" or "/" forms match, in any letter case, and the first match wins, e.g. {"--run",
// "/UNINSTALL"} gives Run while {"run"} and {"-run"} give None.
TEST(CommandLine, FirstMatchingArgumentDecides) {
  struct Case {
    std::vector<std::string> args;
    Command cmd;
  };
  const std::vector<Case> cases = {
      {{}, Command::None},
      {{"--run"}, Command::Run},
      {{"--RUN"}, Command::Run},
      {{"/Run"}, Command::Run},
      {{"run"}, Command::None},
      {{"-run"}, Command::None},
      {{"--uninstall", "--run"}, Command::Uninstall},
      {{"--run", "/UNINSTALL"}, Command::Run},
      {{"x", "file.mp3", "/Uninstall"}, Command::Uninstall},
  };
  for (const auto& c : cases) {
    std::string what;
    // Joins the arguments only for the failure message; an empty case prints an empty label.
    for (const auto& a : c.args) what += a + " ";
    EXPECT_EQ(parseCommand(c.args), c.cmd) << what;

    // A command never asks the install question.
    test::FakePlatform os;
    Shell sh(os);
    Recorder rec;
    startShell(sh, c.args, rec.actions());
    const std::vector<std::string> want = c.cmd == Command::Run         ? std::vector<std::string>{"run"}
                                          : c.cmd == Command::Uninstall ? std::vector<std::string>{"uninstall"}
                                                                        : std::vector<std::string>{};
    EXPECT_EQ(rec.calls, want) << what;
    // With no command, exactly one box, the install question, is shown; a recognised command shows
    // no box at all.
    EXPECT_EQ(os.boxes.size(), c.cmd == Command::None ? 1u : 0u) << what;
  }
}

TEST(Start, InstalledCopyRunsWithoutAsking) {
  // The installed-path match ignores letter case and resolves "..", so all three spellings run
  // straight away with no box, even when a file argument is given.
  for (const std::string& exe : {kInstalledExe, std::string("c:\\users\\ann\\appdata\\LOCAL\\programs\\kavelin\\kavelin.EXE"),
                                 std::string("C:\\Users\\Ann\\AppData\\Local\\Programs\\Other\\..\\Kavelin\\Kavelin.exe")}) {
    test::FakePlatform os;
    os.exe = exe;
    Shell sh(os);
    Recorder rec;
    startShell(sh, {"some.file"}, rec.actions());
    EXPECT_EQ(rec.calls, std::vector<std::string>{"run"}) << exe;
    EXPECT_TRUE(os.boxes.empty()) << exe;
  }
}

TEST(Start, InstallQuestionBranches) {
  // A copy outside the install folder, so every case first sees a question box.
  const std::string self = "C:\\Users\\Ann\\Downloads\\Kavelin Setup.exe";
  struct Case {
    std::string name;
    bool installed;
    std::vector<int> answers;
    std::string installError, startError;
    std::vector<std::string> calls;
    std::vector<test::Box> boxesAfterQuestion;
    bool startsInstalled;
  };
  const std::string done =
      "Kavelin is installed.\n\nStart it any time from the \"Kavelin\" icon on your Desktop or in the Start menu.\n"
      "It opens now.";
  // After yes with no install error, the shell starts the installed exe itself instead of calling
  // run; a start failure adds an error box after the done box, and an answer of 0 (box closed)
  // acts like cancel.
  const std::vector<Case> cases = {
      {"yes installs and starts the installed copy", false, {kAnswerYes}, "", "", {"install " + self},
       {{done, 64 | 0x40000}}, true},
      {"install error", false, {kAnswerYes}, "Installing is not available in this build of Kavelin.", "",
       {"install " + self},
       {{"Setup problem: Installing is not available in this build of Kavelin.", 16 | 0x40000}}, false},
      {"installed copy does not start", false, {kAnswerYes}, "", "access denied", {"install " + self},
       {{done, 64 | 0x40000}, {"Could not start Kavelin: access denied", 16 | 0x40000}}, false},
      {"no runs this copy", false, {kAnswerNo}, "", "", {"run"}, {}, false},
      {"update no runs this copy", true, {kAnswerNo}, "", "", {"run"}, {}, false},
      {"cancel", false, {kAnswerCancel}, "", "", {}, {}, false},
      {"box closed", true, {0}, "", "", {}, {}, false},
  };
  for (const auto& c : cases) {
    test::FakePlatform os;
    // Any file at the installed path switches the question to the update wording.
    if (c.installed) os.files[kInstalledExe] = "MZ";
    os.answers.assign(c.answers.begin(), c.answers.end());
    os.startError = c.startError;
    Shell sh(os);
    Recorder rec;
    rec.installError = c.installError;
    startShell(sh, {}, rec.actions());

    // Stops this case before boxes[0] is read if no box appeared at all.
    ASSERT_GE(os.boxes.size(), 1u) << c.name;
    EXPECT_EQ(os.boxes[0].text, c.installed ? kUpdateQuestion : kInstallQuestion) << c.name;
    EXPECT_EQ(os.boxes[0].style, 35u | 0x40000u) << c.name;
    EXPECT_EQ(rec.calls, c.calls) << c.name;
    // The question plus the expected follow-up boxes must be every box shown, so an extra box
    // fails the case.
    ASSERT_EQ(os.boxes.size(), 1 + c.boxesAfterQuestion.size()) << c.name;
    for (std::size_t i = 0; i < c.boxesAfterQuestion.size(); ++i) {
      EXPECT_EQ(os.boxes[i + 1].text, c.boxesAfterQuestion[i].text) << c.name;
      EXPECT_EQ(os.boxes[i + 1].style, c.boxesAfterQuestion[i].style) << c.name;
    }
    if (c.startsInstalled) {
      ASSERT_EQ(os.started.size(), 1u) << c.name;
      // The installed copy gets --run, so it takes the Command::Run path and never asks again, and
      // it starts in the install folder, the parent of kInstalledExe.
      EXPECT_EQ(os.started[0].program, kInstalledExe);
      EXPECT_EQ(os.started[0].args, std::vector<std::string>{"--run"});
      EXPECT_EQ(os.started[0].workDir, "C:\\Users\\Ann\\AppData\\Local\\Programs\\Kavelin");
    } else {
      EXPECT_TRUE(os.started.empty()) << c.name;
    }
  }
}

TEST(Start, CancelLeavesTheDiskUntouched) {
  test::FakePlatform os;
  os.answers = {kAnswerCancel};
  Shell sh(os);
  // The real systemActions act on the fake's files and dirs, so cancel must leave both empty and
  // still return 0.
  EXPECT_EQ(shellMain(sh, {}, systemActions()), 0);
  EXPECT_EQ(os.boxes.size(), 1u);
  EXPECT_TRUE(os.files.empty());
  EXPECT_TRUE(os.dirs.empty());
  EXPECT_TRUE(os.started.empty());
}

TEST(Start, InstallIsNotInThisBuild) {
  test::FakePlatform os;
  os.answers = {kAnswerYes};
  Shell sh(os);
  // With the real actions, answering yes reaches an install action that reports it is unavailable;
  // the shell prefixes that with "Setup problem:" and starts nothing.
  shellMain(sh, {}, systemActions());
  ASSERT_EQ(os.boxes.size(), 2u);
  EXPECT_EQ(os.boxes[1].text, "Setup problem: Installing is not available in this build of Kavelin.");
  EXPECT_EQ(os.boxes[1].style, 16u | 0x40000u);
  EXPECT_TRUE(os.started.empty());
}

TEST(Folders, FromLocalAppDataOrTheHomeFolder) {
  test::FakePlatform os;
  Shell sh(os);
  EXPECT_EQ(sh.installDir(), "C:\\Users\\Ann\\AppData\\Local\\Programs\\Kavelin");
  EXPECT_EQ(sh.installedExe(), kInstalledExe);
  EXPECT_EQ(sh.dataDir(), "C:\\Users\\Ann\\AppData\\Local\\Kavelin");
  EXPECT_EQ(sh.profileDir(), "C:\\Users\\Ann\\AppData\\Local\\Kavelin\\browser");
  EXPECT_EQ(sh.portFile(), "C:\\Users\\Ann\\AppData\\Local\\Kavelin\\port.txt");
  EXPECT_EQ(sh.logFile(), "C:\\Users\\Ann\\AppData\\Local\\Kavelin\\kavelin.log");

  // An empty LOCALAPPDATA counts as unset, so the folder falls back to the home folder plus
  // AppData\Local; because sh was built earlier, this also shows the paths are worked out on each
  // call.
  os.envs["LOCALAPPDATA"] = "";
  os.home = "C:\\Users\\Bo";
  EXPECT_EQ(sh.localAppData(), "C:\\Users\\Bo\\AppData\\Local");
  EXPECT_EQ(sh.installedExe(), "C:\\Users\\Bo\\AppData\\Local\\Programs\\Kavelin\\Kavelin.exe");
  EXPECT_EQ(sh.dataDir(), "C:\\Users\\Bo\\AppData\\Local\\Kavelin");
  EXPECT_EQ(sh.profileDir(), "C:\\Users\\Bo\\AppData\\Local\\Kavelin\\browser");
  EXPECT_EQ(sh.portFile(), "C:\\Users\\Bo\\AppData\\Local\\Kavelin\\port.txt");

  struct Case {
    std::string xdg, home, want;
  };
  // On Linux the XDG value is used only when it is absolute; an empty or relative value falls back
  // to home/.local/share.
  for (const auto& c : std::vector<Case>{{"", "/home/bo", "/home/bo/.local/share"},
                                         {"/data/bo", "/home/bo", "/data/bo"},
                                         {"relative/dir", "/home/bo", "/home/bo/.local/share"}}) {
    EXPECT_EQ(linuxDefaultLocalAppData(c.xdg, c.home), c.want) << c.xdg;
  }
}

TEST(Log, CreatedOnFirstLineAndDroppedWhenItCannotOpen) {
  test::FakePlatform os;
  Shell sh(os);
  // A failed append drops the line silently, but the data folder is still created first, so it
  // exists after the call.
  os.appendFails = true;
  sh.logf("server: %v", "first");
  EXPECT_EQ(os.log(), "");
  EXPECT_EQ(os.dirs.count("C:\\Users\\Ann\\AppData\\Local\\Kavelin"), 1u);

  os.appendFails = false;
  sh.logf("server on %s", "http://127.0.0.1:8765/");
  sh.logf("window opened with %s", "Google Chrome");
  // Each line is a timestamp, two spaces, the formatted text and CRLF.
  EXPECT_EQ(os.log(),
            "2025-01-02 03:04:05  server on http://127.0.0.1:8765/\r\n"
            "2025-01-02 03:04:05  window opened with Google Chrome\r\n");
}

TEST(CrashGuard, ExceptionOnTheStartThread) {
  test::FakePlatform os;
  Shell sh(os);
  Actions act = systemActions();
  act.runApp = [](Shell&) { throw std::runtime_error("boom"); };
  // An exception from runApp is caught by shellMain, which returns nonzero, logs "crash: " plus
  // its message and shows one error box that names the log file.
  EXPECT_NE(shellMain(sh, {"--run"}, act), 0);
  EXPECT_EQ(os.log(), "2025-01-02 03:04:05  crash: boom\r\n");
  ASSERT_EQ(os.boxes.size(), 1u);
  EXPECT_EQ(os.boxes[0].text,
            "Kavelin stopped because of an error:\nboom\n\nDetails are in "
            "C:\\Users\\Ann\\AppData\\Local\\Kavelin\\kavelin.log");
  EXPECT_EQ(os.boxes[0].style, 16u | 0x40000u);

  // A fatal fault reported by the platform reads the same way.
  test::FakePlatform os2;
  Shell sh2(os2);
  // faultReport plays the platform calling the handler the shell registered, and it must give the
  // same log line as an exception.
  act.runApp = [&os2](Shell&) { os2.faultReport("fatal signal 11 (Segmentation fault)"); };
  shellMain(sh2, {"--run"}, act);
  EXPECT_EQ(os2.log(), "2025-01-02 03:04:05  crash: fatal signal 11 (Segmentation fault)\r\n");
}

TEST(CrashGuardDeathTest, TerminateOnAnotherThread) {
  // The threadsafe style re-runs the test binary for the child, which these tests need because the
  // child starts threads or raises signals.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto crashInThread = [] {
    test::FakePlatform os;
    // With echo on, the fake prints log lines and boxes to stderr as "log: ..." and "box(style):
    // ...", which the death regex matches; 262160 is 16 | 0x40000 in decimal.
    os.echo = true;
    Shell sh(os);
    Actions act = systemActions();
    act.runApp = [](Shell&) {
      // An exception that escapes a std::thread calls std::terminate, so the guard has to log and
      // show the box from that path before the process dies.
      std::thread([] { throw std::logic_error("worker broke"); }).join();
    };
    shellMain(sh, {"--run"}, act);
  };
  EXPECT_DEATH(crashInThread(), "log: 2025-01-02 03:04:05  crash: worker broke\r\n"
                                "(.|\n)*box\\(262160\\): Kavelin stopped because of an error:\nworker broke\n\n"
                                "Details are in C:.*kavelin\\.log");
}

TEST(CrashGuardDeathTest, FatalSignalOnLinux) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The real handler of this platform, around a fake for the rest.
  struct Os : test::FakePlatform {
    void onFatalFault(std::function<void(const std::string&)> report) override {
      // Only the fault hook is the real one, so the raised SIGSEGV goes through the platform's own
      // signal handling into the shell's report callback.
      kavelin::systemPlatform().onFatalFault(std::move(report));
    }
  };
  auto segfault = [] {
    Os os;
    os.echo = true;
    Shell sh(os);
    Actions act = systemActions();
    act.runApp = [](Shell&) { std::raise(SIGSEGV); };
    shellMain(sh, {"--run"}, act);
  };
  EXPECT_DEATH(segfault(), "crash: fatal signal 11 \\(Segmentation fault\\)(.|\n)*box\\(262160\\): Kavelin stopped");
}
