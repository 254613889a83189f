#pragma once

#include "platform/TcpServer.h"

#include <chrono>
#include <memory>
#include <string>

// A TCP connection this side opens: to Host (an IPv4 or IPv6 address, or a name the resolver
// knows) and Port, trying each address the name has, within Timeout in all. nullptr with Why set
// when none answered. The connection gets keepalive and a send time-out, as accepted ones do.
std::unique_ptr<TTcpConnection> ConnectTcp(const std::string& Host, int Port,
                                           std::chrono::milliseconds Timeout, std::string& Why);

// "HOST:PORT" ("[v6]:PORT" for an IPv6 address) split; false when it is not that.
bool SplitHostPort(const std::string& Text, std::string& Host, int& Port);
