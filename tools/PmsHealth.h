#pragma once

// velahostra-pms health URL: the status page's health check, as monitoring plugins report.

#include <string>

// Reads URL (http://HOST:PORT/health; the path defaults to /health) within Seconds and prints
// one line of why. Exit status: 0 ok, 1 warning, 2 critical, 3 unknown (no answer, not ours).
int RunHealth(const std::string& Url, int Seconds);
