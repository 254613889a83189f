#pragma once

#include <atomic>

// Set by IssueCard requests that carry the keep flag; while true, door-lock connections stay open
// between requests. One flag for the whole process, on purpose: a request on one connection sets
// it for every connection, now and later, until another IssueCard sets it again, as the PMS
// protocol has it. Defined with the door-lock handler, which writes it; the request loop reads it
// after each door-lock request.
extern std::atomic<bool> KeepConnection;
