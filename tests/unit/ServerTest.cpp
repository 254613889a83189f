#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "handlers/DoorlockMessageHandlerUnit.h"
#include "handlers/RequestLoop.h"

#include "TestSupport.h"

#include <future>
#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace {

// A handler on the shared conventions with a few test operations.
class TTestHandler : public TDoorResponseHandler {
public:
    struct TResponse : TResponseHeader {
        std::string Extra;
    };

    TTestHandler(TLogFile& Log, TLogForm AForm, std::shared_future<void> AGate)
        : TDoorResponseHandler(Log, AForm), Gate(std::move(AGate)) {}

protected:
    // Type is compared exactly, so "echo" falls through to the last branch. The Log call at the
    // end is reached by Echo, Keep and Wait only; an unknown type returns before it and Throw
    // leaves by exception.
    TAnswer Dispatch(const std::string& Type, const TXmlNode& Root) override {
        if (Type == "Echo") {
            Response.SetOutcome(true, Argument(Root, 1), "");
            // Child positions count from 0, so this is the optional third child. Without it Extra
            // stays empty, and the envelope still carries an empty Extra element.
            if (auto Extra = Root.Child(2))
                Response.Extra = Extra->Value();
        } else if (Type == "Keep") {
            KeepConnection = Argument(Root, 1) == "1";
            Response.SetOutcome(true, "kept", "");
        } else if (Type == "Wait") {
            // Holds the serving thread until the fixture sets Release. Once that is done, later
            // Wait requests pass straight through.
            Gate.wait();
            Response.SetOutcome(false, "", "waited ");
        } else if (Type == "Throw") {
            throw std::runtime_error("device exploded");
        } else {
            // Nothing is sent to the client, but the envelope goes along for the log, with code
            // and message still empty.
            return TAnswer::Nothing(DoorResponse());
        }
        Log("outcome " + Type);
        return {DoorResponse()};
    }

private:
    std::string DoorResponse() const {
        // Reads Response as it stands at the call, so Dispatch has to set the outcome first.
        return BuildDoorResponse(Response, {{"Extra", Response.Extra}});
    }

    TResponse Response;
    std::shared_future<void> Gate;
};

// Member order matters. Log needs Dir and Options, and Gate is taken from Release. Server comes
// last and so is destroyed first, while the members its lambda reaches through this still exist.
class ServerTest : public testing::Test {
protected:
    TTempDir Dir;
    TSysOption Options;
    TLogFile Log{Dir.File("test.LOG"), Options};
    TInterfaceKind Kind = TInterfaceKind::DoorLock;
    TLogForm Form = TLogForm::Full;
    std::promise<void> Release;
    // A promise hands out its future once; share() makes it copyable, so that any number of
    // handlers can wait on the same release.
    std::shared_future<void> Gate = Release.get_future().share();
    TTcpServer Server{[this](TTcpConnection& Connection) {
        ExecuteRequest(Connection, Kind,
                       [this] { return std::make_unique<TTestHandler>(Log, Form, Gate); });
    }};

    void SetUp() override {
        KeepConnection = false;
        Server.Open(0);
    }
    // Frees a handler still waiting on Gate, for instance when an assertion ended the test early.
    // A test that already released it makes set_value throw future_error, which is expected here.
    void TearDown() override {
        KeepConnection = false;
        try {
            Release.set_value();
        } catch (const std::future_error&) {
        }
    }

    // Message goes in unescaped, so tests can pass entities and character references through it.
    static std::string Echo(const std::string& Message) {
        return "<r type=\"Echo\"><id/><m>" + Message + "</m></r>";
    }
    static std::string Envelope(const std::string& Code, const std::string& Message,
                                const std::string& Extra = "") {
        return "<DoorResponse><RequestID></RequestID><ResultCode>" + Code +
               "</ResultCode><ResultMessage>" + Message + "</ResultMessage><Extra>" + Extra +
               "</Extra></DoorResponse>";
    }
    // Proves the server still serves: a fresh connection gets its answer.
    void ExpectServed() {
        TTestClient Client(Server.Port());
        Client.Send(Echo("alive") + '\0');
        EXPECT_EQ(Client.Receive(), Envelope("200", "alive"));
        EXPECT_TRUE(Client.WaitForClose()); // the handler has logged its last line
    }
};

} // namespace

TEST_F(ServerTest, AnswersAndLogsTheFullLifeOfARequest) {
    TTestClient Client(Server.Port());
    Client.Send(Echo("ok ") + '\0');
    EXPECT_EQ(Client.Receive(), Envelope("200", "ok ")); // the trailing blank travels as is
    EXPECT_TRUE(Client.WaitForClose());
    EXPECT_EQ(
        LogEntries(Log.FileName()),
        (std::vector<std::string>{"收到消息: \r\n" + Echo("ok "), "执行操作->", "outcome Echo",
                                  "返回数据:" + Envelope("200", "ok "), "完成一次操作"}));
}

TEST_F(ServerTest, KeptConnectionAnswersPipelinedRequestsInOrder) {
    TTestClient Client(Server.Port());
    // std::string(1, '\0') supplies the NUL because adding '\0' to a bare literal would only add 0
    // to a pointer. All three requests leave in one Send, so the server must keep what follows the
    // first NUL. Echo doesn't touch the flag that Keep sets, hence the connection lasts through
    // "two".
    Client.Send("<r type='Keep'><id/><k>1</k></r>" + std::string(1, '\0') + Echo("one") + '\0' +
                Echo("two") + '\0');
    EXPECT_EQ(Client.Receive(), Envelope("200", "kept"));
    EXPECT_EQ(Client.Receive(), Envelope("200", "one"));
    EXPECT_EQ(Client.Receive(), Envelope("200", "two"));

    // Ending the flag closes after the request that ends it; what follows is dropped.
    Client.Send("<r type='Keep'><id/><k>0</k></r>" + std::string(1, '\0') + Echo("dropped") + '\0');
    EXPECT_EQ(Client.Receive(), Envelope("200", "kept"));
    EXPECT_TRUE(Client.WaitForClose());
}

TEST_F(ServerTest, OtherKindsAlwaysClose) {
    // The flag is on, yet each of these kinds must close after one answer. An answer to "b" would
    // make WaitForClose return false.
    KeepConnection = true;
    for (TInterfaceKind K :
         {TInterfaceKind::Police, TInterfaceKind::Member, TInterfaceKind::Hand}) {
        Kind = K;
        TTestClient Client(Server.Port());
        Client.Send(Echo("a") + '\0' + Echo("b") + '\0');
        EXPECT_EQ(Client.Receive(), Envelope("200", "a"));
        EXPECT_TRUE(Client.WaitForClose());
    }
}

TEST_F(ServerTest, RequestLengthLimitIsExactly16384Bytes) {
    const std::string Head = "<r type=\"Echo\"><id/><m>";
    const std::string Tail = "</m></r>\r"; // a CR before the NUL stays part of the request
    // Head has 23 bytes and Tail 9, so at the limit of 16384 Fill has 16352. The NUL is not
    // counted.
    const std::string Fill(TTcpConnection::MaxLineLength - Head.size() - Tail.size(), 'x');
    {
        TTestClient Client(Server.Port());
        Client.Send(Head + Fill + Tail + '\0');
        EXPECT_EQ(Client.Receive(), Envelope("200", Fill));
    }
    // No wait for the close is needed here, since the request is logged before it is answered.
    EXPECT_EQ(LogEntries(Log.FileName()).at(0), "收到消息: \r\n" + Head + Fill + Tail);
    {
        TTestClient Client(Server.Port());
        // One byte over the limit: the connection closes without an answer.
        Client.Send(Head + Fill + "y" + Tail + '\0');
        EXPECT_TRUE(Client.WaitForClose());
    }
    ExpectServed();
}

TEST_F(ServerTest, BadInputEndsOnlyItsOwnConnection) {
    struct TCase {
        const char* Name;
        std::string Bytes;
        bool Logged; // whether a handler saw it
    };
    std::string Random;
    // Yields the same bytes on each run, in the range 1 to 255: 14 for I = 0, 28 for I = 1. The
    // added 1 keeps out NUL, so the one appended in the table is the only end of the request.
    for (int I = 0; I < 4096; ++I)
        Random += static_cast<char>((I * 7919 + 13) % 255 + 1);
    const TCase Cases[] = {
        {"random bytes", Random + '\0', true},
        {"invalid UTF-8", "<r type='Echo'><a/><m>\xC0\x80</m></r>" + std::string(1, '\0'), true},
        {"malformed XML", "<r type='Echo'><a/><m>x</r>" + std::string(1, '\0'), true},
        {"unknown type", "<r type='echo'><a/><m>x</m></r>" + std::string(1, '\0'), true},
        {"no type", "<r><a/><m>x</m></r>" + std::string(1, '\0'), true},
        {"missing argument", "<r type='Echo'/>" + std::string(1, '\0'), true},
        {"handler throws", "<r type='Throw'/>" + std::string(1, '\0'), true},
        {"no NUL, then close", "<r type='Echo'><a/><m>x</m></r>", false},
        {"10 MB without a NUL", std::string(10 * 1024 * 1024, 'z'), false},
    };
    for (const auto& Case : Cases) {
        // Makes the first entry belong to this case. ExpectServed waited for the close in the
        // round before, so no late entry of its connection follows the truncation.
        ForgetLog(Log.FileName());
        {
            TTestClient Client(Server.Port());
            Client.Send(Case.Bytes);
            // Without a NUL the client gives up and closes at the end of the block.
            if (Case.Bytes.back() == '\0') {
                // Also shows that no answer was sent, as a single byte received would make this
                // false.
                EXPECT_TRUE(Client.WaitForClose()) << Case.Name;
            }
        }
        const auto Entries = LogEntries(Log.FileName());
        EXPECT_EQ(!Entries.empty() && Entries.front().rfind("收到消息: \r\n", 0) == 0, Case.Logged)
            << Case.Name;
        ExpectServed();
    }
}

TEST_F(ServerTest, InvalidUtf8ReachesTheHandlerAsEmptyText) {
    TTestClient Client(Server.Port());
    // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow.
    Client.Send("<r type='Echo'><a/><m>\xED\xA0\x80</m></r>" + std::string(1, '\0'));
    EXPECT_TRUE(Client.WaitForClose());
    // The prefix stands alone, with no text after it, and no "执行操作->" follows: the request ends
    // before any operation starts.
    EXPECT_EQ(LogEntries(Log.FileName()), (std::vector<std::string>{"收到消息: \r\n"}));
}

TEST_F(ServerTest, ReferencesToNoCharacterCountAsInvalidUtf8) {
    // Covers zero, both ends of the surrogate range (57343 is U+DFFF), noncharacters, and numbers
    // beyond U+10FFFF.
    for (const char* Reference : {"&#0;", "&#x0;", "&#xD800;", "&#57343;", "&#xFFFE;", "&#xFDD0;",
                                  "&#x10FFFF;", "&#x110000;", "&#99999999999999999999;"}) {
        ForgetLog(Log.FileName());
        TTestClient Client(Server.Port());
        Client.Send(Echo(std::string("Zhang") + Reference + "San") + '\0');
        EXPECT_TRUE(Client.WaitForClose()) << Reference;
        EXPECT_EQ(LogEntries(Log.FileName()), (std::vector<std::string>{"收到消息: \r\n"}))
            << Reference;
    }
    // References to characters, and text that only looks like one, stay as they were.
    TTestClient Client(Server.Port());
    // The two references are 张 and 三. "&amp;#0;" is the plain text "&#0;", which is escaped again
    // on the way out.
    Client.Send(Echo("&#x5F20;&#19977;&amp;#0;") + "<!-- &#0 -->" + '\0');
    EXPECT_EQ(Client.Receive(), Envelope("200", "张三&amp;#0;"));
}

TEST_F(ServerTest, UnknownTypeIsNotAnsweredButTheEmptyEnvelopeIsLogged) {
    TTestClient Client(Server.Port());
    Client.Send("<r type='echo'><a/><m>x</m></r>" + std::string(1, '\0'));
    EXPECT_TRUE(Client.WaitForClose());
    const auto Entries = LogEntries(Log.FileName());
    // Four entries instead of five: Dispatch returns before its "outcome" line. ASSERT stops the
    // test here because the next lines index the vector.
    ASSERT_EQ(Entries.size(), 4u);
    EXPECT_EQ(Entries[1], "执行操作->");
    EXPECT_EQ(Entries[2], "返回数据:" + Envelope("", ""));
    EXPECT_EQ(Entries[3], "完成一次操作");
}

TEST_F(ServerTest, ShortFormLogsOnlyTheRequestAndTheOutcome) {
    Form = TLogForm::Short;
    TTestClient Client(Server.Port());
    Client.Send(Echo("m") + '\0');
    EXPECT_EQ(Client.Receive(), Envelope("200", "m"));
    EXPECT_TRUE(Client.WaitForClose());
    EXPECT_EQ(LogEntries(Log.FileName()),
              (std::vector<std::string>{"收到消息: \r\n" + Echo("m"), "outcome Echo"}));
}

TEST_F(ServerTest, ValuesAreEscapedAndTheResponseParses) {
    TTestClient Client(Server.Port());
    Client.Send(
        "<r type=' Echo\t'><id/><m>a &lt;b&gt; &amp; c</m><e><![CDATA[</Extra><x>]]></e></r>" +
        std::string(1, '\0'));
    const auto Response = Client.Receive();
    ASSERT_TRUE(Response);
    // The type matched although it was sent with blanks around it. The CDATA text arrives as raw
    // markup and must leave escaped, or it would close Extra early.
    EXPECT_EQ(*Response, Envelope("200", "a &lt;b&gt; &amp; c", "&lt;/Extra&gt;&lt;x&gt;"));
    pugi::xml_document Parsed;
    ASSERT_TRUE(Parsed.load_string(Response->c_str()));
    EXPECT_STREQ(Parsed.child("DoorResponse").child_value("ResultMessage"), "a <b> & c");
    EXPECT_STREQ(Parsed.child("DoorResponse").child_value("Extra"), "</Extra><x>");
}

TEST(EscapeXml, DeviceTextsCannotBreakTheDocumentOrItsFraming) {
    EXPECT_EQ(EscapeXml("a<b>&c"), "a&lt;b&gt;&amp;c");
    // The length is given because the literal contains a NUL. NUL and 0x01 become '?', while tab,
    // CR and LF stay.
    EXPECT_EQ(EscapeXml(std::string("x\0y\x01z\t\r\n", 8)), "x?y?z\t\r\n");
    // 0xFF never occurs in UTF-8, and 0xE9 starts a sequence that the text ends before completing;
    // each turns into one '?'.
    EXPECT_EQ(EscapeXml("张\xFF三\xE9"), "张?三?");
}

TEST_F(ServerTest, FailedWriteIsLoggedAndTheRequestStillEnds) {
    {
        TTestClient Client(Server.Port());
        Client.Send("<r type='Wait'/>" + std::string(1, '\0'));
        // Wait until the handler is inside the operation, then vanish.
        for (int I = 0; I < 500 && LogEntries(Log.FileName()).size() < 2; ++I)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Must come before Release is set, so that the answer meets a connection already reset.
        Client.Reset();
    }
    Release.set_value();
    // The client is gone and can't wait for the close, so the log is polled, for about 5 seconds
    // at most.
    for (int I = 0; I < 500 && LogEntries(Log.FileName()).size() < 6; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto Entries = LogEntries(Log.FileName());
    ASSERT_EQ(Entries.size(), 6u);
    EXPECT_EQ(Entries[2], "outcome Wait");
    // The error stands before the "返回数据" entry: the write is tried first and the answer is logged
    // even when it fails.
    EXPECT_NE(Entries[3].find("Socket Error"), std::string::npos) << Entries[3];
    EXPECT_EQ(Entries[4], "返回数据:" + Envelope("500", "waited "));
    EXPECT_EQ(Entries[5], "完成一次操作");
}

TEST_F(ServerTest, CloseEndsIdleConnectionsAndStopsListening) {
    TTestClient Idle(Server.Port());
    TTestClient Partial(Server.Port());
    Partial.Send("<r type='Echo'>");
    // A client's connect can return before the server has counted the connection, so wait until
    // both are in.
    for (int I = 0; I < 500 && Server.ConnectionCount() < 2; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int Port = Server.Port();
    EXPECT_NO_THROW(Server.Close());
    EXPECT_TRUE(Idle.WaitForClose());
    EXPECT_TRUE(Partial.WaitForClose());
    EXPECT_EQ(Server.ConnectionCount(), 0u);
    // Braces are needed: TTestClient(Port) as a statement would declare a variable named Port.
    EXPECT_THROW(TTestClient{Port}, std::runtime_error);
}

TEST_F(ServerTest, CloseReportsThreadsThatOutliveTheWaitAndWaitsForThemAfterwards) {
    Server.SetCloseWait(std::chrono::milliseconds(500)); // the program waits 5000 ms
    TTestClient Client(Server.Port());
    Client.Send("<r type='Wait'/>" + std::string(1, '\0'));
    for (int I = 0; I < 500 && LogEntries(Log.FileName()).size() < 2; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_THROW(Server.Close(), EThreadTimeout);
    EXPECT_EQ(Server.ConnectionCount(), 1u);
    Release.set_value();
    Server.WaitForThreads();
    EXPECT_EQ(Server.ConnectionCount(), 0u);
    EXPECT_EQ(LogEntries(Log.FileName()).back(), "完成一次操作");
}

// The thread that accepts serves what it accepted: busy threads must never leave the port without
// one accepting, and a closed server opened again serves again.
TEST_F(ServerTest, ConnectionsInProgressNeverLeaveThePortUnattended) {
    std::vector<std::unique_ptr<TTestClient>> Busy;
    for (int I = 0; I < 6; ++I) {
        Busy.push_back(std::make_unique<TTestClient>(Server.Port()));
        Busy.back()->Send("<r type='Wait'/>" + std::string(1, '\0'));
        ExpectServed();
    }
    Release.set_value();
    for (auto& Client : Busy) {
        EXPECT_EQ(Client->Receive(), Envelope("500", "waited "));
        EXPECT_TRUE(Client->WaitForClose());
    }
    Server.Close();
    // The new port may differ from the old one; ExpectServed asks the server for it again.
    Server.Open(0);
    ExpectServed();
}

TEST_F(ServerTest, APortInUseRaisesTheBindError) {
    TTcpServer Second([](TTcpConnection&) {});
    try {
        Second.Open(Server.Port());
        FAIL() << "second listener opened";
    } catch (const ESocketError& Error) {
        EXPECT_NE(std::string(Error.what()).find("Address and port are already in use"),
                  std::string::npos);
    }
    // A failed Open leaves the server inactive.
    EXPECT_FALSE(Second.Active());
}

// Threads wait for a connection only so long (here 300 ms): neither a quiet connection nor
// threads that time out together may leave the port without one accepting.
TEST_F(ServerTest, QuietConnectionsStayAndThePortAcceptsAfterEveryTimeOut) {
    const auto Park = std::chrono::milliseconds(300);
    for (const size_t Count : {3u, 16u, 64u}) {
        TTcpServer Short([this](TTcpConnection& Connection) {
            ExecuteRequest(Connection, Kind,
                           [this] { return std::make_unique<TTestHandler>(Log, Form, Gate); });
        });
        Short.SetParkTime(Park);
        Short.Open(0);
        const auto Served = [&] {
            TTestClient Client(Short.Port());
            Client.Send(Echo("alive") + '\0');
            return Client.Receive(3000) == Envelope("200", "alive");
        };
        {
            std::vector<std::unique_ptr<TTestClient>> Quiet;
            for (size_t I = 0; I < Count; ++I)
                Quiet.push_back(std::make_unique<TTestClient>(Short.Port()));
            for (int I = 0; I < 500 && Short.ConnectionCount() < Count; ++I)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(Short.ConnectionCount(), Count);
            // Silent past several of the accept's time-outs, a connection is still served.
            std::this_thread::sleep_for(Park * 4);
            Quiet.front()->Send(Echo("still here") + '\0');
            EXPECT_EQ(Quiet.front()->Receive(3000), Envelope("200", "still here")) << Count;
        }
        // Their threads went back to accepting and time out together; one stays.
        for (int I = 0; I < 500 && Short.ConnectionCount() > 0; ++I)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(Park * 4);
        EXPECT_TRUE(Short.ReadyToAccept()) << Count;
        EXPECT_TRUE(Served()) << Count;
        EXPECT_TRUE(Served()) << Count;
    }
}
