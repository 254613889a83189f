#pragma once

#include "config/InterfaceKind.h"

#include <map>
#include <string>
#include <vector>

class TSysOption;

// What hotel IT changes in the window (系统设置) rather than by hand in Option.ini: the settings
// each checked as the program reads it, and written with the file's own rules (GBK, every other
// line kept). They take effect when the program starts again.
struct TSystemSetting {
    const char* Section;
    const char* Key;
    const char* Label; // in the clerk's language
    const char* Takes; // what it takes, for the field's tooltip
};

// The editable settings of a kind's program, in the order shown.
std::vector<TSystemSetting> EditableSystemSettings(TInterfaceKind Kind);

// Why Value cannot be used for Key, in Chinese; empty when it can.
std::string CheckSystemSetting(const std::string& Key, const std::string& Value);

// Each value as the file holds it now (what Options was read with where the file has none).
std::map<std::string, std::string> ReadSystemSettings(const TSysOption& Options,
                                                      TInterfaceKind Kind);

// Checks every value (and that no two ports are the same), then writes those that changed; the
// first problem is thrown as std::invalid_argument (nothing written), a file that cannot be written
// as std::runtime_error naming it. Keys absent from Values are left as they are.
void SaveSystemSettings(const TSysOption& Options, TInterfaceKind Kind,
                        const std::map<std::string, std::string>& Values);

// The settings shown and not edited here: root's (who may connect, the ledger), with the file
// that holds them. RoomStore is shown without its password.
struct TShownSetting {
    std::string Key, Value, File;
};
std::vector<TShownSetting> FixedSystemSettings(const TSysOption& Options);
