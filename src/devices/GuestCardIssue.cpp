#include "devices/GuestCardIssue.h"

#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "store/DoorlockRecordManagerUnit.h"

bool IssueGuestCard(const TGuestCardIssue& Card, TBaseDoorlock* Driver,
                    TDoorlockRecordManager& Store, const TSysOption& Options,
                    std::int64_t& CardNo) {
    const std::string RoomKey = Card.RoomKey();

    // All cards of one stay open the room from the same moment: the first card's.
    TDateTime CardStartTime = Card.CheckInTime;
    if (Options.UseNativeDoorlockDb) {
        if (Card.IsCopy)
            CardStartTime = Store.GetLastCheckInTime(RoomKey);
        if (!Card.IsCopy || CardStartTime == 0) {
            CardStartTime = DateTime::AddMinutes(DateTime::Now(), -Options.DelayMinutes);
            if (Card.IsCopy)
                Store.InsertRoom(RoomKey, CardStartTime);
        }
    }

    const bool Issued =
        Driver && Driver->IssueCard(Card.RegisterId, Card.RoomBuildingCode, Card.RoomFloorCode,
                                    Card.RoomNo, Card.GuestName, CardStartTime, CardStartTime,
                                    Card.CheckOutTime, Card.CheckOutTime, Card.IsCopy, CardNo);

    if (Issued && Options.UseNativeDoorlockDb && !Card.IsCopy)
        Store.UpdateRoomCheckInTime(RoomKey, CardStartTime);
    if (Options.SaveDoorlockRecord)
        Store.AddIssueCardRecord(Card.RegisterId, std::to_string(CardNo), RoomKey, 1, CardStartTime,
                                 Card.CheckInTime, Card.CheckOutTime, Card.IsCopy, Card.GuestName,
                                 DateTime::Now());
    return Issued;
}
