// VelaHostra Interface: start-up and shutdown of the door-lock interface.

#include "config/LogFileUnit.h"
#include "config/OptionFormUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/EncoderWorker.h"
#include "devices/LevelDoorlockUnit.h"
#include "platform/DateTime.h"
#include "platform/ProcessLimits.h"
#include "platform/ProgramDir.h"
#include "platform/qt/Application.h"
#include "shell/MainFormUnit.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <algorithm>
#include <chrono>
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
        TLevelDoorlock Driver(*LockOption, *LogFile, Dir + "libLevelLock.so", ShowOptionForm);
        // Every call into the encoder library runs on the encoder's own thread.
        TEncoderWorker Encoder(Driver, *LogFile,
                               std::chrono::seconds(std::max(SysOption->EncoderTimeoutSeconds, 0)));
        try {
            Encoder.Initialize();
            ShowMainForm(Application, &Encoder);
            Encoder.Finalize();
        } catch (...) {
            Doorlock = nullptr;
            throw;
        }
        Doorlock = nullptr;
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
