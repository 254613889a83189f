# One interface target that carries the language standard and the warnings for every target.
add_library(velahostra_options INTERFACE)
target_compile_features(velahostra_options INTERFACE cxx_std_20)
target_compile_options(velahostra_options INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wformat=2
    $<$<BOOL:${VELAHOSTRA_WERROR}>:-Werror>)
