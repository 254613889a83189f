#include "store/DoorlockRecordManagerUnit.h"

#include "config/LogFileUnit.h"
#include "store/ledger/LedgerConnection.h"
#include "store/ledger/LedgerWatch.h"
#include "store/ledger/PgRecordStore.h"
#include "store/local/SqliteRecordStore.h"
#include "store/outbox/LedgerDeferral.h"
#include "store/outbox/LedgerOutbox.h"
#include "store/outbox/LedgerReplay.h"
#include "store/outbox/OutboxReplay.h"

TDoorlockRecordManager* DoorlockRecordManager = nullptr;

namespace {

// How often the replay tries a ledger that did not answer: well within the 30 s a hotel may
// wait for a desk's outbox to reach the ledger after the server is back.
constexpr auto ReplayInterval = std::chrono::seconds(3);
// How often an idle desk asks its ledger, and how long an answer may take: a desk knows within
// 10 s that its server went away or came back.
constexpr auto WatchInterval = std::chrono::seconds(3);
// A server that stops just after an answer is asked again about 3 s later and given 5 s to reply,
// so the desk knows after some 8 s.
constexpr auto WatchWait = std::chrono::seconds(5);

std::string Desk(const TLedgerSettings& Ledger) {
    return Ledger.DeskName.empty() ? TPgRecordStore::ThisDesk() : Ledger.DeskName;
}

// The shared ledger the settings name (one whose settings could not be read fails with why).
std::unique_ptr<TPgRecordStore> OpenLedger(const TLedgerSettings& Ledger) {
    if (!Ledger.Unreadable.empty())
        return TPgRecordStore::Unreadable(Ledger.Unreadable, Desk(Ledger));
    return std::make_unique<TPgRecordStore>(Ledger.RoomStore, Desk(Ledger));
}

} // namespace

std::unique_ptr<TRecordStore> OpenRecordStore(const std::string& DatabasePath,
                                              const TLedgerSettings& Ledger) {
    if (!Ledger.Shared())
        return std::make_unique<TSqliteRecordStore>(DatabasePath);
    return OpenLedger(Ledger);
}

TDoorlockRecordManager::TDoorlockRecordManager(TLogFile& Log, std::string ADatabasePath,
                                               TLedgerSettings ALedger)
    : DatabasePath(std::move(ADatabasePath)), LedgerSettings(std::move(ALedger)), LogFile(Log),
      Health(LedgerSettings.Shared(), Log) {
    if (!Shared()) {
        Store = std::make_unique<TSqliteRecordStore>(DatabasePath);
    } else {
        // The ledger's own operations (one round trip for a first card, the watch's ping, the
        // replay) need it as what it is.
        auto Opened = OpenLedger(LedgerSettings);
        Ledger = Opened.get();
        Store = std::move(Opened);
        if (!LedgerSettings.OutboxPath.empty())
            Outbox = std::make_unique<TLedgerOutbox>(LedgerSettings.OutboxPath);
        if (!LedgerSettings.RoomMapPath.empty())
            RememberedMap.KeepIn(LedgerSettings.RoomMapPath);
    }
    Deferral = std::make_unique<TLedgerDeferral>(Outbox.get(), Health, Log);
    Health.OnChange([this] {
        std::lock_guard Lock(ReplayerMutex);
        if (Replayer)
            Replayer->Wake();
    });
    if (Outbox) {
        auto Started = std::make_unique<TLedgerReplay>(
            [this] {
                return ReplayOutbox(*Outbox, *Ledger, Health, LogFile,
                                    [this] { SettleInterrupted(); });
            },
            ReplayInterval);
        std::lock_guard Lock(ReplayerMutex);
        Replayer = std::move(Started);
    }
    if (Ledger)
        Watch = std::make_unique<TLedgerWatch>([this] { LookAtLedger(); }, WatchInterval);
}

namespace {

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void TDoorlockRecordManager::LedgerAnswered(bool Answered) {
    AnsweredAt = Answered ? SteadyMs() : 0;
}

void TDoorlockRecordManager::LookAtLedger() {
    // A desk that beats for the hotel link has just heard from the ledger: no second question.
    const bool Heard =
        SteadyMs() - AnsweredAt.load() <
        2 * std::chrono::duration_cast<std::chrono::milliseconds>(WatchInterval).count();
    if (!Heard) {
        try {
            Ledger->Ping(WatchWait);
        } catch (const ELedgerError& Error) {
            if (Error.Fault != TLedgerFault::Stopped)
                Health.LedgerFailed(Error, true);
            return;
        }
    }
    Health.Answered();
    SettleInterrupted();
    // What setup put back from the dead letters is found without waiting for a request.
    std::lock_guard Lock(ReplayerMutex);
    if (Replayer)
        Replayer->Wake();
}

// The order matters: Interrupt() first ends waits for the ledger, so the threads can finish. The
// watch goes next, since its look uses Health and Replayer, and the replay last, while the outbox
// and the store it writes to still exist.
TDoorlockRecordManager::~TDoorlockRecordManager() {
    Interrupt();
    Watch.reset();
    // Replayer is moved out under the lock but destroyed after it is released; otherwise its
    // thread could wait for the mutex while this one waits for the thread.
    std::unique_ptr<TLedgerReplay> Stopping;
    {
        std::lock_guard Lock(ReplayerMutex);
        Stopping = std::move(Replayer);
    }
    Stopping.reset(); // its thread may still look for it meanwhile
}

// Unlike the card operations, this catches nothing and leaves Health alone, so the caller must
// handle the failure, including the one Backend() throws at once for a silent ledger.
int TDoorlockRecordManager::ForgetGuests(const std::string& EndedBefore, int Batch) {
    return Backend().ForgetGuests(EndedBefore, Batch);
}

int TDoorlockRecordManager::ForgetWaitingGuests(const std::string& EndedBefore) {
    return Outbox ? Outbox->ForgetGuests(EndedBefore) : 0;
}

// Call it inside the try block that handles store failures, as it can throw before the store is
// touched. Without an outbox even a silent ledger is asked, since a write would have nowhere else
// to go.
TRecordStore& TDoorlockRecordManager::Backend() {
    if (Outbox)
        if (const auto Silent = Health.Silent())
            throw *Silent;
    return *Store;
}

void TDoorlockRecordManager::Log(const std::string& Message) {
    LogFile.Write(Message);
}

TDoorlockRecordManager::TStoreStatus TDoorlockRecordManager::Status() const {
    TStoreStatus Out;
    static_cast<TStoreHealth::TStatus&>(Out) = Health.Status();
    Out.Kind = Shared() ? "shared ledger" : "Client.mdb";
    if (Outbox) {
        Out.Outbox = Outbox->Waiting();
        Out.Refused = Outbox->Refusals();
        Out.OutboxSince = Outbox->OldestWaiting();
    }
    return Out;
}

void TDoorlockRecordManager::Interrupt() {
    if (Ledger)
        Ledger->Abort();
}

std::unique_ptr<TRecordStore> TDoorlockRecordManager::OpenReader() const {
    return OpenRecordStore(DatabasePath, LedgerSettings);
}

// Only informs: a failure is swallowed here so that it cannot make Open() fail after the store has
// opened.
void TDoorlockRecordManager::LogWhatTheStoreLacks() {
    try {
        if (const std::string Missing = Store->Lacks(); !Missing.empty())
            LogFile.Write(
                DatabasePath + " 是旧版本建立的，缺少" + Missing +
                "：发卡照常，但发卡记录窗口在记录很多时会变慢。请运行 velahostra-setup "
                "目录 --upgrade-store（安装版：sudo velahostra-setup --upgrade-store）补上。");
    } catch (const std::exception&) {
        // Opening succeeded a moment ago; a failure here shows at the next operation.
    }
}

// Called by Open(), the watch and the replay, whichever reaches an answering store first. A
// failure leaves Settled false, so the next caller tries again.
void TDoorlockRecordManager::SettleInterrupted() {
    if (Settled)
        return;
    int Interrupted = 0;
    try {
        if (Outbox)
            Interrupted += Outbox->InterruptRunning();
        // Asks Store directly, so a ledger held to be silent is really tried instead of being
        // turned down by Backend().
        Interrupted += Store->InterruptRunning();
    } catch (const std::exception& Error) {
        Health.Failed(Error, "；上次运行中断的写卡请求暂无法标记");
        return;
    }
    // Two threads can pass the first check together; the exchange lets just one of them go on to
    // the log line.
    if (Settled.exchange(true))
        return;
    if (Interrupted > 0)
        Log("上次运行在写卡时中断的请求 " + std::to_string(Interrupted) +
            " 个：不知是否已写卡，其请求号不再写卡，按 interrupted 应答");
}

// Goes to Store directly, not through Backend(). A failure is recorded in Health before it is
// passed on, so the status shows it even if the caller carries on.
void TDoorlockRecordManager::Open() {
    try {
        Store->Open();
    } catch (const std::exception& Error) {
        Health.OpenFailed(Error);
        throw;
    }
    Health.Answered();
    LogWhatTheStoreLacks();
    SettleInterrupted();
    // What setup put back from the dead letters is found without waiting for a request.
    std::lock_guard Lock(ReplayerMutex);
    if (Replayer)
        Replayer->Wake();
}

std::unique_ptr<TLedgerConnection> TDoorlockRecordManager::LedgerConnection() {
    return Ledger ? Ledger->Dedicated() : nullptr;
}

// A failed or unreadable lookup also gives 0, the default of TRoomLookup::Time. Callers that must
// tell these apart use LookUpRoom.
TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
    return LookUpRoom(RoomNo).Time;
}

TDoorlockRecordManager::TRoomLookup TDoorlockRecordManager::LookUpRoom(const std::string& RoomNo) {
    // A first card of this desk that the ledger has not heard of yet is the room's newest.
    std::optional<TDateTime> Waiting;
    // An outbox that cannot be read is only logged; the lookup then goes on as if nothing were
    // waiting.
    if (Outbox) {
        try {
            Waiting = Outbox->RoomTime(RoomNo);
        } catch (const std::exception& Error) {
            Log(Error.what());
        }
    }
    // While the ledger is known to be away, this desk's own first card is the answer: no wait,
    // no line per copy.
    if (Waiting && Health.Down())
        return {TLookup::Found, *Waiting};
    try {
        const auto Time = Backend().RoomTime(RoomNo);
        Health.Answered();
        // The later time wins: with 14:00 waiting here, a ledger time of 10:00 gives 14:00, and
        // one of 15:00 gives 15:00. A room without a stored time counts as 0, so a waiting time
        // beats it.
        TDateTime Newest = Time ? *Time : 0;
        if (Waiting && *Waiting > Newest)
            Newest = *Waiting;
        if (Newest == 0)
            return {TLookup::NoTime};
        return {TLookup::Found, Newest};
    } catch (const EUnreadableTime& Error) {
        Health.Failed(Error);
        return {TLookup::Unreadable};
    } catch (const std::exception& Error) {
        // The ledger failed during this very call, so the waiting time is still returned as Found,
        // with a log line saying where it came from.
        if (Waiting) {
            Health.Failed(Error, "；房间" + RoomNo + "取本机待发队列中首卡的开始时间");
            return {TLookup::Found, *Waiting};
        }
        Health.Failed(Error);
        return {TLookup::Failed};
    }
}

void TDoorlockRecordManager::UpdateRoomCheckInTime(const std::string& RoomNo,
                                                   TDateTime LastCheckInTime) {
    // Built before the first attempt, so that the same item is kept whether the ledger was already
    // down or fails now.
    const auto Item = TLedgerDeferral::RoomTime(RoomNo, LastCheckInTime);
    if (Deferral->WhileDown(Item))
        return;
    TRecordStore::TRoomUpdate Update;
    try {
        Update = Backend().UpdateRoom(RoomNo, LastCheckInTime);
    } catch (const std::exception& Error) {
        Deferral->Defer(Item, Error);
        return;
    }
    // Stands outside the try block: the room time has been stored by now, and trouble in the
    // follow-up must not queue it again.
    RoomUpdated(RoomNo, LastCheckInTime, Update);
}

void TDoorlockRecordManager::RoomUpdated(const std::string& RoomNo, TDateTime LastCheckInTime,
                                         const TRecordStore::TRoomUpdate& Update) {
    Health.Answered();
    // An added room is logged and changed rows need nothing more. Neither added nor changed means
    // the room is still missing, so InsertRoom is tried, which logs its own success.
    if (Update.Added)
        Log("新建房间" + RoomNo);
    else if (Update.Changed == 0 && !InsertRoom(RoomNo, LastCheckInTime))
        Log("创建房间失败");
}

void TDoorlockRecordManager::AddFirstCard(const std::string& RoomNo, TDateTime LastCheckInTime,
                                          TIssueRecord Record) {
    const auto Room = TLedgerDeferral::RoomTime(RoomNo, LastCheckInTime);
    // For Client.mdb the test stops at Shared() and the two writes are made one after the other.
    // When the ledger is down, WhileDown has already taken the room time, so only the record is
    // left; updating the room again would queue it twice.
    if (!Shared() || Deferral->WhileDown(Room)) {
        if (!Shared())
            UpdateRoomCheckInTime(RoomNo, LastCheckInTime);
        AddIssueCardRecord(std::move(Record));
        return;
    }
    // Set before the first send: if the connection breaks after the ledger took the row, the copy
    // written later carries the same key.
    if (Record.RecordKey.empty())
        Record.RecordKey = NewRecordKey();
    TPgRecordStore::TFirstCard Written;
    try {
        // Called only for its exception, which skips the round trip while the ledger is silent;
        // the write itself needs the ledger's own type.
        Backend();
        Written = Ledger->UpdateRoomAndAddRecord(RoomNo, LastCheckInTime, Record);
    } catch (const std::exception& Error) {
        // Neither is known to have reached the ledger: each goes where it would have gone alone.
        Deferral->Defer(Room, Error);
        AddIssueCardRecord(std::move(Record));
        return;
    }
    // The two halves succeed or fail separately, so one may be stored while the other is deferred.
    if (Written.RoomError)
        Deferral->Defer(Room, Written.RoomError);
    else
        RoomUpdated(RoomNo, LastCheckInTime, Written.Room);
    if (Written.RecordError)
        Deferral->Defer(TLedgerDeferral::Record(Record), Written.RecordError);
    else
        RecordAdded();
}

// False covers three cases: the write was deferred because the ledger is down, it failed and was
// deferred, or the store answered that it added nothing. Only the last leaves nothing with
// Deferral.
bool TDoorlockRecordManager::InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    const auto Item = TLedgerDeferral::NewRoom(RoomNo, LastCheckInTime);
    if (Deferral->WhileDown(Item))
        return false;
    try {
        const bool Added = Backend().InsertRoom(RoomNo, LastCheckInTime);
        Health.Answered();
        if (!Added)
            return false;
    } catch (const std::exception& Error) {
        Deferral->Defer(Item, Error);
        return false;
    }
    Log("新建房间" + RoomNo);
    return true;
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    int CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) {
    // Fields without a parameter here, such as RequestId and Outcome, keep the defaults of
    // TIssueRecord.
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
    // Cleared first so that every early return reports no answer. An empty result with Answered
    // true means the store knows no such request; with Answered false it means nothing is known,
    // and the caller must not treat the two alike.
    Answered = false;
    // While the ledger is known to be away a request must not wait for it: this run's own ids
    // are known without it.
    if (Shared() && Health.Down())
        return std::nullopt;
    try {
        auto Found = Backend().RequestOutcome(RequestId);
        Health.Answered();
        Answered = true;
        return Found;
    } catch (const std::exception& Error) {
        // Known as a store failure like any other: the outage is noticed here, not one call later.
        Health.Failed(Error, "；请求 " + RequestId + " 的发卡记录无法查找");
        return std::nullopt;
    }
}

std::optional<TMappedRoom> TDoorlockRecordManager::MappedRoom(const std::string& PmsRoom,
                                                              bool& Answered) {
    Answered = false;
    // Answers from the remembered map. A miss leaves Answered false, because an old copy cannot
    // prove that the room is not mapped now.
    const auto Remembered = [&]() -> std::optional<TMappedRoom> {
        auto Known = RememberedMap.Find(PmsRoom);
        if (Known) {
            Answered = true;
            Log("房间对照表暂时无法读取，房间 " + PmsRoom + " 按本机最近读到的对照表对应门锁房号 " +
                Known->LockKey());
        }
        return Known;
    };
    // While the ledger is known to be away a key must not wait for it.
    if (Shared() && Health.Down())
        return Remembered();
    try {
        auto Found = Backend().MappedRoom(PmsRoom);
        Health.Answered();
        // An empty result from the store is a real answer, so the remembered copy is not consulted
        // for it.
        Answered = true;
        // Passes a way to read the map rather than the map itself, so Refresh can decide whether a
        // read is due.
        RememberedMap.Refresh([this] { return Backend().RoomMap(); });
        return Found;
    } catch (const std::exception& Error) {
        Health.Failed(Error, "；房间 " + PmsRoom + " 的门锁房号无法查找");
        return Remembered();
    }
}

bool TDoorlockRecordManager::KeepsOutcomes() {
    // The ledger always has the column; asking it must not wait for a server that is away.
    if (Shared())
        return true;
    try {
        return Backend().KeepsOutcomes();
    } catch (const std::exception& Error) {
        Health.Failed(Error);
        return false;
    }
}

std::optional<bool> TDoorlockRecordManager::CheckedOut(const std::string& RoomNo) {
    if (Shared() && Health.Down())
        return std::nullopt;
    try {
        const bool Ended = Backend().CheckedOut(RoomNo);
        Health.Answered();
        return Ended;
    } catch (const std::exception& Error) {
        Health.Failed(Error, "；房间 " + RoomNo + " 是否已退房无法查找");
        return std::nullopt;
    }
}

// An empty optional means the lookup failed; whatever the store answers about a card is returned
// as a value.
std::optional<TCardRecords> TDoorlockRecordManager::CardRecords(const std::string& CardNo) {
    try {
        auto Found = Backend().CardRecords(CardNo);
        Health.Answered();
        return Found;
    } catch (const std::exception& Error) {
        Health.Failed(Error);
        return std::nullopt;
    }
}

void TDoorlockRecordManager::AddIssueCardRecord(TIssueRecord Record) {
    // The key must be in place before Item is built, so the row sent now and a copy kept for later
    // share it. Rows for Client.mdb get no key here.
    if (Record.RecordKey.empty() && Shared())
        Record.RecordKey = NewRecordKey();
    const auto Item = TLedgerDeferral::Record(Record);
    if (Deferral->WhileDown(Item))
        return;
    try {
        Backend().AddIssueRecord(Record);
        Health.Answered();
    } catch (const std::exception& Error) {
        Deferral->Defer(Item, Error);
        return;
    }
    // Reached only when the store took the record in this call; a deferred one has returned above.
    RecordAdded();
}

void TDoorlockRecordManager::RecordAdded() {
    // The exchange comes last, so the flag is set only once missing keys are really seen, and it
    // keeps the warning to one line per run even with several threads.
    if (Ledger && Ledger->WithoutRecordKeys() && !WarnedNoKeys.exchange(true)) {
        Log("共享房间记录库的 T_IssueCardRecord 缺少 RecordKey "
            "列：连接中断后重写的发卡记录可能缺失；"
            "请运行 velahostra-setup --room-store 升级");
    }
}
