// An encoder library that lacks most of its functions, to show the driver refusing it.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::int32_t LV3_InitializeSystem(std::int32_t) {
    return 0;
}
