/*
 * Carries a desk's state from the desk to hotel IT's screens. On the desk, DeskReportXml packs the
 * status answer, the request counts and the newest refusal into one XML string. On the reading
 * side DeskViewFrom turns that string back into a TDeskView, and Judge reduces a view to a colour
 * and a reason. RenderPage and RenderHealth both go through Judge, while RenderMetrics writes the
 * raw figures. TKeyAnswerStats gathers the link's answer times behind a mutex, so answers can be
 * counted while another thread takes a snapshot.
 */
#include "service/StatusPage.h"

#include "devices/CardFailure.h"
#include "handlers/LastRefusal.h"
#include "handlers/MessageConventions.h"
#include "handlers/RequestCounts.h"
#include "platform/DateTime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <pugixml.hpp>
#include <sstream>

namespace {

// Text for the page, in an element or a quoted attribute.
std::string Html(const std::string& Text) {
    // Quotes are replaced on EscapeXml's result, one character at a time, so the ampersand of the
    // quote's entity does not go through EscapeXml again.
    std::string Out;
    for (const char C : EscapeXml(Text))
        Out += C == '"' ? std::string("&quot;") : std::string(1, C);
    return Out;
}

std::string Json(const std::string& Text) {
    std::string Out = "\"";
    for (const char C : Text) {
        if (C == '"' || C == '\\') {
            Out += '\\';
            Out += C;
        } else if (static_cast<unsigned char>(C) < 0x20) {
            // Six characters and the terminating zero need 7 of the 8 bytes. The casts to unsigned
            // char matter where char is signed: a byte of a Chinese character would otherwise be
            // negative and be taken for a control character.
            char Code[8];
            std::snprintf(Code, sizeof Code, "\\u%04x", static_cast<unsigned char>(C));
            Out += Code;
        } else
            Out += C;
    }
    return Out + "\"";
}

// A label value as the text format quotes it.
std::string Label(const std::string& Text) {
    // Only backslash, quote and newline are escaped here, unlike in Json, which also escapes the
    // other control characters.
    std::string Out = "\"";
    for (const char C : Text)
        if (C == '\\')
            Out += "\\\\";
        else if (C == '"')
            Out += "\\\"";
        else if (C == '\n')
            Out += "\\n";
        else
            Out += C;
    return Out + "\"";
}

// Six significant digits without trailing zeros: 0.05 gives "0.05", 1 gives "1" and 1234567 gives
// "1.23457e+06".
std::string Number(double Value) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.6g", Value);
    return Text;
}

// The names serve twice: as the CSS classes in RenderPage's style block and as the "colour" values
// in RenderHealth's JSON. Renaming one changes both.
const char* ColourName(TColour Colour) {
    return Colour == TColour::Red ? "red" : Colour == TColour::Amber ? "amber" : "green";
}

std::string Now() {
    return DateTime::Format("yyyy-mm-dd hh:nn:ss", DateTime::Now());
}

// The page's words for the states the reports give in codes.
std::string Words(const std::string& Code) {
    static const std::pair<const char*, const char*> Known[] = {
        {"ready", "就绪"},       {"busy", "忙"},
        {"hung", "无应答"},      {"not-initialised", "未初始化"},
        {"reachable", "可连接"}, {"unreachable", "无法连接"}};
    // A code without an entry comes back as it is, so a new state shows up untranslated instead of
    // vanishing, and an empty code stays empty.
    for (const auto& [From, To] : Known)
        if (Code == From)
            return To;
    return Code;
}

// Fixed at three decimals for the page: 0.25 gives "0.250".
std::string Seconds(double Value) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.3f", Value);
    return Text;
}

// A busy encoder counts as up. Every other value, the empty one of a desk that told nothing
// included, counts as down.
bool EncoderUp(const TDeskView& Desk) {
    return Desk.Encoder == "ready" || Desk.Encoder == "busy";
}

} // namespace

// The element and attribute names written here are the ones DeskViewFrom looks up, so a change
// must be made in both. A desk and its reader may run different builds, which is why DeskViewFrom
// takes missing parts as empty.
std::string DeskReportXml(const std::string& Status, const std::string& Listening) {
    pugi::xml_document Document;
    auto Report = Document.append_child("DeskReport");
    Report.append_child("Listening").text() = Listening.c_str();
    const auto Counts = RequestCounts.Snapshot();
    // One loop writes both maps. The pointer tells which map is at hand and so picks the element's
    // name, and Key names the attribute: Requests carry "kind", Failures carry "reason".
    for (const auto& [Counted, Key] :
         {std::pair{&Counts.Requests, "kind"}, std::pair{&Counts.Failures, "reason"}})
        for (const auto& [Name, Count] : *Counted) {
            auto Item = Report.append_child(Counted == &Counts.Requests ? "Requests" : "Failures");
            Item.append_attribute(Key) = Name.c_str();
            Item.append_attribute("total") = static_cast<unsigned long long>(Count.Total);
            Item.append_attribute("today") = static_cast<unsigned long long>(Count.Today);
        }
    // Without a refusal the element is left out, and the reader's RefusedAgo keeps its -1.
    if (const auto Refused = LastRefusal.Newest()) {
        auto Item = Report.append_child("LastRefusal");
        const std::time_t At = std::chrono::system_clock::to_time_t(Refused->At);
        std::tm Local{};
        localtime_r(&At, &Local);
        char Text[32];
        std::strftime(Text, sizeof Text, "%Y-%m-%d %H:%M:%S", &Local);
        Item.append_attribute("at") = Text;
        // Age by this machine's clock at the moment of the report, in whole seconds. Judge adds
        // the time since the report, so it need not parse the "at" text or compare clocks.
        Item.append_attribute("ago") =
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now() - Refused->At)
                                       .count());
        // The room is cut to 64 bytes and the words to 160, which bounds the element however long
        // the refusal's texts are.
        Item.append_attribute("room") = Refused->RoomNo.substr(0, 64).c_str();
        Item.append_attribute("reason") = std::string(CardFailureCode(Refused->Failure)).c_str();
        Item.append_attribute("words") = Refused->Words.substr(0, 160).c_str();
    }
    pugi::xml_document Answer;
    // A status answer that does not parse is left out and the rest of the report still goes. The
    // reader then finds no StatusResponse and leaves those fields empty. append_copy makes a deep
    // copy, so Answer need not outlive this function.
    if (Answer.load_string(Status.c_str()))
        Report.append_copy(Answer.document_element());
    std::ostringstream Out;
    // Raw format adds no indentation or line breaks, and the declaration is left out.
    Document.save(Out, "", pugi::format_raw | pugi::format_no_declaration);
    return Out.str();
}

// Fills only what the report itself tells. Encoders, SeenAgo and SeenAt keep their defaults here
// and are the caller's to set; with SeenAgo left at 0 the desk counts as just seen.
TDeskView DeskViewFrom(const std::string& Desk, const std::string& Computer,
                       const std::string& Report) {
    TDeskView View;
    View.Desk = Desk;
    View.Computer = Computer;
    pugi::xml_document Document;
    // An unreadable or empty report still yields a view with the desk's name and computer. Its
    // empty Encoder makes Judge return red, so the desk does not pass for healthy.
    if (!Document.load_string(Report.c_str()))
        return View;
    // pugixml answers a lookup on a missing node with an empty node, and its text with an empty
    // string, so the lookups below need no checks of their own.
    const auto Reported = Document.child("DeskReport");
    View.Listening = Reported.child_value("Listening");
    // A missing count reads as 0, and if a kind appears twice the later element wins.
    for (auto Item = Reported.child("Requests"); Item; Item = Item.next_sibling("Requests"))
        View.Requests[Item.attribute("kind").value()] = {Item.attribute("total").as_ullong(),
                                                         Item.attribute("today").as_ullong()};
    for (auto Item = Reported.child("Failures"); Item; Item = Item.next_sibling("Failures"))
        View.Failures[Item.attribute("reason").value()] = {Item.attribute("total").as_ullong(),
                                                           Item.attribute("today").as_ullong()};
    if (const auto Refused = Reported.child("LastRefusal")) {
        View.RefusedAt = Refused.attribute("at").value();
        View.RefusedRoom = Refused.attribute("room").value();
        View.RefusedWhy = Refused.attribute("reason").value();
        View.RefusedWords = Refused.attribute("words").value();
        // Without an "ago" attribute the age becomes -1, which Judge and RenderPage both take as
        // no refusal.
        View.RefusedAgo = Refused.attribute("ago").as_double(-1);
    }
    // A report of an older desk is its Status answer alone.
    const auto Root =
        Reported ? Reported.child("StatusResponse") : Document.child("StatusResponse");
    const auto Text = [&](const char* Name) { return std::string(Root.child_value(Name)); };
    View.Version = Text("Version");
    View.Encoder = Text("Encoder");
    View.EncoderSince = Text("EncoderSince");
    View.Store = Text("Store");
    View.Ledger = Text("Ledger");
    View.KeyLink = Text("KeyLink");
    View.LastCard = Text("LastCardOperation");
    // A missing or non-numeric element gives 0.
    View.Outbox = std::atol(Root.child_value("Outbox"));
    View.Refused = std::atol(Root.child_value("Refused"));
    // Kept apart from 0 on purpose: a missing element leaves -1, which Judge treats as an unknown
    // wait, while 0 means an entry that has only just been queued.
    if (const auto Oldest = Root.child("OutboxOldestSeconds"))
        View.OutboxAge = Oldest.text().as_double(-1);
    View.OutboxSince = Text("OutboxSince");
    return View;
}

// Counts one answer under the lock, so that Snapshot cannot see the buckets, the count and the sum
// out of step.
void TKeyAnswerStats::Answered(const std::string& Status, double Seconds) {
    std::lock_guard Lock(Mutex);
    ++State.Answers[Status];
    // Buckets are cumulative, as a Prometheus histogram wants them: an answer of 0.3 s adds one to
    // each bound from 0.5 to 60 and none to 0.05, 0.1 and 0.25. An answer slower than 60 s adds to
    // no bucket and shows only in Count.
    for (size_t I = 0; I < std::size(Buckets); ++I)
        if (Seconds <= Buckets[I])
            ++State.Buckets[I];
    ++State.Count;
    State.Sum += Seconds;
    const std::string Today = DateTime::Format("yyyy-mm-dd", DateTime::Now());
    // The first answer of a new day clears the daily count before it is counted itself. Day starts
    // empty, so the very first answer comes through here too.
    if (Today != Day) {
        Day = Today;
        State.Today = 0;
    }
    ++State.Today;
    Recent.push_back(Seconds);
    // Dropping 500 at once keeps the shifting of the vector rare: the 1001st value leaves the
    // newest 501, and the next trim comes 500 answers later.
    if (Recent.size() > 1000)
        Recent.erase(Recent.begin(), Recent.begin() + 500);
}

// Returns a copy that the caller can use without the lock. Up and Since are not known here and
// must be set on the copy; Median and P95 stay 0 until there has been an answer.
TKeyAnswerStats::TSnapshot TKeyAnswerStats::Snapshot() const {
    std::lock_guard Lock(Mutex);
    TSnapshot Copy = State;
    if (!Recent.empty()) {
        // Sorts a copy, because Recent must stay in order of arrival for Answered to drop the
        // oldest from the front.
        std::vector<double> Sorted = Recent;
        std::sort(Sorted.begin(), Sorted.end());
        // Takes a value that really occurred and does not interpolate: of 4 values the third is
        // the median. For P95, 200 values give index 190, and 20 values give index 19, the
        // largest.
        Copy.Median = Sorted[Sorted.size() / 2];
        Copy.P95 = Sorted[std::min(Sorted.size() - 1, Sorted.size() * 95 / 100)];
    }
    return Copy;
}

// The first rule that matches wins, so the red ones must stay above the amber ones. Only the
// winner's reason is told, even when several apply.
TVerdict Judge(const TDeskView& Desk) {
    // Comes first because a silent desk's other fields are only its last known state. Exactly 15 s
    // is still in time.
    if (Desk.SeenAgo > 15)
        return {TColour::Red, "15 秒以上没有消息（自 " + Desk.SeenAt + "）"};
    if (!EncoderUp(Desk))
        return {TColour::Red,
                "发卡器无应答（" + (Desk.Encoder.empty() ? "未知" : Words(Desk.Encoder)) +
                    (Desk.EncoderSince.empty() ? "" : "，自 " + Desk.EncoderSince) + "）"};
    // OutboxAge was true when the desk reported, so the time since then is added: 290 s told 11 s
    // ago makes 301 and turns amber, while told 10 s ago it does not. A negative age means the
    // desk did not tell, and then one waiting entry is enough.
    if (Desk.Outbox > 0 && (Desk.OutboxAge < 0 || Desk.OutboxAge + Desk.SeenAgo > 300))
        return {TColour::Amber,
                "待发队列中有 " + std::to_string(Desk.Outbox) + " 条记录" +
                    (Desk.OutboxSince.empty() ? "" : "（最早的自 " + Desk.OutboxSince + "）")};
    // The age is carried forward in the same way: a refusal 595 s old, reported 4 s ago, still
    // counts at 599 s and stops counting at 600. The test for a negative age must stay, or the -1
    // for none would pass as a recent refusal.
    if (Desk.RefusedAgo >= 0 && Desk.RefusedAgo + Desk.SeenAgo < 600)
        return {TColour::Amber,
                "10 分钟内有发卡失败（" + Desk.RefusedAt + "，房间 " + Desk.RefusedRoom + "，" +
                    (Desk.RefusedWords.empty() ? Desk.RefusedWhy
                                               : Desk.RefusedWords + " " + Desk.RefusedWhy) +
                    "）"};
    if (Desk.Store == "failing")
        return {TColour::Amber, "发卡记录库出错"};
    return {TColour::Green, "正常"};
}

// Text that comes from a desk, the ledger or the link goes through Html before it joins the
// markup; numbers and the fixed wording are added directly. Keep to this when adding a column, and
// add its heading too.
std::string RenderPage(const TStatusView& View) {
    std::string Page =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"5\"><title>VelaHostra 前台状态</title>"
        "<style>body{font-family:sans-serif}td,th{padding:4px 8px;border:1px solid #ccc}"
        "table{border-collapse:collapse}.red{background:#f8b4b4}.amber{background:#fde68a}"
        ".green{background:#bbf7d0}</style></head><body>\n<h1>VelaHostra "
        "前台状态</h1>\n<p>更新于 " +
        Html(Now()) + "，每 5 秒刷新。</p>\n";
    // A ledger problem takes the place of the server line. With neither a problem nor a list of
    // servers the paragraph is left out.
    if (!View.LedgerProblem.empty())
        Page += "<p class=\"red\" id=\"ledger\">共享房间记录服务器：" + Html(View.LedgerProblem) +
                "</p>\n";
    else if (!View.LedgerServers.empty()) {
        // Standby is every listed server but the one in use: with a, b and c listed and b in use
        // it reads "a、c". When none is in use, all of them are listed.
        std::string Standby;
        for (const auto& Server : View.LedgerServers)
            if (Server != View.LedgerServer)
                Standby += (Standby.empty() ? "" : "、") + Server;
        Page += "<p class=\"green\" id=\"ledger\">共享房间记录服务器：" +
                Html(View.LedgerServer.empty() ? "未连接" : View.LedgerServer) + "；备用：" +
                Html(Standby.empty() ? "无" : Standby) + "</p>\n";
    }
    Page += "<table id=\"desks\"><tr><th>前台</th><th>计算机</th><th>状态</th><th>发卡器</th>"
            "<th>共享记录库</th><th>待发队列</th><th>监听</th><th>今日请求</th><th>今日失败</th>"
            "<th>最近失败</th><th>最后消息</th><th>版本</th></tr>\n";
    for (const auto& Desk : View.Desks) {
        const TVerdict Verdict = Judge(Desk);
        // The table sums today's requests over all kinds, while RenderMetrics gives the running
        // totals by kind.
        std::uint64_t Requests = 0;
        for (const auto& [Kind, Count] : Desk.Requests)
            Requests += Count.Today;
        // Only reasons that occurred today are named, each with its count, so a quiet day leaves
        // the cell empty.
        std::string Failures;
        for (const auto& [Reason, Count] : Desk.Failures)
            if (Count.Today > 0)
                Failures +=
                    (Failures.empty() ? "" : "，") + Reason + " " + std::to_string(Count.Today);
        // The newest refusal is shown whatever its age; Judge alone applies the ten-minute limit.
        const std::string Refused =
            Desk.RefusedAgo < 0
                ? ""
                : Desk.RefusedAt + " " + Desk.RefusedRoom + " " +
                      (Desk.RefusedWords.empty() ? Desk.RefusedWhy : Desk.RefusedWords);
        Page += std::string("<tr class=\"") + ColourName(Verdict.Colour) + "\" data-desk=\"" +
                Html(Desk.Desk) + "\"><td>" + Html(Desk.Desk) + "</td><td>" + Html(Desk.Computer) +
                "</td><td>" + Html(Verdict.Why) + "</td><td>" + Html(Desk.Encoders) + " " +
                Html(Words(Desk.Encoder)) + "</td><td>" + Html(Words(Desk.Ledger)) + "</td><td>" +
                std::to_string(Desk.Outbox) + "</td><td>" + Html(Desk.Listening) + "</td><td>" +
                std::to_string(Requests) + "</td><td>" + Html(Failures) + "</td><td>" +
                Html(Refused) + "</td><td>" + Html(Desk.SeenAt) + "</td><td>" + Html(Desk.Version) +
                "</td></tr>\n";
    }
    Page += "</table>\n";
    // The link's paragraph is left out altogether when the view has no link.
    if (View.HasLink) {
        const auto& Link = View.Link;
        // A link without the PMS makes no key for any desk: as red as a desk that is down.
        Page += std::string("<h2>酒店钥匙接口</h2>\n<p id=\"link\" class=\"") +
                (Link.Up ? "green" : "red") + "\">" + (Link.Up ? "已连接 PMS" : "未连接 PMS") +
                "（自 " + Html(Link.Since) + "）；今日钥匙 " + std::to_string(Link.Today) +
                "；应答时间中位数 " + Seconds(Link.Median) + " 秒，p95 " + Seconds(Link.P95) +
                " 秒；应答：";
        for (const auto& [Status, Count] : Link.Answers)
            Page += Html(Status) + " " + std::to_string(Count) + " ";
        Page += "</p>\n";
    }
    // This text repeats Judge's limits of 15 s, 5 minutes and 10 minutes in words, so it must be
    // changed together with them.
    Page += "<p>规则：红色＝15 秒以上没有消息、发卡器无应答，或酒店钥匙接口未连接 "
            "PMS；黄色＝待发队列中有"
            "记录等候 5 分钟以上、10 "
            "分钟内有发卡失败，或发卡记录库出错；其余为绿色。</p>\n</body></html>\n";
    return Page;
}

// Walks the desks once per metric and not once overall, because the text format wants all samples
// of a metric together under its HELP and TYPE lines.
std::string RenderMetrics(const TStatusView& View) {
    std::string Text;
    const auto Family = [&](const char* Name, const char* Type, const char* Help) {
        Text += std::string("# HELP ") + Name + " " + Help + "\n# TYPE " + Name + " " + Type + "\n";
    };
    Family("velahostra_desk_up", "gauge", "1 while the desk reported in the last 15 s");
    // Uses the same 15 s limit as Judge, so the gauge falls to 0 when the desk turns red for
    // silence.
    for (const auto& Desk : View.Desks)
        Text += "velahostra_desk_up{desk=" + Label(Desk.Desk) + "} " +
                (Desk.SeenAgo <= 15 ? "1" : "0") + "\n";
    Family("velahostra_encoder_up", "gauge", "1 while the desk's encoder answers");
    // A silent desk's encoder counts as down even if the last report called it ready.
    for (const auto& Desk : View.Desks)
        Text += "velahostra_encoder_up{desk=" + Label(Desk.Desk) +
                ",encoder=" + Label(Desk.Encoders) + "} " +
                (Desk.SeenAgo <= 15 && EncoderUp(Desk) ? "1" : "0") + "\n";
    Family("velahostra_outbox_entries", "gauge", "records the desk holds for the ledger");
    for (const auto& Desk : View.Desks)
        Text += "velahostra_outbox_entries{desk=" + Label(Desk.Desk) + "} " +
                std::to_string(Desk.Outbox) + "\n";
    Family("velahostra_outbox_oldest_seconds", "gauge",
           "how long the oldest record in the desk's outbox has waited (0: none waits)");
    // The wait goes on growing between reports: an entry 40 s old, told 3 s ago, gives 43.
    for (const auto& Desk : View.Desks)
        Text += "velahostra_outbox_oldest_seconds{desk=" + Label(Desk.Desk) + "} " +
                Number(Desk.Outbox > 0 && Desk.OutboxAge >= 0 ? Desk.OutboxAge + Desk.SeenAgo : 0) +
                "\n";
    Family("velahostra_requests_total", "counter", "requests the desk served, by kind");
    // Counters take Total, since Today falls back at the change of day and a counter is expected
    // to fall only on a restart.
    for (const auto& Desk : View.Desks)
        for (const auto& [Kind, Count] : Desk.Requests)
            Text += "velahostra_requests_total{desk=" + Label(Desk.Desk) + ",kind=" + Label(Kind) +
                    "} " + std::to_string(Count.Total) + "\n";
    Family("velahostra_card_failures_total", "counter",
           "card requests the desk refused, by reason");
    for (const auto& Desk : View.Desks)
        for (const auto& [Reason, Count] : Desk.Failures)
            Text += "velahostra_card_failures_total{desk=" + Label(Desk.Desk) +
                    ",reason=" + Label(Reason) + "} " + std::to_string(Count.Total) + "\n";
    Family("velahostra_desk_last_report_seconds", "gauge", "seconds since the desk's last report");
    for (const auto& Desk : View.Desks)
        Text += "velahostra_desk_last_report_seconds{desk=" + Label(Desk.Desk) + "} " +
                Number(Desk.SeenAgo) + "\n";
    if (View.HasLink) {
        const auto& Link = View.Link;
        Family("velahostra_keylink_up", "gauge", "1 while the hotel link has the PMS");
        Text += std::string("velahostra_keylink_up ") + (Link.Up ? "1" : "0") + "\n";
        Family("velahostra_key_answers_total", "counter", "key answers sent, by AS");
        for (const auto& [Status, Count] : Link.Answers)
            Text += "velahostra_key_answers_total{as=" + Label(Status) + "} " +
                    std::to_string(Count) + "\n";
        Family("velahostra_key_answer_seconds", "histogram",
               "time from a key request to its answer");
        // Answered has already made the buckets cumulative, so they are written as they stand and
        // must not be summed again. Answers of 0.3 s and 70 s give 0 at 0.25, 1 from 0.5 to 60, 2
        // at +Inf and a sum of 70.3.
        for (size_t I = 0; I < std::size(TKeyAnswerStats::Buckets); ++I)
            Text += "velahostra_key_answer_seconds_bucket{le=\"" +
                    Number(TKeyAnswerStats::Buckets[I]) + "\"} " + std::to_string(Link.Buckets[I]) +
                    "\n";
        Text += "velahostra_key_answer_seconds_bucket{le=\"+Inf\"} " + std::to_string(Link.Count) +
                "\nvelahostra_key_answer_seconds_sum " + Number(Link.Sum) +
                "\nvelahostra_key_answer_seconds_count " + std::to_string(Link.Count) + "\n";
    }
    return Text;
}

// Reports the worst colour found, with one reason for it, and then each desk's own verdict. A
// ledger problem starts it at red, so no desk's reason can displace it.
std::string RenderHealth(const TStatusView& View) {
    TColour Worst = View.LedgerProblem.empty() ? TColour::Green : TColour::Red;
    std::string Why = View.LedgerProblem.empty() ? "" : "共享房间记录服务器：" + View.LedgerProblem;
    std::string Desks;
    for (const auto& Desk : View.Desks) {
        const TVerdict Verdict = Judge(Desk);
        // Relies on TColour being declared from Green up to Red. The strict comparison keeps the
        // first desk of the worst colour: with A amber, B red and C red, the reason names B.
        if (Verdict.Colour > Worst) {
            Worst = Verdict.Colour;
            Why = Desk.Desk + "：" + Verdict.Why;
        }
        // Json brings its own quotes, so only the colour, which comes from a fixed set, is quoted
        // by hand.
        Desks += std::string(Desks.empty() ? "" : ",") + "{\"desk\":" + Json(Desk.Desk) +
                 ",\"colour\":\"" + ColourName(Verdict.Colour) + "\",\"why\":" + Json(Verdict.Why) +
                 ",\"since\":" + Json(Desk.SeenAt) + "}";
    }
    // A link that is down outranks an amber desk and replaces its reason, but leaves the reason of
    // an earlier red in place.
    if (View.HasLink && !View.Link.Up && Worst != TColour::Red) {
        Worst = TColour::Red;
        Why = "酒店钥匙接口未连接（自 " + View.Link.Since + "）";
    }
    const char* Overall = Worst == TColour::Red     ? "critical"
                          : Worst == TColour::Amber ? "warning"
                                                    : "ok";
    // Whatever raised the colour above also set a reason, so an empty one means that everything is
    // green.
    if (Why.empty())
        Why = "全部正常";
    return std::string("{\"status\":\"") + Overall + "\",\"why\":" + Json(Why) + ",\"desks\":[" +
           Desks + "]}\n";
}
