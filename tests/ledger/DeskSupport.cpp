/*
 * Runs desks and the setup tool as processes of their own for the ledger tests. StartDesk must
 * come before Ask, which opens a new connection for every request; what RunSetup captures can go
 * straight into DeskStrings.
 */
#include "DeskSupport.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

std::string Ask(int Port, const std::string& Request, int TimeoutMs) {
    TTestClient Client(Port);
    Client.Send(Request);
    return Client.Receive(TimeoutMs).value_or("(no response)");
}

bool Issued(const std::string& Response) {
    return Response.find("<ResultCode>200</ResultCode>") != std::string::npos;
}

void StartDesk(TProgramDir& Desk, const std::string& ConnInfo, const std::string& Extra) {
    Desk.WriteOptions("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nRoomStore=" + ConnInfo +
                      "\r\n" + Extra);
    Desk.Start();
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(Desk.WaitListening());
}

bool Eventually(const std::function<bool()>& Check, int TimeoutMs) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    // Check runs before the clock is read, so it gets one try even with a timeout of 0.
    while (!Check()) {
        if (std::chrono::steady_clock::now() > End)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

int RunSetup(const std::string& Args, std::string& Output) {
    Output.clear();
    FILE* Pipe = ::popen(
        ("'" + std::string(VELAHOSTRA_BIN_DIR) + "/velahostra-setup' " + Args + " 2>&1").c_str(),
        "r");
    char Buffer[1024];
    while (std::fgets(Buffer, sizeof Buffer, Pipe))
        Output += Buffer;
    // pclose returns a wait status, from which the exit code must be extracted.
    return WEXITSTATUS(::pclose(Pipe));
}

std::map<std::string, std::string> DeskStrings(const std::string& Output) {
    std::map<std::string, std::string> Strings;
    std::istringstream Lines(Output);
    // Lines without a tab are skipped, and a repeated name keeps its last value.
    for (std::string Line; std::getline(Lines, Line);)
        if (const size_t Tab = Line.find('\t'); Tab != std::string::npos)
            Strings[Line.substr(0, Tab)] = Line.substr(Tab + 1);
    return Strings;
}
