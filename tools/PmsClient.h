#pragma once

// What velahostra-pms's commands share: a connection with a deadline, and text from the network
// made safe for a terminal.

#include <chrono>
#include <string>

using TClock = std::chrono::steady_clock;

// Waits until Fd is ready for Events (poll's) or Deadline passes.
bool Ready(int Fd, short Events, TClock::time_point Deadline);
// A connected, non-blocking socket; -1 after saying on standard error why not (PortSetting: the
// setting the port should be, for the hint).
int Connect(const std::string& Host, const std::string& Port, TClock::time_point Deadline,
            const std::string& PortSetting);
// Writes Bytes whole; false when the connection failed or Deadline passed.
bool SendAll(int Fd, const std::string& Bytes, TClock::time_point Deadline);
// Text from the network as a terminal may show it: control characters (C0, DEL and UTF-8's C1)
// as \xNN, so that no answer can move the cursor, retitle the window or answer back.
std::string Printable(const std::string& Text);
