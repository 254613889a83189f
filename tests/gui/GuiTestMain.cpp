// Runs the GUI tests inside the program's own application object on the offscreen platform.
#include "platform/qt/Application.h"

#include <gtest/gtest.h>

int main(int Argc, char** Argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&Argc, Argv);
    TApplication Application;
    return RUN_ALL_TESTS();
}
