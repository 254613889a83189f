/*
 * Serves a key link over one TCP connection and turns its key requests into answers. The calling
 * thread feeds the bytes it reads to a TKeyLinkSession, whose make, delete and read callbacks
 * start worker threads; a worker gets its answer from Work.Answer and sends it through the same
 * session. Running limits the workers, Ended tells them to give up waiting, and they are joined
 * before the session leaves TKeyLinks. ServeKeyLink supplies a Work built on TKeyMaker.
 */
#include "service/KeyLinkServe.h"

#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "handlers/LastRefusal.h"
#include "handlers/RequestCounts.h"
#include "link/KeyAnswer.h"
#include "link/KeyLinkSession.h"
#include "link/KeyMaker.h"
#include "link/KeyRead.h"
#include "platform/AnsiText.h"
#include "platform/DateTime.h"
#include "platform/Errors.h"
#include "platform/TcpServer.h"

#include <atomic>
#include <list>
#include <thread>

void TKeyLinks::Add(TKeyLinkSession& Session) {
    std::lock_guard Lock(Mutex);
    Sessions.insert(&Session);
}

// Must run before the session is destroyed, since the set holds plain pointers.
void TKeyLinks::Remove(TKeyLinkSession& Session) {
    std::lock_guard Lock(Mutex);
    Sessions.erase(&Session);
}

void TKeyLinks::EndAll() {
    std::lock_guard Lock(Mutex);
    for (auto* Session : Sessions) {
        // Caught inside the loop, so one link that throws does not keep the later ones from being
        // ended.
        try {
            Session->End();
        } catch (const std::exception&) {
            // the link is going anyway
        }
    }
}

void ServeKeyRecords(TTcpConnection& Connection, TLogFile& Log, const TSysOption& Options,
                     const TKeyWork& Work, TKeyLinks& Links, std::chrono::milliseconds StartAfter) {
    const auto Say = [&Log](const std::string& Line) { Log.Write(Line); };
    // Set when the link has ended (the PMS left, or the program closes the port): a key waiting
    // for its next card stops, so the link's thread ends within the server's wait.
    std::atomic<bool> Ended{false};
    struct TWorker {
        std::thread Thread;
        std::atomic<bool> Done{false};
    };
    std::list<TWorker> Workers;
    std::mutex WorkersMutex;
    std::atomic<int> Running{0};
    TKeyLinkSession* Current = nullptr;
    const auto Run = [&](const KeyRecord::TRecord& Record, TKeyJobKind Job) {
        // With AtOnce 1 the first request sees 0 and goes on; a second one meanwhile sees 1, takes
        // its count back and is answered BY on the calling thread, without a worker.
        if (Running.fetch_add(1) >= Work.AtOnce) {
            --Running;
            const auto Busy = Job == TKeyJobKind::Read
                                  ? KeyReadRefusal(Record, "BY", "正在写另一把钥匙")
                                  : KeyAnswer(Record, "BY", "正在写另一把钥匙", {});
            NoteKeyAnswer(Record, Busy, Log);
            Say("钥匙接口应答: " + KeyRecord::Encode(Busy).substr(1));
            Current->Send(Busy);
            return;
        }
        std::lock_guard Lock(WorkersMutex);
        // Finished workers are collected when a next one is accepted. Done is the last thing a
        // worker sets, so the join hardly waits.
        for (auto It = Workers.begin(); It != Workers.end();)
            if (It->Done) {
                It->Thread.join();
                It = Workers.erase(It);
            } else
                ++It;
        // A list, because its elements stay put when others are added or erased: the thread keeps
        // a pointer to this one's Done.
        auto& Worker = Workers.emplace_back();
        // Record and Job are copied, as the callback's reference may be gone before the thread
        // runs. The other captures are locals that live until the workers are joined.
        Worker.Thread = std::thread([&, Record, Job, Done = &Worker.Done] {
            const auto Refusal = [&](const std::string& Reason) {
                return Job == TKeyJobKind::Read ? KeyReadRefusal(Record, "UR", Reason)
                                                : KeyAnswer(Record, "UR", Reason, {});
            };
            KeyRecord::TRecord Answer;
            try {
                Answer = Work.Answer(Record, Job, Ended);
            } catch (const std::exception& Failure) {
                // The last guard, not the check: what a peer sends is read before it is used.
                Say(std::string("钥匙请求执行出错: ") + Failure.what());
                Answer = Refusal("请求无法执行");
            } catch (...) {
                Say("钥匙请求执行出错");
                Answer = Refusal("请求无法执行");
            }
            Say("钥匙接口应答: " + KeyRecord::Encode(Answer).substr(1));
            // Free before the answer leaves: a PMS that sends its next request at once must not
            // hear busy.
            --Running;
            // An exception leaving a thread's function would end the whole program. Caught here, a
            // failed send still reaches the line that sets Done.
            try {
                Current->Send(Answer);
            } catch (const std::exception& Failure) {
                Say(std::string("钥匙接口应答无法发送: ") + Failure.what());
            }
            *Done = true;
        });
    };
    // Declared before Session, which gets a pointer to it, so it is destroyed later. An empty
    // setting means UTF-8, as does a name the constructor throws on.
    std::optional<AnsiText::TCodePage> CodePage;
    try {
        CodePage.emplace(Options.KeyLinkEncoding.empty() ? "UTF-8" : Options.KeyLinkEncoding);
    } catch (const std::exception& Unknown) {
        Say(std::string("[SysOption] KeyLinkEncoding 无法使用: ") + Unknown.what() +
            "；钥匙接口按 UTF-8 收发");
        CodePage.emplace("UTF-8");
    }
    const bool English = Options.KeyLinkLanguage == "en" || Options.KeyLinkLanguage == "EN";
    TKeyLinkSession Session(
        {[&Connection](const std::string& Frame) { Connection.Write(Frame); }, Say,
         [&](const KeyRecord::TRecord& Record) { Run(Record, TKeyJobKind::Make); },
         [&](const KeyRecord::TRecord& Record) { Run(Record, TKeyJobKind::Delete); },
         [] { return DateTime::Format("yymmddhhnnss", DateTime::Now()); },
         [&](const KeyRecord::TRecord& Record) { Run(Record, TKeyJobKind::Read); }},
        {&*CodePage, English});
    // Run uses Current without a check, so it is set before the first bytes reach the session.
    Current = &Session;
    Links.Add(Session);
    Say("钥匙接口连接来自 " + Connection.Peer().ToString());
    try {
        bool Open = true;
        // The PMS normally starts the link; one that has not within StartAfter is started.
        const auto Until = std::chrono::steady_clock::now() + StartAfter;
        // Each round waits only for the time left: with StartAfter 5000 ms and bytes after 2000
        // that leave the session idle, the next read gets about 3000. StartAfter 0 skips the loop.
        while (Open && StartAfter.count() > 0 && Session.State() == TKeyLinkSession::TState::Idle) {
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                Until - std::chrono::steady_clock::now());
            const auto Bytes = Left.count() > 0 ? Connection.ReadSomeWithin(Left) : std::nullopt;
            if (!Bytes) {
                Session.Start();
                break;
            }
            Open = Session.Received(*Bytes);
        }
        while (Open && Session.Received(Connection.ReadSome())) {
        }
        if (!Session.SentXml())
            Say("钥匙接口连接由对方结束 (LE)");
    } catch (const EConnLost&) {
        Say("钥匙接口连接已关闭：对方已无应答（TCP 保活检测）");
    } catch (const EConnClosedGracefully&) {
        Say("钥匙接口连接已断开");
    } catch (const std::exception& Failure) {
        Say(std::string("钥匙接口连接出错: ") + Failure.what());
    }
    // A key being written is finished and answered if the link is still there.
    Ended = true;
    {
        std::lock_guard Lock(WorkersMutex);
        for (auto& Worker : Workers)
            Worker.Thread.join();
    }
    // After the joins, as workers still send through the session, and before it goes out of scope.
    Links.Remove(Session);
    Connection.Disconnect();
}

void NoteKeyAnswer(const KeyRecord::TRecord& Asked, const KeyRecord::TRecord& Answer,
                   TLogFile& Log) {
    if (Asked.Type == "KZ") // a read refuses no card
        return;
    const std::string Status = Answer.Field("AS").value_or("");
    if (Status == "OK") {
        // Only a made key clears the last refusal; a successful delete leaves it standing.
        if (Asked.Type == "KR")
            LastRefusal.CardMade();
        return;
    }
    const std::string Words = Answer.Field("CT").value_or("");
    TCardFailure Failure = CardFailureFromWords(Words);
    // The words decide first, and the status only when they give no failure: BY becomes Busy, RY
    // Timeout, and anything else, such as UR or a missing AS, Invalid.
    if (Failure == TCardFailure::None)
        Failure = Status == "BY"   ? TCardFailure::Busy
                  : Status == "RY" ? TCardFailure::Timeout
                                   : TCardFailure::Invalid;
    const std::string Room = Asked.Field("RN").value_or("").substr(0, 64);
    Log.Write("钥匙接口：房间 " + Room + " 的 " + Asked.Type + " 未执行（" + Status + "）：" +
              Words);
    LastRefusal.Refused(Room, Failure, Words.empty() ? std::string() : Words);
}

void ServeKeyLink(TTcpConnection& Connection, TLogFile& Log, const TSysOption& Options,
                  TDoorlockRecordManager* Store, TBaseDoorlock* Doorlock, TKeyLinks& Links,
                  std::chrono::milliseconds StartAfter) {
    TKeyWork Work;
    // Runs on a worker thread; its reference captures stay valid because ServeKeyRecords joins the
    // workers before it returns. AtOnce keeps its default of 1.
    Work.Answer = [&](const KeyRecord::TRecord& Record, TKeyJobKind Job,
                      const std::atomic<bool>& Ended) {
        RequestCounts.Request(Record.Type);
        if (!Store)
            return Job == TKeyJobKind::Read ? KeyReadRefusal(Record, "UR", "没有发卡记录库")
                                            : KeyAnswer(Record, "UR", "没有发卡记录库", {});
        auto Settings = TKeyMaker::FromOptions(Options);
        Settings.Ended = [&Ended] { return Ended.load(); };
        TKeyMaker Maker(
            *Store, Options, Doorlock, [&Log](const std::string& Line) { Log.Write(Line); },
            Settings);
        auto Answer = Job == TKeyJobKind::Delete ? Maker.Delete(Record)
                      : Job == TKeyJobKind::Read ? Maker.Read(Record)
                                                 : Maker.Make(Record);
        NoteKeyAnswer(Record, Answer, Log);
        return Answer;
    };
    ServeKeyRecords(Connection, Log, Options, Work, Links, StartAfter);
}
