#include "service/ProgramHost.h"

#include "config/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/EncoderWorker.h"
#include "devices/LevelDoorlockUnit.h"
#include "platform/DateTime.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <algorithm>
#include <chrono>
#include <utility>

TProgramHost::TProgramHost(const std::string& Dir, const std::string& CodeDir) : CodeDir(CodeDir) {
    LockOption = new TOption(Dir + "Option.ini");
    LockOption->Load();
    SysOption = new TSysOption(Dir + "Option.ini");
    SysOption->Load();
    LogFile = new TLogFile(TLogFile::NameFor(Dir, DateTime::Now()), *SysOption);
    DoorlockRecordManager = new TDoorlockRecordManager(*LogFile);
    try {
        DoorlockRecordManager->DatabasePath = Dir + "Client.mdb";
        DoorlockRecordManager->RoomStore = SysOption->RoomStore;
        DoorlockRecordManager->DeskName = SysOption->DeskName;
        DoorlockRecordManager->OutboxPath = Dir + "LedgerOutbox.db";
        DoorlockRecordManager->Open();
    } catch (const std::exception& Error) {
        LogFile->Write(Error.what());
    }
}

TProgramHost::~TProgramHost() {
    StopEncoder();
    delete std::exchange(DoorlockRecordManager, nullptr);
    delete std::exchange(LogFile, nullptr);
}

void TProgramHost::StartEncoder(std::function<void()> ShowOptionForm) {
    Driver = std::make_unique<TLevelDoorlock>(*LockOption, *LogFile, CodeDir + "libLevelLock.so",
                                              std::move(ShowOptionForm));
    // Every call into the encoder library runs on the encoder's own thread.
    Encoder = std::make_unique<TEncoderWorker>(
        *Driver, *LogFile, std::chrono::seconds(std::max(SysOption->EncoderTimeoutSeconds, 0)));
    Encoder->Initialize();
    Doorlock = Encoder.get();
}

void TProgramHost::StopEncoder() {
    if (!Encoder)
        return;
    Encoder->Finalize();
    Doorlock = nullptr;
    Encoder.reset();
    Driver.reset();
}
