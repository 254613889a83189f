#pragma once

// velahostra-pms pms-side ...: plays the PMS's interface program of the record interface, the side
// that listens, for integrators and tests.

#include <string>
#include <vector>

// Listens on Host:Port, admits the desk that connects (one client at a time, the last one wins),
// starts the link as the PMS does, sends the request Args asks for (none: the link alone), checks
// the norm's rules throughout and prints each breach, and ends the link. Exit status: 0 a clean
// link whose answer said AS OK, 1 another AS, 2 no answer in time, 3 no desk connected in time,
// 4 a usage error, 6 a breach of the norm.
int RunPmsSide(const std::string& Host, const std::string& Port, int Seconds,
               const std::vector<std::string>& Args);
