#pragma once

// velahostra-pms link ...: plays a PMS over the program's key link ([SysOption] KeyLinkPort).

#include <string>
#include <vector>

#include "link/KeyRecord.h"

// The usage lines of the link commands.
extern const char* const KeyLinkUsage;

// Runs "link ACTION ..." (Args: the words after "link") against Host:Port within Seconds, and
// returns the exit status: 0 answered OK, 1 answered otherwise, 2 no answer (closed, too late),
// 3 no connection, 4 a usage error.
int RunKeyLink(const std::string& Host, const std::string& Port, int Seconds,
               const std::vector<std::string>& Args);

// The record "key ...", "delete ..." or "read ..." (Args, action first) asks for; its type
// empty after a usage error, said on standard error, with Status the exit status.
KeyRecord::TRecord KeyLinkRequest(const std::vector<std::string>& Args, int& Status);
