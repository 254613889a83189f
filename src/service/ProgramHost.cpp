/*
 * Brings up the objects the door-lock program runs on and takes them down again. The constructor
 * loads the options first because the log is made from them, then makes the log, then the record
 * store, which is given the log; an exception while the store opens is logged and start-up goes
 * on. StartEncoder is a later step, since the driver needs the lock options and the log. Teardown
 * runs the other way, with the log last.
 */
#include "service/ProgramHost.h"

#include "config/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/EncoderWorker.h"
#include "devices/LevelDoorlockUnit.h"
#include "platform/DateTime.h"
#include "platform/PlainFile.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/RecordRetention.h"
#include "store/ledger/PgConnInfo.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The files the service and the desks' window programs take turns on become the group's to read
// and write (an older version made some 0640). Only this user's own regular files with one link,
// each changed through the descriptor that was checked: a name a group member swaps for a link or
// another file meanwhile is never what gets the new mode.
void ShareStateFiles(const std::string& Dir) {
    for (const char* Name : {"Client.mdb", "Client.mdb-wal", "Client.mdb-shm", "LedgerOutbox.db",
                             "LedgerOutbox.db-wal", "LedgerOutbox.db-shm", "velahostra.lock"}) {
        std::string Why;
        const int Fd = OpenPlainFile(Dir + Name, O_RDONLY, 0, Why);
        if (Fd < 0)
            continue;
        struct stat File {};
        // A mode of 0640 becomes 0660, and so does 0644, which also loses the others' read bit;
        // 0660 is left alone. A change that fails is passed over.
        if (::fstat(Fd, &File) == 0 && File.st_uid == ::geteuid() && File.st_nlink == 1 &&
            (File.st_mode & 0660) != 0660) [[maybe_unused]]
            const int Changed = ::fchmod(Fd, (File.st_mode & 0660) | 0660);
        ::close(Fd);
    }
}

} // namespace

TProgramHost::TProgramHost(const std::string& Dir, const std::string& ACodeDir)
    : CodeDir(ACodeDir) {
    ShareStateFiles(Dir);
    LockOption = new TOption(Dir + "Option.ini");
    LockOption->Load();
    SysOption = new TSysOption(Dir + "Option.ini");
    SysOption->Load();
    LogFile = new TLogFile(TLogFile::NameFor(Dir, DateTime::Now()), *SysOption);
    // The options were loaded before there was a log, so what was ignored is reported now.
    for (const auto& Key : SysOption->IgnoredKeys)
        LogFile->Write("Option.ini 中的 " + Key + " 已忽略：安装版只从 " +
                       SysOption->SystemFileName +
                       " 读取此设置（root 所有；以 root 运行 velahostra-setup --allow 或 "
                       "--room-store 写入）");
    if (!SysOption->SystemFileProblem.empty())
        LogFile->Write(
            "未读取 " + SysOption->SystemFileName + "：" + SysOption->SystemFileProblem +
            "。在此之前只允许本机连接" +
            (SysOption->LedgerUnreadable.empty()
                 ? "，不使用共享房间记录库"
                 : "；本台设置为使用共享房间记录库，在此之前记录库不可用，复制卡将被拒绝") +
            "。请让该文件归 root 所有、只有 root 可写且服务用户可读"
            "（目录 0755、文件 0644；sudo velahostra-setup --allow … 会这样创建），"
            "然后重新启动程序。");
    if (!SysOption->RoomStore.empty() && !PgConnInfo::OnlyThisComputer(SysOption->RoomStore) &&
        !PgConnInfo::VerifiesServer(SysOption->RoomStore))
        LogFile->Write(
            "警告：共享房间记录库在另一台计算机上，但 RoomStore 没有 sslmode=verify-full："
            "网络上的任何人都可以冒充该服务器、决定复制卡的开始时间。请为服务器配置证书并"
            "设置 sslmode=verify-full sslrootcert=…");
    DoorlockRecordManager = new TDoorlockRecordManager(
        *LogFile, Dir + "Client.mdb",
        {SysOption->RoomStore, SysOption->DeskName, Dir + "LedgerOutbox.db",
         SysOption->LedgerUnreadable, Dir + "LedgerRoomMap.csv"});
    try {
        DoorlockRecordManager->Open();
    } catch (const std::exception& Error) {
        LogFile->Write(Error.what());
    }
    const bool Records = SysOption->SaveDoorlockRecord || SysOption->UseNativeDoorlockDb;
    // With a shared store it starts even at a retention of 0 days; with both record options off it
    // does not start at all.
    if (Records && (SysOption->RecordRetentionDays > 0 || DoorlockRecordManager->Shared())) {
        Retention = std::make_unique<TRecordRetention>(*DoorlockRecordManager, *LogFile, Dir,
                                                       SysOption->RecordRetentionDays);
        Retention->Start();
    }
}

TProgramHost::~TProgramHost() {
    StopEncoder();
    // Retention works on the record store, so it goes first. Each global is null before its object
    // is deleted.
    Retention.reset();
    delete std::exchange(DoorlockRecordManager, nullptr);
    delete std::exchange(LogFile, nullptr);
}

void TProgramHost::StartEncoder(std::function<void()> ShowOptionForm) {
    // A negative EncoderTimeoutSeconds, such as -5, reaches the worker as 0 seconds.
    Driver = std::make_unique<TLevelDoorlock>(*LockOption, *LogFile, CodeDir + "libLevelLock.so",
                                              std::move(ShowOptionForm));
    // One call into the encoder library at a time (on the encoder's own thread for a time-out).
    Encoder = std::make_unique<TEncoderWorker>(
        *Driver, *LogFile, std::chrono::seconds(std::max(SysOption->EncoderTimeoutSeconds, 0)));
    Encoder->Initialize();
    // Set only once Initialize has returned, so if that throws, the global keeps its earlier
    // value.
    Doorlock = Encoder.get();
}

// Does nothing without an encoder, so the destructor may call it after an earlier stop.
void TProgramHost::StopEncoder() {
    if (!Encoder)
        return;
    Encoder->Finalize();
    // The global is cleared before its worker is freed, and the worker goes before the driver it
    // was built on.
    Doorlock = nullptr;
    Encoder.reset();
    Driver.reset();
}
