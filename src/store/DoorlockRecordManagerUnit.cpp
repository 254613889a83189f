#include "store/DoorlockRecordManagerUnit.h"

#include "config/LogFileUnit.h"
#include "store/PgRecordStore.h"
#include "store/SqliteRecordStore.h"

TDoorlockRecordManager* DoorlockRecordManager = nullptr;

TDoorlockRecordManager::TDoorlockRecordManager(TLogFile& Log) : LogFile(Log) {}

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

TRecordStore& TDoorlockRecordManager::Backend() {
    std::call_once(Chosen, [this] {
        if (RoomStore.empty())
            Store = std::make_unique<TSqliteRecordStore>(DatabasePath);
        else
            Store = std::make_unique<TPgRecordStore>(RoomStore);
    });
    return *Store;
}

void TDoorlockRecordManager::Log(const std::string& Message) {
    LogFile.Write(Message);
}

void TDoorlockRecordManager::Failed(const std::string& Message) {
    {
        std::lock_guard Lock(StatusMutex);
        LastError = Message;
    }
    Log(Message);
}

void TDoorlockRecordManager::Succeeded() {
    std::lock_guard Lock(StatusMutex);
    LastError.clear();
}

TDoorlockRecordManager::TStoreStatus TDoorlockRecordManager::Status() const {
    std::lock_guard Lock(StatusMutex);
    return {LastError.empty(), LastError, RoomStore.empty() ? "Client.mdb" : "shared ledger"};
}

std::unique_ptr<TRecordStore> TDoorlockRecordManager::OpenReader() const {
    if (RoomStore.empty())
        return std::make_unique<TSqliteRecordStore>(DatabasePath);
    return std::make_unique<TPgRecordStore>(RoomStore);
}

void TDoorlockRecordManager::Open() {
    try {
        Backend().Open();
        Succeeded();
    } catch (const std::exception& Error) {
        std::lock_guard Lock(StatusMutex);
        LastError = Error.what();
        throw;
    }
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
    return LookUpRoom(RoomNo).Time;
}

TDoorlockRecordManager::TRoomLookup TDoorlockRecordManager::LookUpRoom(const std::string& RoomNo) {
    try {
        const auto Time = Backend().RoomTime(RoomNo);
        Succeeded();
        if (!Time || *Time == 0)
            return {TLookup::NoTime};
        return {TLookup::Found, *Time};
    } catch (const EUnreadableTime& Error) {
        Failed(Error.what());
        return {TLookup::Unreadable};
    } catch (const std::exception& Error) {
        Failed(Error.what());
        return {TLookup::Failed};
    }
}

void TDoorlockRecordManager::UpdateRoomCheckInTime(const std::string& RoomNo,
                                                   TDateTime LastCheckInTime) {
    TRecordStore::TRoomUpdate Update;
    try {
        Update = Backend().UpdateRoom(RoomNo, LastCheckInTime);
        Succeeded();
    } catch (const std::exception& Error) {
        Failed(Error.what());
        return;
    }
    if (Update.Added)
        Log("新建房间" + RoomNo);
    else if (Update.Changed == 0 && !InsertRoomLogged(RoomNo, LastCheckInTime))
        Log("创建房间失败");
}

bool TDoorlockRecordManager::InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    return InsertRoomLogged(RoomNo, LastCheckInTime);
}

bool TDoorlockRecordManager::InsertRoomLogged(const std::string& RoomNo,
                                              TDateTime LastCheckInTime) {
    try {
        const bool Added = Backend().InsertRoom(RoomNo, LastCheckInTime);
        Succeeded();
        if (!Added)
            return false;
    } catch (const std::exception& Error) {
        Failed(Error.what());
        return false;
    }
    Log("新建房间" + RoomNo);
    return true;
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    int CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) {
    try {
        Backend().AddIssueRecord({RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,
                                  CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime});
        Succeeded();
    } catch (const std::exception& Error) {
        Failed(Error.what());
    }
}
