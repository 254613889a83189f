#include "store/DoorlockRecordManagerUnit.h"

#include "config/LogFileUnit.h"
#include "store/LedgerConnection.h"
#include "store/LedgerOutbox.h"
#include "store/LedgerReplay.h"
#include "store/PgRecordStore.h"
#include "store/SqliteRecordStore.h"

TDoorlockRecordManager* DoorlockRecordManager = nullptr;

namespace {

// How often the replay tries a ledger that did not answer: well within the 30 s a hotel may
// wait for a desk's outbox to reach the ledger after the server is back.
constexpr auto ReplayInterval = std::chrono::seconds(3);
// Entries replayed per read of the outbox.
constexpr int ReplayBatch = 100;

// A server that does not answer costs a request the whole wait: while it lasts and the replay
// watches the server, requests do not wait for it again, each of them. (A refused connection
// costs nothing, so requests go on trying and find the server back at once.)
bool Silent(const std::exception& Error) {
    const auto* Ledger = dynamic_cast<const ELedgerError*>(&Error);
    return Ledger && Ledger->Fault == TLedgerFault::TimedOut;
}

} // namespace

struct TDoorlockRecordManager::TDeferred {
    TLedgerOutbox::TEntry Entry;
    std::string What; // for the log line
};

TDoorlockRecordManager::TDoorlockRecordManager(TLogFile& Log) : LogFile(Log) {}

TDoorlockRecordManager::~TDoorlockRecordManager() {
    Interrupt();
    std::unique_ptr<TLedgerReplay> Stopping;
    {
        std::lock_guard Lock(StatusMutex);
        Stopping = std::move(Replayer);
    }
    Stopping.reset(); // its thread may still look for it meanwhile
}

void TDoorlockRecordManager::WakeReplay() {
    std::lock_guard Lock(StatusMutex);
    if (Replayer)
        Replayer->Wake();
}

TRecordStore& TDoorlockRecordManager::Backend() {
    std::call_once(Chosen, [this] {
        if (RoomStore.empty()) {
            Store = std::make_unique<TSqliteRecordStore>(DatabasePath);
            return;
        }
        auto Shared = std::make_unique<TPgRecordStore>(
            RoomStore, DeskName.empty() ? TPgRecordStore::ThisDesk() : DeskName);
        Ledger = Shared.get();
        Store = std::move(Shared);
        if (!OutboxPath.empty()) {
            Outbox = std::make_unique<TLedgerOutbox>(OutboxPath);
            auto Started =
                std::make_unique<TLedgerReplay>([this] { return Replay(); }, ReplayInterval);
            std::lock_guard Lock(StatusMutex);
            Replayer = std::move(Started);
        }
    });
    // While a silent server lasts, the replay is what waits for it.
    if (Outbox) {
        std::shared_ptr<const std::exception> Down;
        {
            std::lock_guard Lock(StatusMutex);
            Down = DownError;
        }
        if (const auto* Fault = dynamic_cast<const ELedgerError*>(Down.get());
            Fault && Silent(*Fault))
            throw *Fault;
    }
    return *Store;
}

void TDoorlockRecordManager::Log(const std::string& Message) {
    LogFile.Write(Message);
}

void TDoorlockRecordManager::Failed(const std::exception& Error, const std::string& Then) {
    {
        std::lock_guard Lock(StatusMutex);
        LastError = Error.what();
    }
    if (Ledger)
        LedgerFailed(Error, false);
    Log(Error.what() + Then);
}

void TDoorlockRecordManager::Succeeded() {
    if (Ledger) {
        LedgerAnswered();
        return;
    }
    std::lock_guard Lock(StatusMutex);
    LastError.clear();
}

void TDoorlockRecordManager::LedgerAnswered() {
    bool Recovered = false;
    {
        std::lock_guard Lock(StatusMutex);
        Recovered = !Reachable;
        Reachable = true;
        // The ledger is the store: its answer (a request's or the replay's) ends the failure.
        LastError.clear();
        DeferSaid = false;
        DownError.reset();
        DownReason.clear();
        DownHeadline.clear();
        DownMessage.clear();
    }
    if (Recovered) {
        Log("共享房间记录库已恢复应答");
        WakeReplay();
    }
}

void TDoorlockRecordManager::LedgerFailed(const std::exception& Error, bool LogChange) {
    const auto* Fault = dynamic_cast<const ELedgerError*>(&Error);
    bool Changed = false, WentDown = false;
    {
        std::lock_guard Lock(StatusMutex);
        WentDown = Reachable;
        if (Reachable)
            DownSince = std::chrono::system_clock::now();
        Reachable = false;
        if (Fault)
            DownError = std::make_shared<ELedgerError>(*Fault);
        else
            DownError.reset();
        DownReason = Fault ? ELedgerError::Code(Fault->Fault) : "error";
        DownHeadline = Fault ? Fault->Headline() : "共享房间记录库出错";
        Changed = DownMessage != Error.what();
        DownMessage = Error.what();
    }
    if (LogChange && Changed)
        Log(Error.what());
    if (WentDown)
        WakeReplay(); // it watches the server from now on
}

TDoorlockRecordManager::TStoreStatus TDoorlockRecordManager::Status() const {
    TStoreStatus Out;
    {
        std::lock_guard Lock(StatusMutex);
        Out.Ok = LastError.empty();
        Out.Error = LastError;
        Out.Kind = RoomStore.empty() ? "Client.mdb" : "shared ledger";
        Out.LedgerReachable = Reachable;
        if (!Reachable)
            Out.LedgerDownSince = DownSince;
        Out.LedgerReason = DownReason;
        Out.LedgerHeadline = DownHeadline;
        Out.LedgerMessage = DownMessage;
    }
    if (Outbox)
        Out.Outbox = Outbox->Waiting();
    return Out;
}

void TDoorlockRecordManager::Interrupt() {
    if (Ledger)
        Ledger->Abort();
}

std::unique_ptr<TRecordStore> TDoorlockRecordManager::OpenReader() const {
    if (RoomStore.empty())
        return std::make_unique<TSqliteRecordStore>(DatabasePath);
    return std::make_unique<TPgRecordStore>(RoomStore, DeskName.empty() ? TPgRecordStore::ThisDesk()
                                                                        : DeskName);
}

void TDoorlockRecordManager::SettleInterrupted() {
    if (Settled)
        return;
    int Interrupted = 0;
    try {
        if (Outbox)
            Interrupted += Outbox->InterruptRunning();
        Interrupted += Backend().InterruptRunning();
    } catch (const std::exception& Error) {
        Failed(Error, "；上次运行中断的写卡请求暂无法标记");
        return;
    }
    Settled = true;
    if (Interrupted > 0)
        Log("上次运行在写卡时中断的请求 " + std::to_string(Interrupted) +
            " 个：不知是否已写卡，其请求号不再写卡，按 interrupted 应答");
}

void TDoorlockRecordManager::Open() {
    try {
        Backend().Open();
        Succeeded();
        SettleInterrupted();
    } catch (const std::exception& Error) {
        {
            std::lock_guard Lock(StatusMutex);
            LastError = Error.what();
        }
        if (Ledger)
            LedgerFailed(Error, false);
        throw;
    }
}

void TDoorlockRecordManager::Defer(const TDeferred& Deferred, const std::exception& Error) {
    if (!Outbox) {
        Failed(Error);
        return;
    }
    try {
        Outbox->Add(Deferred.Entry);
    } catch (const std::exception& OutboxError) {
        Failed(Error,
               std::string("；") + Deferred.What + "无法存入本机待发队列：" + OutboxError.what());
        return;
    }
    Failed(Error, "；" + Deferred.What + "已存入本机待发队列，共享房间记录库恢复后补写");
    std::lock_guard Lock(StatusMutex);
    DeferSaid = true;
}

void TDoorlockRecordManager::Defer(const TDeferred& Deferred, const std::exception_ptr& Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& Raised) {
        Defer(Deferred, Raised);
    }
}

bool TDoorlockRecordManager::DeferWhileDown(const TDeferred& Deferred) {
    if (!Outbox)
        return false;
    std::string Down;
    bool First = false;
    {
        std::lock_guard Lock(StatusMutex);
        if (Reachable)
            return false;
        Down = DownHeadline;
        First = !DeferSaid;
    }
    try {
        Outbox->Add(Deferred.Entry);
    } catch (const std::exception&) {
        return false; // then the ledger is tried after all, and both failures are logged
    }
    // One line an outage (it may have begun at start-up, before any card): the status shows how
    // many wait, and the replay logs how many it wrote.
    if (First) {
        {
            std::lock_guard Lock(StatusMutex);
            DeferSaid = true;
        }
        Log(Deferred.What + "已存入本机待发队列 " + Outbox->FileName() + "（" + Down +
            "）；共享房间记录库恢复前，首卡的开始时间与发卡记录都存入该队列，恢复后补写");
    }
    return true;
}

bool TDoorlockRecordManager::Replay() {
    std::vector<TLedgerOutbox::TEntry> Entries;
    try {
        Entries = Outbox->Oldest(ReplayBatch);
    } catch (const std::exception& Error) {
        LedgerFailed(Error, true);
        return false;
    }
    bool Down = false;
    {
        std::lock_guard Lock(StatusMutex);
        Down = !Reachable;
    }
    if (Entries.empty()) {
        if (!Down)
            return true;
        // Nothing waits, yet requests leave a silent server alone: find out whether it is back.
        try {
            Ledger->Open();
        } catch (const std::exception& Error) {
            LedgerFailed(Error, true);
            return false;
        }
        LedgerAnswered();
        return true;
    }
    size_t Written = 0;
    for (const auto& Entry : Entries) {
        try {
            switch (Entry.Kind) {
            case TLedgerOutbox::TKind::RoomTime:
                Ledger->UpdateRoomIfNewer(Entry.RoomNo, Entry.Time);
                break;
            case TLedgerOutbox::TKind::NewRoom:
                Ledger->InsertRoom(Entry.RoomNo, Entry.Time);
                break;
            case TLedgerOutbox::TKind::Record:
                Ledger->AddIssueRecord(Entry.Record);
                break;
            }
            Outbox->Remove(Entry.Seq);
        } catch (const std::exception& Error) {
            if (Written > 0)
                Log("本机待发队列中的 " + std::to_string(Written) + " 条已补写到共享房间记录库");
            LedgerFailed(Error, true);
            return false;
        }
        ++Written;
    }
    LedgerAnswered();
    SettleInterrupted();
    std::int64_t Left = 0;
    try {
        Left = Outbox->Count();
    } catch (const std::exception&) {
        Left = 1;
    }
    Log("本机待发队列中的 " + std::to_string(Written) + " 条已补写到共享房间记录库" +
        (Left == 0 ? "" : "，还有 " + std::to_string(Left) + " 条"));
    return Left == 0;
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
    return LookUpRoom(RoomNo).Time;
}

TDoorlockRecordManager::TRoomLookup TDoorlockRecordManager::LookUpRoom(const std::string& RoomNo) {
    // A first card of this desk that the ledger has not heard of yet is the room's newest.
    std::optional<TDateTime> Waiting;
    const auto FromOutbox = [&] {
        try {
            Backend();
        } catch (const std::exception&) {
        }
        if (Outbox) {
            try {
                Waiting = Outbox->RoomTime(RoomNo);
            } catch (const std::exception& Error) {
                Log(Error.what());
            }
        }
    };
    FromOutbox();
    // While the ledger is known to be away, this desk's own first card is the answer: no wait,
    // no line per copy.
    if (Waiting) {
        std::lock_guard Lock(StatusMutex);
        if (!Reachable)
            return {TLookup::Found, *Waiting};
    }
    try {
        const auto Time = Backend().RoomTime(RoomNo);
        Succeeded();
        TDateTime Newest = Time ? *Time : 0;
        if (Waiting && *Waiting > Newest)
            Newest = *Waiting;
        if (Newest == 0)
            return {TLookup::NoTime};
        return {TLookup::Found, Newest};
    } catch (const EUnreadableTime& Error) {
        Failed(Error);
        return {TLookup::Unreadable};
    } catch (const std::exception& Error) {
        if (Waiting) {
            Failed(Error, "；房间" + RoomNo + "取本机待发队列中首卡的开始时间");
            return {TLookup::Found, *Waiting};
        }
        Failed(Error);
        return {TLookup::Failed};
    }
}

void TDoorlockRecordManager::UpdateRoomCheckInTime(const std::string& RoomNo,
                                                   TDateTime LastCheckInTime) {
    const TDeferred Deferred = RoomDeferred(RoomNo, LastCheckInTime);
    if (DeferWhileDown(Deferred))
        return;
    TRecordStore::TRoomUpdate Update;
    try {
        Update = Backend().UpdateRoom(RoomNo, LastCheckInTime);
    } catch (const std::exception& Error) {
        Defer(Deferred, Error);
        return;
    }
    RoomUpdated(RoomNo, LastCheckInTime, Update);
}

TDoorlockRecordManager::TDeferred TDoorlockRecordManager::RoomDeferred(const std::string& RoomNo,
                                                                       TDateTime LastCheckInTime) {
    return {{0, TLedgerOutbox::TKind::RoomTime, RoomNo, LastCheckInTime, {}},
            "房间" + RoomNo + "的开始时间"};
}

void TDoorlockRecordManager::RoomUpdated(const std::string& RoomNo, TDateTime LastCheckInTime,
                                         const TRecordStore::TRoomUpdate& Update) {
    Succeeded();
    if (Update.Added)
        Log("新建房间" + RoomNo);
    else if (Update.Changed == 0 && !InsertRoomLogged(RoomNo, LastCheckInTime))
        Log("创建房间失败");
}

void TDoorlockRecordManager::AddFirstCard(const std::string& RoomNo, TDateTime LastCheckInTime,
                                          TIssueRecord Record) {
    const TDeferred Room = RoomDeferred(RoomNo, LastCheckInTime);
    if (!Shared() || DeferWhileDown(Room)) {
        if (!Shared())
            UpdateRoomCheckInTime(RoomNo, LastCheckInTime);
        AddIssueCardRecord(std::move(Record));
        return;
    }
    if (Record.RecordKey.empty())
        Record.RecordKey = NewRecordKey();
    TPgRecordStore::TFirstCard Written;
    try {
        Backend();
        Written = Ledger->UpdateRoomAndAddRecord(RoomNo, LastCheckInTime, Record);
    } catch (const std::exception& Error) {
        // Neither is known to have reached the ledger: each goes where it would have gone alone.
        Defer(Room, Error);
        AddIssueCardRecord(std::move(Record));
        return;
    }
    if (Written.RoomError)
        Defer(Room, Written.RoomError);
    else
        RoomUpdated(RoomNo, LastCheckInTime, Written.Room);
    if (Written.RecordError)
        Defer(RecordDeferred(Record), Written.RecordError);
    else
        RecordAdded();
}

bool TDoorlockRecordManager::InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    return InsertRoomLogged(RoomNo, LastCheckInTime);
}

bool TDoorlockRecordManager::InsertRoomLogged(const std::string& RoomNo,
                                              TDateTime LastCheckInTime) {
    const TDeferred Deferred{{0, TLedgerOutbox::TKind::NewRoom, RoomNo, LastCheckInTime, {}},
                             "房间" + RoomNo + "的开始时间"};
    if (DeferWhileDown(Deferred))
        return false;
    try {
        const bool Added = Backend().InsertRoom(RoomNo, LastCheckInTime);
        Succeeded();
        if (!Added)
            return false;
    } catch (const std::exception& Error) {
        Defer(Deferred, Error);
        return false;
    }
    Log("新建房间" + RoomNo);
    return true;
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    int CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) {
    TIssueRecord Record;
    Record.RegisterId = RegisterId;
    Record.CardNo = CardNo;
    Record.RoomNo = RoomNo;
    Record.CardType = CardType;
    Record.LastCheckInTime = LastCheckInTime;
    Record.CheckInTime = CheckInTime;
    Record.CheckOutTime = CheckOutTime;
    Record.IsCopy = IsCopy;
    Record.GuestName = GuestName;
    Record.OpratingTime = OpratingTime;
    AddIssueCardRecord(std::move(Record));
}

std::optional<TRequestOutcome> TDoorlockRecordManager::RequestOutcome(const std::string& RequestId,
                                                                      bool& Answered) {
    Answered = false;
    if (Shared()) {
        // While the ledger is known to be away a request must not wait for it: this run's own
        // ids are known without it.
        std::lock_guard Lock(StatusMutex);
        if (!Reachable)
            return std::nullopt;
    }
    try {
        auto Found = Backend().RequestOutcome(RequestId);
        Succeeded();
        Answered = true;
        return Found;
    } catch (const std::exception& Error) {
        // Known as a store failure like any other: the outage is noticed here, not one call later.
        Failed(Error, "；请求 " + RequestId + " 的发卡记录无法查找");
        return std::nullopt;
    }
}

std::optional<TCardRecords> TDoorlockRecordManager::CardRecords(const std::string& CardNo) {
    try {
        auto Found = Backend().CardRecords(CardNo);
        Succeeded();
        return Found;
    } catch (const std::exception& Error) {
        Failed(Error);
        return std::nullopt;
    }
}

void TDoorlockRecordManager::AddIssueCardRecord(TIssueRecord Record) {
    if (Record.RecordKey.empty() && !RoomStore.empty())
        Record.RecordKey = NewRecordKey();
    const TDeferred Deferred = RecordDeferred(Record);
    if (DeferWhileDown(Deferred))
        return;
    try {
        Backend().AddIssueRecord(Record);
        Succeeded();
    } catch (const std::exception& Error) {
        Defer(Deferred, Error);
        return;
    }
    RecordAdded();
}

TDoorlockRecordManager::TDeferred
TDoorlockRecordManager::RecordDeferred(const TIssueRecord& Record) {
    return {{0, TLedgerOutbox::TKind::Record, Record.RoomNo, 0, Record}, "发卡记录"};
}

void TDoorlockRecordManager::RecordAdded() {
    if (Ledger && Ledger->WithoutRecordKeys() && !WarnedNoKeys.exchange(true)) {
        Log("共享房间记录库的 T_IssueCardRecord 缺少 RecordKey "
            "列：连接中断后重写的发卡记录可能缺失；"
            "请运行 velahostra-setup --room-store 升级");
    }
}
