#!/usr/bin/env bash
# Runs the Python tests with the virtual devices played as emulated
# /dev/bus/usb devices of a umockdev testbed, underneath the system's real
# libhidapi-libusb and libusb-1.0 (the umockdev tier).
#   scripts/test_umockdev.sh <build dir> [pytest args...] [test files...]
# <build dir> is a CMake build of this tree with RIREVOVOZO_BUILD_TESTS=ON
# (it holds sim/umockdev/libvirtual_usb_umockdev.so). The rirevovozo package
# must be importable: installed in the active virtual environment (else in the
# project's .venv, made by scripts/install_deps.sh), or on PYTHONPATH. Without
# test files or folders among the arguments, all of tests/python runs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -z ${VIRTUAL_ENV:-} && -x $root/.venv/bin/python3 ]]; then
  export VIRTUAL_ENV=$root/.venv PATH=$root/.venv/bin:$PATH
fi
build=$(cd "${1:?usage: test_umockdev.sh <build dir> [pytest args...] [test files...]}" && pwd)
shift
# Test paths are given from here; pytest runs from the build folder.
args=()
paths=0
for arg in "$@"; do
  file=${arg%%::*}  # a test path, maybe with ::node ids after it
  if [[ $arg != -* && -e $file ]]; then
    arg=$(cd "$(dirname "$file")" && pwd)/$(basename "$file")${arg#"$file"}
    paths=1
  fi
  args+=("$arg")
done
((paths)) || args+=("$root/tests/python")
library="$build/sim/umockdev/libvirtual_usb_umockdev.so"
[[ -f $library ]] || { echo "missing $library (is libumockdev-dev installed?)" >&2; exit 1; }
command -v umockdev-wrapper >/dev/null || { echo "umockdev-wrapper missing (apt-get install umockdev)" >&2; exit 1; }

# Run from outside the source tree so the installed package is what is imported.
cd "$build"
# In-process virtual adapters are played the same way.
export RIREVOVOZO_VIRTUAL_ADAPTER="$build/sim/umockdev/libvirtual_adapter_umockdev.so"
VUSB_LIBRARY="$library" exec umockdev-wrapper python3 -m pytest -p no:cacheprovider "${args[@]}"
