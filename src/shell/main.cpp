// VelaHostra Interface: start-up and shutdown of the door-lock interface.

#include "config/LogFileUnit.h"
#include "config/OptionFormUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/LevelDoorlockUnit.h"
#include "platform/DateTime.h"
#include "platform/ProcessLimits.h"
#include "platform/ProgramDir.h"
#include "platform/qt/Application.h"
#include "shell/MainFormUnit.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace {

int Run() {
    RaiseOpenFileLimit();
    KeepNewFilesFromOthers();
    const std::string Dir = ProgramDir();
    LockOption = new TOption(Dir + "Option.ini");
    LockOption->Load();
    SysOption = new TSysOption(Dir + "Option.ini");
    SysOption->Load();
    LogFile = new TLogFile(TLogFile::NameFor(Dir, DateTime::Now()), *SysOption);

    DoorlockRecordManager = new TDoorlockRecordManager(*LogFile);
    try {
        DoorlockRecordManager->DatabasePath = Dir + "Client.mdb";
        DoorlockRecordManager->RoomStore = SysOption->RoomStore;
        DoorlockRecordManager->Open();
    } catch (const std::exception& Error) {
        LogFile->Write(Error.what());
    }

    {
        TApplication Application;
        auto* Driver =
            new TLevelDoorlock(*LockOption, *LogFile, Dir + "libLevelLock.so", ShowOptionForm);
        try {
            Driver->Initialize();
            ShowMainForm(Application, Driver);
            Driver->Finalize();
        } catch (...) {
            Doorlock = nullptr;
            delete Driver;
            throw;
        }
        Doorlock = nullptr;
        delete Driver;
    }

    delete std::exchange(DoorlockRecordManager, nullptr);
    delete std::exchange(LogFile, nullptr);
    return 0;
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
