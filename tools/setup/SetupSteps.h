#pragma once

// The steps velahostra-setup runs, each a whole step: it says what it did or what failed, and an
// int step returns the program's exit code.

#include "store/provision/LedgerProvisioning.h"

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace Setup {

// A map file's text (What: "room map", …), read with the caller's rights; nullopt (and said why)
// unless it is a regular file of at most 16 MiB, named itself rather than through a link.
std::optional<std::string> ReadMapFile(const std::string& Path, const char* What);
// Client.mdb and the outbox of the program directory Dir (ending in '/').
int UpgradeStore(const std::string& Dir);
int LoadRoomMapFile(const std::string& Dir, const std::string& Text);
int OutboxCount(const std::string& Dir);
int DeadLetters(const std::string& Dir, const std::string& Action, std::int64_t Seq);

// Option.ini and the system's files.
std::string AskHidden(const char* Prompt);
bool ReadPassword(std::string& Password);
bool WriteHostList(const std::string& OptionFile, const std::string& List, mode_t Widest = 0660,
                   const char* Key = "AllowedHosts");
std::string WithThisComputer(const std::string& List);
bool WriteDeskName(const std::string& OptionFile, const std::string& Name);
bool PublishSystemFile(const std::string& SystemFile, const std::string& Dir);
int InstallAutostart();

// The shared ledger.
std::string ServicePassFile();
void PasswordHint(const std::exception& Error);
// Plan's maps come as the files' texts (nullopt: kept).
int PrepareLedgerFor(const std::string& Admin, TLedgerPlan Plan,
                     const std::vector<std::string>& Dropped, const std::string& PassDir,
                     const std::optional<std::string>& RoomMapText,
                     const std::optional<std::string>& WorkstationMapText);
bool InstallPassword(const std::string& From, const std::string& DeskUser);
bool PrepareRoomStore(const std::string& ConnInfo, bool InsecureNetwork);
bool WriteRoomStore(const std::string& File, const std::string& ConnInfo, mode_t Widest);
bool UseRoomStore(const std::string& Dir, const std::string& ConnInfo);

} // namespace Setup
