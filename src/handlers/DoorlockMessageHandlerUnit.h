#pragma once

#include <atomic>

// Set by IssueCard requests; while true, door-lock connections stay open between requests.
extern std::atomic<bool> KeepConnection;
