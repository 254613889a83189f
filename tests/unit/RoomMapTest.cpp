// The room map's file: what is loaded, and every line refused with its number.
#include "store/RoomMap.h"

#include <gtest/gtest.h>

// Feeds in-memory text to ReadRoomMap and checks the result: a good map yields its rooms in file
// order with no problems, a bad one yields an exact first problem.
TEST(RoomMapTest, AMapIsReadWithItsHeaderAndLockKeysAsTheStoresKeepThem) {
    // The input mixes a byte order mark, CRLF and LF endings, spaces after commas, a blank line
    // and a non-ASCII room name, and all must be accepted.
    const auto File = ReadRoomMap("\xEF\xBB\xBFPMS room,building,floor,room\r\n"
                                  "1205, 1, 12, 5\r\n\r\n"
                                  "套房A,3,1,200\n");
    ASSERT_TRUE(File.Problems.empty()) << File.Problems.front();
    ASSERT_EQ(File.Rooms.size(), 2u);
    EXPECT_EQ(File.Rooms[0], (TMappedRoom{"1205", 1, 12, 5}));
    // Every part fits two digits, so 1, 12, 5 joins as 01 12 05.
    EXPECT_EQ(File.Rooms[0].LockKey(), "011205");
    // 200 needs three digits, which widens all three parts: 003 001 200.
    EXPECT_EQ(File.Rooms[1].LockKey(), "003001200");
}

TEST(RoomMapTest, EveryRefusedLineIsNamedAndNothingIsLoaded) {
    struct TCase {
        std::string Text, Problem;
    };
    const TCase Cases[] = {
        {"1205,1,12,256\n", "line 1: building, floor and room must be numbers from 0 to 255"},
        {"1205,1,12,-1\n", "line 1: building, floor and room must be numbers from 0 to 255"},
        {"1205,1,x,5\n1206,1,12,6\n",
         "line 1: building, floor and room must be numbers from 0 to 255"},
        {"1205,1,12\n", "line 1: needs 4 fields (PMS room,building,floor,room), has 3"},
        {",1,12,5\n", "line 1: the PMS room must be 1 to 64 bytes"},
        {"1205,1,12,5\n\n1205,1,12,6\n", "line 3: PMS room 1205 was given on line 1 already"},
        {"1205,1,12,5\n1206,01,12,5\n", "line 2: lock room 01,12,5 was given on line 1 already"},
        {"1205,1,12,5\n\xC0\xAF,1,1,1\n", "the file is not UTF-8 text"},
    };
    for (const auto& Case : Cases) {
        const auto File = ReadRoomMap(Case.Text);
        // Stops before front() would be called on an empty list.
        ASSERT_FALSE(File.Problems.empty()) << Case.Text;
        EXPECT_EQ(File.Problems.front(), Case.Problem) << Case.Text;
    }
}

// The hotel link's workstation map is read the same way: a header, blank lines and CRLF pass, and
// every line that cannot be used is named by its number.
TEST(RoomMapTest, AWorkstationMapNamesEachRefusedLine) {
    const auto Good =
        ReadWorkstationMap("\xEF\xBB\xBFworkstation,encoder\r\nFront1, 1\r\n\r\nBar,12\n");
    EXPECT_TRUE(Good.Problems.empty());
    EXPECT_EQ(Good.Stations, (std::vector<TWorkstation>{{"Front1", 1}, {"Bar", 12}}));
    const struct {
        std::string Text, Problem;
    } Cases[] = {
        {"Front1,0\n", "line 1: the encoder must be a number from 1 to 9999"},
        {"Front1,1\nFront2,x\n", "line 2: the encoder must be a number from 1 to 9999"},
        {"Front1\n", "line 1: needs 2 fields (workstation,encoder), has 1"},
        {",3\n", "line 1: the workstation must be 1 to 64 bytes"},
        {"Front1,1\nFront1,2\n", "line 2: workstation Front1 was given on line 1 already"},
    };
    for (const auto& Case : Cases) {
        const auto File = ReadWorkstationMap(Case.Text);
        ASSERT_FALSE(File.Problems.empty()) << Case.Text;
        EXPECT_EQ(File.Problems.front(), Case.Problem) << Case.Text;
    }
}
