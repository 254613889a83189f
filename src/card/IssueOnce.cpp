#include "card/IssueOnce.h"

#include "card/IssueRequests.h"
#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <atomic>
#include <charconv>
#include <memory>

TIssueOnce::TIssueOnce(TDoorlockRecordManager& AStore, const TSysOption& AOptions,
                       TBaseDoorlock* ADoorlock, TLog ALog, TRepeat ARepeat)
    : Store(AStore), Options(AOptions), Doorlock(ADoorlock), Log(std::move(ALog)), Repeat(ARepeat) {
}

std::optional<TCardResult>
TIssueOnce::Earlier(const std::string& Id, const std::string& Fingerprint, const std::string& Key) {
    const auto Reused = [&](const std::string& OtherRoom) {
        Log("请求号 " + Id + " 已用于房间 " + OtherRoom + " 的另一请求，房间 " + Key +
            " 的本次请求未执行");
        return TCardResult::Failed(TCardFailure::IdReused);
    };
    auto Seen = IssueRequests.Claim(Id, Fingerprint, Key);
    if (Seen.State == TIssueRequests::TState::New) {
        ClaimedId = Id;
        if (!Options.SaveDoorlockRecord)
            return std::nullopt;
        // Sent before to another desk, or before a restart: the records tell.
        bool Answered = false;
        const auto Stored = Store.RequestOutcome(Id, Answered);
        if (!Stored)
            return std::nullopt;
        if (!Stored->Fingerprint.empty() && Stored->Fingerprint != Fingerprint) {
            IssueRequests.Release(Id);
            ClaimedId.clear();
            return Reused(Stored->RoomNo);
        }
        if (Stored->Outcome == RunningOutcome) {
            // Another desk writes it now (a desk stopped mid-write says interrupted once it runs
            // again).
            IssueRequests.Release(Id);
            ClaimedId.clear();
            Log("请求 " + Id + " 正在另一前台执行，未再写卡");
            return TCardResult::Failed(TCardFailure::Busy);
        }
        TCardResult O;
        if (Stored->Outcome.empty()) {
            const auto& Text = Stored->CardNo;
            std::int64_t Number = UnknownCardNo;
            if (std::from_chars(Text.data(), Text.data() + Text.size(), Number).ec != std::errc())
                Number = UnknownCardNo;
            O = TCardResult::Success(Number);
        } else {
            O = TCardResult::Failed(CardFailureFromCode(Stored->Outcome));
            if (Repeat == TRepeat::RunAgain && WroteNothing(O.Failure)) {
                Log("请求 " + Id + " 上次未写卡（" + std::string(CardFailureWords(O.Failure)) +
                    "），再次执行");
                return std::nullopt; // still claimed: this request's now
            }
        }
        IssueRequests.Finish(Id, O, Stored->Fingerprint, Stored->RoomNo);
        ClaimedId.clear();
        Seen.State = TIssueRequests::TState::Done;
        Seen.Outcome = O;
    } else if (!Seen.Fingerprint.empty() && Seen.Fingerprint != Fingerprint) {
        return Reused(Seen.RoomNo);
    }
    switch (Seen.State) {
    case TIssueRequests::TState::New:
        return std::nullopt;
    case TIssueRequests::TState::Running:
        Log("请求 " + Id + " 正在执行，未再写卡");
        return TCardResult::Failed(TCardFailure::Busy);
    case TIssueRequests::TState::Done:
        if (Repeat == TRepeat::RunAgain && !Seen.Outcome.Ok && WroteNothing(Seen.Outcome.Failure) &&
            IssueRequests.Retake(Id)) {
            ClaimedId = Id;
            Log("请求 " + Id + " 上次未写卡（" +
                std::string(CardFailureWords(Seen.Outcome.Failure)) + "），再次执行");
            return std::nullopt;
        }
        Log("请求 " + Id + " 已执行过，未再写卡，按其结果应答");
        break;
    }
    return Seen.Outcome;
}

TCardResult TIssueOnce::Write(const TGuestCardIssue& Card, const TBaseDoorlock::TLimits& Limits) {
    if (Card.RequestId.empty())
        return IssueGuestCard(Card, Doorlock, Store, Options, {}, Limits);
    // A write that returns settles its id when it ends, now or late; one that threw settled it
    // only if it got as far as the encoder's answer.
    const auto Settled = std::make_shared<std::atomic<bool>>(false);
    try {
        const TCardResult Result = IssueGuestCard(
            Card, Doorlock, Store, Options,
            [Id = Card.RequestId, Settled](const TCardResult& Outcome) {
                IssueRequests.Finish(Id, Outcome);
                Settled->store(true);
            },
            Limits);
        Running = true;
        return Result;
    } catch (...) {
        Running = Settled->load();
        throw;
    }
}

void TIssueOnce::Done() {
    // An id refused before the encoder stays free, so the PMS may correct its request; a write
    // that reached the encoder settles its id itself, when it ends.
    if (!ClaimedId.empty() && !Running)
        IssueRequests.Release(ClaimedId);
    ClaimedId.clear();
    // The next id this object claims (a further key) is settled or released on its own.
    Running = false;
}
