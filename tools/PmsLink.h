#pragma once

// velahostra-pms link ...: plays a PMS over the program's key link ([SysOption] KeyLinkPort).

#include <string>
#include <vector>

// The usage lines of the link commands.
extern const char* const KeyLinkUsage;

// Runs "link ACTION ..." (Args: the words after "link") against Host:Port within Seconds, and
// returns the exit status: 0 answered OK, 1 answered otherwise, 2 no answer (closed, too late),
// 3 no connection, 4 a usage error.
int RunKeyLink(const std::string& Host, const std::string& Port, int Seconds,
               const std::vector<std::string>& Args);
