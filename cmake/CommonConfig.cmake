# One interface target that carries the language standard and the warnings for every target.
add_library(velahostra_options INTERFACE)
target_compile_features(velahostra_options INTERFACE cxx_std_20)
target_compile_options(velahostra_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wformat=2
    $<$<BOOL:${VELAHOSTRA_WERROR}>:-Werror>)

# Sanitizer builds: address (with undefined behaviour) or thread.
set(VELAHOSTRA_SANITIZE "" CACHE STRING "Sanitizer build: address or thread (empty: none)")
if(VELAHOSTRA_SANITIZE STREQUAL "address")
    set(VELAHOSTRA_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
elseif(VELAHOSTRA_SANITIZE STREQUAL "thread")
    set(VELAHOSTRA_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VELAHOSTRA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VELAHOSTRA_SANITIZE must be address, thread or empty")
endif()
if(VELAHOSTRA_SANITIZE_FLAGS)
    # GCC's flow analysis sees through sanitizer instrumentation badly and reports uninitialised
    # members inside libstdc++ (std::regex, std::function) that are not there.
    target_compile_options(velahostra_options INTERFACE ${VELAHOSTRA_SANITIZE_FLAGS}
                                                        $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
    target_link_options(velahostra_options INTERFACE ${VELAHOSTRA_SANITIZE_FLAGS})
endif()

# The fuzzing build instruments everything for coverage and memory errors; the targets link the
# fuzzer's main.
if(VELAHOSTRA_FUZZ)
    target_compile_options(velahostra_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                        -fno-omit-frame-pointer)
    target_link_options(velahostra_options INTERFACE -fsanitize=address,undefined)
endif()

# What ships is hardened as Debian hardens its packages (the package build adds dpkg-buildflags
# on top): position-independent executables, stack protector, fortified calls, full RELRO with
# immediate binding.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
target_compile_options(velahostra_options INTERFACE
    $<$<CONFIG:Release>:-fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security>)
target_link_options(velahostra_options INTERFACE $<$<CONFIG:Release>:-Wl,-z,relro -Wl,-z,now>)
