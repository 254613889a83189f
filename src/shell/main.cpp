// VelaHostra Interface: start-up and shutdown of the door-lock interface.

#include "config/LogFileUnit.h"
#include "config/OptionFormUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/EncoderWorker.h"
#include "devices/LevelDoorlockUnit.h"
#include "platform/DateTime.h"
#include "platform/InstanceLock.h"
#include "platform/Privileges.h"
#include "platform/ProcessLimits.h"
#include "platform/ProgramDir.h"
#include "platform/qt/Application.h"
#include "platform/qt/MessageDialog.h"
#include "service/InstanceMessages.h"
#include "service/ProgramHost.h"
#include "shell/MainFormUnit.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace {

bool HasDisplay();

int Run() {
    RaiseOpenFileLimit();
    KeepNewFilesFromOthers();
    const std::string Dir = StateDir();
    // Started by root, it works as the state directory's owner, as the service does.
    if (const std::string Why = BecomeOwnerOf(Dir); !Why.empty()) {
        std::fprintf(stderr, "velahostra-interface: %s\n", Why.c_str());
        return 1;
    }
    if (!HasDisplay()) {
        // Without a desktop Qt would abort; the service is the program for such a computer.
        const std::string Line = "cannot open the display (neither DISPLAY nor WAYLAND_DISPLAY is "
                                 "set), use velahostra-service for a computer without a desktop";
        std::fprintf(stderr, "velahostra-interface: %s\n", Line.c_str());
        TSysOption Options(Dir + "Option.ini");
        Options.Load();
        TLogFile(TLogFile::NameFor(Dir, DateTime::Now()), Options).Write(Line);
        return 1;
    }
    std::string Why;
    TInstanceHolder Holder;
    auto Instance = TInstanceLock::Take(Dir, Why, "window", &Holder);
    if (!Instance) {
        // A second copy touches nothing: it says so and ends.
        const std::string Said = Why.rfind("cannot open", 0) == 0 ? InstanceOpenMessage(Dir, Why)
                                 : Holder.Pid.empty() && Holder.Kind.empty()
                                     ? Why
                                     : InstanceHeldMessage(Holder, Dir, Why);
        std::fprintf(stderr, "velahostra-interface: %s\nvelahostra-interface: %s\n", Said.c_str(),
                     Why.c_str());
        TApplication Application;
        // The command IT types stays on one line of the box.
        MessageDialog::ShowError(QString::fromStdString(Said).replace(
            QStringLiteral("systemctl stop velahostra-interface"),
            QStringLiteral("systemctl\u00A0stop\u00A0velahostra-interface")));
        return 1;
    }

    TProgramHost Host(Dir, ProgramDir());
    TApplication Application;
    try {
        Host.StartEncoder(ShowOptionForm);
        ShowMainForm(Application);
        Host.StopEncoder();
    } catch (...) {
        Doorlock = nullptr;
        throw;
    }
    return 0;
}

// A display to open: a desktop session, or a platform chosen on purpose (tests use offscreen).
bool HasDisplay() {
    const auto Set = [](const char* Name) {
        const char* Value = std::getenv(Name);
        return Value && *Value;
    };
    return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

} // namespace

int main() {
    try {
        return Run();
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "velahostra-interface: %s\n", Error.what());
        if (LogFile)
            LogFile->Write(Error.what());
        return 1;
    }
}
