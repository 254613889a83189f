/*
 * Defines the shared driver pointer, which starts out null.
 */
#include "devices/BaseDoorlockUnit.h"

TBaseDoorlock* Doorlock = nullptr;
