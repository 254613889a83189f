// The device globals of the four interface kinds: empty until start-up publishes a device, read by
// the handlers and the forms.
#include "devices/BaseDoorlockUnit.h"
#include "devices/BaseHandUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"

TBaseDoorlock* Doorlock = nullptr;
TBaseHand* HandDevice = nullptr;
TBaseMember* MemberDevice = nullptr;
TBasePolice* PoliceDevice = nullptr;
