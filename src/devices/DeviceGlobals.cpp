#include "devices/BaseHandUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"

TBaseHand* HandDevice = nullptr;
TBaseMember* MemberDevice = nullptr;
TBasePolice* PoliceDevice = nullptr;
