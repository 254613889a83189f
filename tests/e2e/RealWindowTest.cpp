// The program in a real X server, driven by synthetic keystrokes as an operator would drive it.
#include "ProgramSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The shell looks the name up itself: command -v exits with 0 when it can resolve it, and its
// output is thrown away because only the status counts.
bool Have(const char* Tool) {
    return std::system(("command -v " + std::string(Tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command with the test's display; its standard output, trimmed.
std::string Shell(const std::string& Command) {
    // The command's exit status is dropped, so a failure shows only as empty or partial text.
    // FindWindow builds on that: an empty result means "no such window yet".
    std::string Output;
    if (FILE* Pipe = ::popen((Command + " 2>/dev/null").c_str(), "r")) {
        char Buffer[256];
        while (std::fgets(Buffer, sizeof Buffer, Pipe))
            Output += Buffer;
        ::pclose(Pipe);
    }
    // The trailing newline has to go because window ids are pasted into the middle of the next
    // command line.
    while (!Output.empty() && (Output.back() == '\n' || Output.back() == ' '))
        Output.pop_back();
    return Output;
}

// The first window whose title matches, waiting for it to appear.
std::string FindWindow(const std::string& Title) {
    for (int I = 0; I < 200; ++I) {
        // The title is a regular expression for xdotool, anchored at both ends so that a longer
        // title containing it does not match. It stands in single quotes, so it must not contain
        // one itself.
        const std::string Id =
            Shell("xdotool search --onlyvisible --name '^" + Title + "$' | head -n1");
        if (!Id.empty())
            return Id;
        // 200 tries with 50 ms between them give a window at least 10 s to appear; after that the
        // caller gets "" and has to check for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

// Focuses the window, then sends keys or text to it.
void Keys(const std::string& Window, const std::string& Keys) {
    // The key list is left unquoted on purpose of splitting: "alt+t o" reaches xdotool as two
    // keys, the first opening the menu and the second choosing in it. With --sync the keys wait
    // until the window has the focus.
    Shell("xdotool windowfocus --sync " + Window + " key --delay 50 " + Keys);
}
void Type(const std::string& Window, const std::string& Text) {
    // Unlike the key list, the text is quoted into one argument, so spaces survive but a single
    // quote in it would end it early.
    Shell("xdotool windowfocus --sync " + Window + " type --delay 30 '" + Text + "'");
}

// Owns an Xvfb process for as long as the object lives; Display stays empty when the server did
// not start. Both tests declare it before their TProgramDir, so it is destroyed after it and the
// server outlives that object.
class TVirtualScreen {
public:
    TVirtualScreen() {
        int Pipe[2];
        if (::pipe(Pipe) != 0)
            return;
        Pid = ::fork();
        if (Pid == 0) {
            ::close(Pipe[0]);
            // The write end of the pipe survives the exec, and -displayfd makes Xvfb choose a free
            // display and write its number there. No number is fixed here, so servers already
            // running do not collide with it.
            const std::string Fd = std::to_string(Pipe[1]);
            // No reset when the last client leaves: xdotool's short connections would otherwise
            // reset the server under the program.
            ::execlp("Xvfb", "Xvfb", "-displayfd", Fd.c_str(), "-noreset", "-nolisten", "tcp",
                     "-screen", "0", "1280x1024x24", nullptr);
            // Reached only when Xvfb could not be executed. _exit skips the exit handlers and
            // buffered output the child copied from the test process.
            _exit(127);
        }
        ::close(Pipe[1]);
        char Buffer[16] = {};
        ssize_t N;
        // Blocks until the server reports its number. The parent has closed its own write end, so
        // a child that dies gives end of file (N is 0) instead of a wait without end; only a read
        // interrupted by a signal is repeated.
        while ((N = ::read(Pipe[0], Buffer, sizeof Buffer - 1)) < 0 && errno == EINTR) {
        }
        // "99\n" becomes ":99". The buffer is zero-filled and read one byte short, so strcspn
        // always finds an end.
        if (N > 0)
            Display = ":" + std::string(Buffer, std::strcspn(Buffer, "\n"));
        DisplayFd = Pipe[0]; // kept open: the server may write its number again
    }
    ~TVirtualScreen() {
        if (DisplayFd >= 0)
            ::close(DisplayFd);
        // Pid is still -1 when the pipe or the fork failed, and kill(-1) would signal every
        // process this user may signal.
        if (Pid > 0) {
            ::kill(Pid, SIGTERM);
            ::waitpid(Pid, nullptr, 0);
        }
    }
    std::string Display;

private:
    pid_t Pid = -1;
    int DisplayFd = -1;
};

} // namespace

TEST(RealWindow, OptionsAndExitThroughTheMenusWithThePassword) {
    for (const char* Tool : {"Xvfb", "xdotool", "import"})
        if (!Have(Tool))
            GTEST_SKIP() << Tool
                         << " is missing: install xvfb, xdotool and imagemagick "
                            "(scripts/setup does) to run the real-window test";
    TVirtualScreen Screen;
    ASSERT_FALSE(Screen.Display.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", Screen.Display.c_str(), 1);

    // DISPLAY is set by now, and it has to be: child processes, xdotool's included, inherit the
    // environment as it is when they start.
    TProgramDir Program;
    Program.WriteOptions();
    Program.Start(false);
    ASSERT_TRUE(Program.WaitListening());
    const std::string Main = FindWindow("VelaHostra门锁接口");
    ASSERT_FALSE(Main.empty()) << "no main window";

    Keys(Main, "alt+t o"); // 工具(&T) → 选项(&O)...
    const std::string Prompt = FindWindow("请输入管理员密码");
    ASSERT_FALSE(Prompt.empty()) << "no password prompt";
    Type(Prompt, "wrong");
    Keys(Prompt, "Return");
    const std::string Box = FindWindow("提示");
    ASSERT_FALSE(Box.empty()) << "no wrong-password message";
    Keys(Box, "Return");
    // The same prompt must still be open after the wrong password. Its field is emptied first, so
    // that the second try is "admin" and not "wrongadmin".
    Keys(Prompt, "ctrl+a BackSpace");
    Type(Prompt, "admin");
    Keys(Prompt, "Return");
    const std::string Options = FindWindow("LevelV3门锁接口配置");
    ASSERT_FALSE(Options.empty()) << "no option dialog";
    const std::string Shot = std::string(VELAHOSTRA_ARTIFACT_DIR) + "/real-window.png";
    // Shell hides a failed capture, so the test looks for the file instead. The directory made
    // here also serves the second screenshot.
    Shell("mkdir -p '" VELAHOSTRA_ARTIFACT_DIR "' && import -window root '" + Shot + "'");
    EXPECT_TRUE(std::filesystem::exists(Shot));
    Keys(Options, "Escape");

    Keys(Main, "alt+t s"); // 工具(&T) → 系统设置(&S)...
    // The password given for 选项 does not carry over: each protected menu entry used here has to
    // ask again.
    const std::string SettingsPrompt = FindWindow("请输入管理员密码");
    ASSERT_FALSE(SettingsPrompt.empty()) << "no password prompt for 系统设置";
    Type(SettingsPrompt, "admin");
    Keys(SettingsPrompt, "Return");
    const std::string Settings = FindWindow("系统设置");
    ASSERT_FALSE(Settings.empty()) << "no 系统设置 dialog";
    const std::string SettingsShot = std::string(VELAHOSTRA_ARTIFACT_DIR) + "/system-settings.png";
    Shell("import -window " + Settings + " '" + SettingsShot + "'");
    EXPECT_TRUE(std::filesystem::exists(SettingsShot));
    Keys(Settings, "Escape");

    Keys(Main, "alt+f x"); // 文件(&F) → 退出(&X)
    const std::string ExitPrompt = FindWindow("请输入管理员密码");
    ASSERT_FALSE(ExitPrompt.empty()) << "no password prompt on exit";
    Type(ExitPrompt, "admin");
    Keys(ExitPrompt, "Return");
    EXPECT_EQ(Program.Stop(0, 20000), 0); // signal 0: only wait for the exit
    // Leaving through the menu must end with the release call, with nothing journalled after it.
    EXPECT_EQ(Program.Journal().back(), "LV3_FreeSystem");
    // Both dialogs were left with Escape, and the options file must hold no PortName entry
    // afterwards.
    EXPECT_EQ(ReadBytes(Program.File("Option.ini")).find("PortName"), std::string::npos);
}

TEST(RealWindow, ACardIssuedByThePmsIsInTheRecordsWindow) {
    for (const char* Tool : {"Xvfb", "xdotool", "import"})
        if (!Have(Tool))
            GTEST_SKIP() << Tool << " is missing: scripts/setup installs it";
    TVirtualScreen Screen;
    ASSERT_FALSE(Screen.Display.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", Screen.Display.c_str(), 1);

    TProgramDir Program;
    ASSERT_EQ(Program.Setup("admin\n"), 0);
    Program.WriteOptions("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    Program.Start(false);
    ASSERT_TRUE(Program.WaitListening());
    const std::string Main = FindWindow("VelaHostra门锁接口");
    ASSERT_FALSE(Main.empty()) << "no main window";
    // The arrival date is in double quotes so that the shell fills in today's date; the other
    // arguments are in single quotes and pass unchanged.
    const std::string Issued =
        Shell("'" + Program.File("velahostra-pms") + "' --port " + std::to_string(Program.Port) +
              " issue 00/01/08 'Wang Wu' \"$(date +%F) 14:00:00\" '2099-03-03 12:00:00'");
    ASSERT_NE(Issued.find("<ResultCode>200</ResultCode>"), std::string::npos) << Issued;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // the status bar's next look
    const std::string Artifacts = VELAHOSTRA_ARTIFACT_DIR;
    Shell("mkdir -p '" + Artifacts + "' && import -window " + Main + " '" + Artifacts +
          "/main-window.png'");

    Keys(Main, "alt+t r"); // 工具(&T) → 发卡记录(&R), no password
    const std::string Records = FindWindow("发卡记录");
    ASSERT_FALSE(Records.empty()) << "no records window";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the reader's first look
    Shell("import -window " + Records + " '" + Artifacts + "/issue-records.png'");
    // What the window shows, through its own export: alt+e, then the file name.
    const std::string Csv = Program.WorkingDir.File("shown.csv");
    Keys(Records, "alt+e");
    const std::string Save = FindWindow("导出发卡记录");
    ASSERT_FALSE(Save.empty()) << "no save dialog";
    // Selects whatever name the dialog suggests, so that the typed path replaces it.
    Keys(Save, "ctrl+a");
    Type(Save, Csv);
    Keys(Save, "Return");
    // Keys returns once the keystrokes are sent, not once the file is written, hence the wait of
    // up to about 5 s.
    for (int I = 0; I < 100 && !std::filesystem::exists(Csv); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string Shown = ReadBytes(Csv);
    // Room 00/01/08 appears as 000108. The commas inside the pattern require these four values to
    // be whole, neighbouring columns in this order.
    EXPECT_NE(Shown.find(",\"000108\",\"169552957\",\"首卡\",\"Wang Wu\","), std::string::npos)
        << Shown;
    // Searched for separately, which leaves open where the outcome stands among the columns.
    EXPECT_NE(Shown.find(",\"成功\""), std::string::npos) << Shown;
    EXPECT_EQ(Program.Stop(), 0);
}
