/*
 * Makes random record keys and fills in PMS room names on issue rows. The two RowsOf overloads
 * collect pointers into a caller's rows, and NamePmsRooms writes through those pointers after a
 * single lookup for all of them. The pointers hold only while the container they came from is
 * alive and not resized.
 */
#include "store/RecordStore.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <sys/random.h>

std::string NewRecordKey() {
    unsigned char Bytes[16];
    // A short count is refused like an error, so a key never contains bytes that were not filled.
    if (::getrandom(Bytes, sizeof Bytes, 0) != static_cast<ssize_t>(sizeof Bytes))
        throw EDatabaseError("no random numbers for a record key");
    std::string Key;
    for (const unsigned char Byte : Bytes) {
        // Two hex digits and the terminator: byte 10 becomes "0a", so a key has 32 characters.
        char Hex[3];
        std::snprintf(Hex, sizeof Hex, "%02x", Byte);
        Key += Hex;
    }
    return Key;
}

void NamePmsRooms(const std::vector<TIssueRow*>& Rows, const TPmsRoomLookup& Lookup) {
    std::vector<std::string> Keys;
    for (const TIssueRow* Row : Rows)
        Keys.push_back(Row->RoomNo);
    // Sorted first because std::unique drops only neighbouring duplicates.
    std::sort(Keys.begin(), Keys.end());
    Keys.erase(std::unique(Keys.begin(), Keys.end()), Keys.end());
    if (Keys.empty())
        return;
    std::map<std::string, std::string, std::less<>> Names;
    try {
        for (auto& [LockKey, PmsRoom] : Lookup(Keys))
            Names.emplace(std::move(LockKey), std::move(PmsRoom));
    } catch (const std::exception&) {
        return;
    }
    for (TIssueRow* Row : Rows)
        if (const auto Found = Names.find(Row->RoomNo); Found != Names.end())
            Row->PmsRoom = Found->second;
}

std::vector<TIssueRow*> RowsOf(TCardRecords& Records) {
    std::vector<TIssueRow*> Rows;
    for (auto* Row :
         {&Records.Newest, &Records.NewerFirstCard, &Records.SharesStart, &Records.CheckedOut})
        if (*Row)
            Rows.push_back(&**Row);
    return Rows;
}

std::vector<TIssueRow*> RowsOf(std::vector<TIssueRow>& Rows) {
    std::vector<TIssueRow*> Pointers;
    for (auto& Row : Rows)
        Pointers.push_back(&Row);
    return Pointers;
}
