#pragma once

#include <string>

// The key the stores keep for a lock's room, made of its three numbers (each 0 to 255) so that
// texts naming the same lock ("1", "01", "+1") share it and different locks never do: two digits
// each while all are below 100 (the form rooms sent as two-digit texts always had), else three
// each.
std::string LockRoomKey(int Building, int Floor, int Room);
