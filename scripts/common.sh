# Shared by the scripts: where the repository and the build live, and how to configure it.
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELAHOSTRA_BUILD_DIR:-$repo_dir/build}

configure_and_build() {
    local type=$1
    shift
    cmake -S "$repo_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
    cmake --build "$build_dir" -j2
}
