// Hand-tag, member-card and police requests through their real handlers, with devices that accept
// everything and echo what they get. The first byte picks the kind.
#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/BaseHandUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"
#include "handlers/HandMessageHandlerUnit.h"
#include "handlers/MemberMessageHandlerUnit.h"
#include "handlers/PoliceMessageHandlerUnit.h"

#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>

namespace {

// Every response must be a document a PMS can parse, whatever the device texts hold.
class TCheckingConnection : public TConnection {
public:
    // The closing NUL is checked first and then left out of the length, since it ends the message
    // and is not part of the XML.
    void Write(std::string_view Bytes) override {
        if (Bytes.empty() || Bytes.back() != '\0')
            __builtin_trap();
        pugi::xml_document Document;
        if (!Document.load_buffer(Bytes.data(), Bytes.size() - 1))
            __builtin_trap();
    }
};

// Set anew for each input before the handler runs, and read by the three devices below.
std::string Echo; // the request's own bytes, fed back as device texts

// Each method assigns Echo and then returns its result through the comma operator. EraseHand
// reports false, so a refusal that still fills in the text is exercised too.
class THand : public TBaseHand {
    bool IssueHand(std::string& HandNo) override { return (HandNo = Echo, true); }
    bool ReadHand(std::string& HandNo) override { return (HandNo = Echo, true); }
    bool EraseHand(std::string& HandNo) override { return (HandNo = Echo, false); }
};

class TMember : public TBaseMember {
    bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   int) override {
        return true;
    }
    bool ReadCard(bool, std::string& CardNo, std::string& Password, std::string& ExpireDate,
                  std::string& GuestName, std::string& Score, int) override {
        // All five texts become the same bytes, so each one reaches the response with whatever
        // markup or control characters the input holds.
        CardNo = Password = ExpireDate = GuestName = Score = Echo;
        return true;
    }
    bool PrintCard(const std::string&, const std::string&) override { return true; }
};

class TPolice : public TBasePolice {
public:
    // Kept as a member because GetGuest returns its address, which must outlive the call.
    TGuest Guest;
    const TGuest* GetGuest() override {
        Guest.Name = Guest.Address = Echo;
        // An echo whose length is a multiple of 3 also serves as the gender; otherwise it is "1".
        // A full 64-byte echo leaves remainder 1 and gives "1".
        Guest.GenderID = Echo.size() % 3 == 0 ? Echo : "1";
        return &Guest;
    }
};

} // namespace

// Log and devices are static, so they are built once and reused by later inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static TSysOption Options = [] {
        TSysOption O;
        O.WriteLog = false;
        return O;
    }();
    static TLogFile Log("/dev/null", Options);
    static THand Hand;
    static TMember Member;
    static TPolice Police;
    if (Size == 0)
        return 0;
    // The first byte only chooses the handler, so 4 % 3 = 1 sends the rest to the member handler.
    const std::string Text(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    // At most 64 bytes, which keeps the device texts short however long the request is.
    Echo = Text.substr(0, 64);
    TCheckingConnection Connection;
    try {
        switch (Data[0] % 3) {
        case 0:
            THandMessageHandler(Log, &Hand).HandleRequest(Connection, Text);
            break;
        case 1:
            TMemberMessageHandler(Log, &Member).HandleRequest(Connection, Text);
            break;
        default:
            TPoliceMessageHandler(Log, &Police).HandleRequest(Connection, Text);
            break;
        }
    } catch (const std::exception&) {
    }
    return 0;
}
