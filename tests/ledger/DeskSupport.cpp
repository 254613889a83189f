#include "DeskSupport.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

// The value of "Name=value" in a journal line.
std::string Field(const std::string& Line, const std::string& Name) {
    const size_t At = Line.find(" " + Name + "=");
    if (At == std::string::npos)
        return "";
    const size_t Start = At + Name.size() + 2;
    return Line.substr(Start, Line.find(' ', Start) - Start);
}

} // namespace

std::string Ask(int Port, const std::string& Request, int TimeoutMs) {
    TTestClient Client(Port);
    Client.Send(Request);
    return Client.Receive(TimeoutMs).value_or("(no response)");
}

bool Issued(const std::string& Response) {
    return Response.find("<ResultCode>200</ResultCode>") != std::string::npos;
}

std::vector<TCard> Cards(const TProgramDir& Desk) {
    std::vector<TCard> Out;
    for (const auto& Line : Desk.Journal())
        if (Line.rfind("LV3_IssueGuestCard", 0) == 0 && Line.find("-> 0") != std::string::npos)
            Out.push_back({Field(Line, "room"), Field(Line, "start"),
                           Field(Line, "options") == "0100040000001000"});
    return Out;
}

void StartDesk(TProgramDir& Desk, const std::string& ConnInfo, const std::string& Extra) {
    Desk.WriteOptions("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nRoomStore=" + ConnInfo +
                      "\r\n" + Extra);
    Desk.Start();
    ASSERT_TRUE(Desk.WaitListening());
}

bool Eventually(const std::function<bool()>& Check, int TimeoutMs) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Check()) {
        if (std::chrono::steady_clock::now() > End)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}
