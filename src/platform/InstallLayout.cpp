/*
 * Returns the two layout paths as strings fixed by build macros.
 */
#include "platform/InstallLayout.h"

const char* InstallLayout::StateDir() {
    return VELAHOSTRA_STATE_DIR;
}

const char* InstallLayout::SystemFile() {
    return VELAHOSTRA_SYSTEM_FILE;
}
