#!/usr/bin/env bash
# Runs every test of the project on this machine:
#   1. installs missing Debian and Python packages,
#   2. builds the native core and the virtual USB layer, warnings as errors,
#      and runs the C++ tests,
#   3. runs the C++ tests again under ASan+UBSan, and the threaded link tests
#      under TSan,
#   4. installs the Python package (which links the system's hidapi and libusb)
#      and runs the Python tests with the virtual USB layer preloaded beneath it
#      (the virtual adapter tests load the adapter library built beside it),
#   5. runs the Python tests again with the devices played under the system's
#      real hidapi and libusb through a umockdev testbed (scripts/test_umockdev.sh),
#   6. runs the Python tests again on the ASan+UBSan build of the extension,
#   7. runs the tour and the command-line tool on the installed package's
#      virtual adapter,
#   8. builds the sdist and, from it, the manylinux wheel that carries hidapi
#      and libusb (scripts/wheel.sh), and tests the wheel installed into an
#      environment of Debian's own Python (tests/wheel),
#   9. runs each fuzz target for a bounded time (scripts/fuzz.sh).
# Exits non-zero on the first failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${RIREVOVOZO_BUILD_DIR:-$root/build}
jobs=${RIREVOVOZO_JOBS:-2}
# The Python tests spend most of their time waiting on the (virtual) adapter,
# so more pytest workers than cores pay off.
workers=${RIREVOVOZO_TEST_WORKERS:-4}

bash "$root/scripts/install_deps.sh"
# shellcheck source=scripts/venv.sh
source "$root/scripts/venv.sh"

# ccache shares work between the build trees and between runs.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Paths inside the checkout hash as relative ones: build trees share hits.
  export CCACHE_BASEDIR=$root
fi

# Each stage's heading tells how long the run has taken so far.
stage() { echo "=== $* (at ${SECONDS}s) ==="; }

stage "Format"
# One style for every folder (.clang-format).
(cd "$root" && git ls-files '*.h' '*.hpp' '*.cpp' | xargs clang-format --dry-run --Werror)

configure_build_test() {  # name, build targets ('' for all), ctest filter ('' for all), extra cmake args...
  local name=$1 target=$2 filter=$3
  shift 3
  stage "C++ tests: $name"
  cmake -S "$root" -B "$build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIREVOVOZO_WERROR=ON "$@" >/dev/null
  # shellcheck disable=SC2086 # several targets are several words
  cmake --build "$build/$name" -j "$jobs" ${target:+--target $target}
  local args=(--test-dir "$build/$name" --output-on-failure -j "$jobs")
  [[ -n $filter ]] && args+=(-R "$filter")
  ctest "${args[@]}"
}

configure_build_test release '' '' -DRIREVOVOZO_BUILD_BENCH=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  configure_build_test asan-ubsan '' '' -DRIREVOVOZO_SANITIZE=address,undefined -DRIREVOVOZO_BUILD_PYTHON=ON
# The threads live in the link, the SDK and the virtual adapter; their threaded suites are named *Threaded*.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  configure_build_test tsan 'link_tests sdk_tests adapter_tests sim_tests' 'Threaded' -DRIREVOVOZO_SANITIZE=thread

stage "Python tests"
install_package
preload="$build/release/sim/usb/libvirtual_usb.so"
# Run from outside the source tree so the installed package is what is imported.
cd "$build"
LD_PRELOAD="$preload" python3 -m pytest -q -p no:cacheprovider -n "$workers" "$root/tests/python"

stage "Python tests through the real USB stack (umockdev)"
bash "$root/scripts/test_umockdev.sh" "$build/release" -q -n "$workers"

stage "Python tests on the ASan+UBSan extension"
# The sanitized module imported in place of the installed one; the ASan
# runtime must be the first library loaded, with the C++ runtime whose throws
# it intercepts right after it, and Python's own allocator would
# hide heap errors from it. Python frees little at exit, so leaks are not checked.
asan_stage="$build/asan-python"
rm -rf "$asan_stage"
mkdir -p "$asan_stage"
cp -r "$root/src/rirevovozo" "$asan_stage/"
cp "$build"/asan-ubsan/python/_rirevovozo_cpp*.so "$asan_stage/rirevovozo/_cpp/"
# A sanitized module cannot run the stub generator; the stubs are the
# installed package's (the same API).
installed=$(python3 -c 'import importlib.util, os; print(os.path.dirname(importlib.util.find_spec("rirevovozo").origin))')
cp "$installed/_cpp/_rirevovozo_cpp.pyi" "$asan_stage/rirevovozo/_cpp/"
PYTHONPATH="$asan_stage" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6) $build/asan-ubsan/sim/usb/libvirtual_usb.so" \
  python3 -m pytest -q -p no:cacheprovider -n "$workers" "$root/tests/python"

stage "Tour on the virtual adapter"
# The installed package's own runner and libraries, as a user gets them.
env -u LD_PRELOAD python3 -m rirevovozo.virtual run -- python3 "$root/examples/tour.py"

stage "Command-line tool on the virtual adapter"
# The console script as installed, re-running itself under the runner.
scripts=$(python3 -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
env -u LD_PRELOAD "$scripts/rirevovozo" --virtual i2cdetect -y 0

stage "Binary wheel"
# Built once, from the sdist, beside the other build trees; the tests install
# it into a fresh environment and run the end-to-end tests on the USB stack it
# carries, with the umockdev tier's player from the release tree.
wheel_env=(RIREVOVOZO_DIST_DIR="$build/dist" RIREVOVOZO_BUILD_DIR="$build")
env "${wheel_env[@]}" bash "$root/scripts/wheel.sh"
env -u LD_PRELOAD "${wheel_env[@]}" python3 -m pytest -q -p no:cacheprovider "$root/tests/wheel"

stage "Fuzz"
bash "$root/scripts/fuzz.sh" "${RIREVOVOZO_FUZZ_SECONDS:-30}"

stage "All tests passed"
