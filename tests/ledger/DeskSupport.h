#pragma once

#include "../e2e/ProgramSupport.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// A desk — the real program in a directory of its own — talking to the shared ledger.

// The answer to Request, or "(no response)".
std::string Ask(int Port, const std::string& Request, int TimeoutMs = 30000);
bool Issued(const std::string& Response);

// Writes Option.ini with both record switches and RoomStore, starts the program and waits until
// it listens.
void StartDesk(TProgramDir& Desk, const std::string& ConnInfo, const std::string& Extra = "");

// Checks Check every 100 ms until it holds or TimeoutMs have passed.
bool Eventually(const std::function<bool()>& Check, int TimeoutMs);

// velahostra-setup with Args (shell words): its exit code, and its output in Output.
int RunSetup(const std::string& Args, std::string& Output);
// The NAME<TAB>CONNINFO lines setup printed.
std::map<std::string, std::string> DeskStrings(const std::string& Output);
