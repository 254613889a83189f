# Shared by the scripts: where the repository and the build live, and how to configure it.
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELAHOSTRA_BUILD_DIR:-$repo_dir/build}

# configure_and_build TYPE [CMAKE-ARGS...] [--targets TARGET...]: everything, or the targets named.
configure_and_build() {
    local type=$1
    shift
    local args=() targets=()
    while [ $# -gt 0 ] && [ "$1" != --targets ]; do
        args+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift && targets=(--target "$@")
    cmake -S "$repo_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${args[@]}" >/dev/null
    cmake --build "$build_dir" -j2 "${targets[@]}"
}
