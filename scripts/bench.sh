#!/usr/bin/env bash
# Builds and runs every benchmark and prints six tables:
#   1. wall-clock figures, each pinned (taskset -c 0) and unpinned, beside its
#      reference measured in the same run, with its target, and the round
#      trips of the command-line tool and the tour (bench/python_bench.py,
#      which also runs the native Google Benchmark binaries and the command
#      line tool); the machine's cores and load come first;
#   2. the driver-facing layers beside the raw call (bench/driver_bench.py);
#   3. what the pytest plugin costs per test, and replay beside the virtual
#      adapter (bench/pytest_plugin_bench.py);
#   4. flashrom through the serprog server beside Python loops on the SPI
#      calls, on the virtual adapter (bench/serprog_bench.py);
#   5. one GPIO toggle and one console line through rirevovozo.Device, a
#      local labgrid place and a remote one on 127.0.0.1 (bench/labgrid_bench.py);
#   6. host-side instructions per operation counted with callgrind (the
#      simulated device's share left out), beside the counts kept in
#      bench/instruction_counts.json (pass --update to rewrite them), and the
#      SDK against the floor design.
# Wall-clock figures move with the machine's load; the instruction counts do
# not. Run it when the machine is as quiet as it gets (see `uptime`).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${RIREVOVOZO_BUILD_DIR:-$root/build}
jobs=${RIREVOVOZO_JOBS:-2}

bash "$root/scripts/install_deps.sh"
# shellcheck source=scripts/venv.sh
source "$root/scripts/venv.sh"
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Paths inside the checkout hash as relative ones: build trees share hits.
  export CCACHE_BASEDIR=$root
fi

cmake -S "$root" -B "$build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIREVOVOZO_BUILD_BENCH=ON >/dev/null
cmake --build "$build/release" -j "$jobs" --target roundtrip_bench throughput_bench instruction_driver virtual_usb \
  virtual_adapter
install_package

umockdev=()  # the real hidapi/libusb row, where umockdev is there to play the device
if cmake --build "$build/release" --target virtual_usb_umockdev >/dev/null 2>&1; then
  umockdev=(--umockdev "$build/release/sim/umockdev/libvirtual_usb_umockdev.so")
fi

cd "$build"  # the installed package, not the source tree
LD_PRELOAD="$build/release/sim/usb/libvirtual_usb.so" RIREVOVOZO_VIRTUAL_LIBDIR="$build/release/sim/usb" \
  python3 "$root/bench/python_bench.py" --native "$build/release/bench/roundtrip_bench" \
  --throughput "$build/release/bench/throughput_bench" "${umockdev[@]}"
echo
# The driver-facing layers (busio, smbus2) beside the raw call, on the virtual adapter.
RIREVOVOZO_VIRTUAL_LIBDIR="$build/release/sim/usb" \
  python3 -m rirevovozo.virtual run -- python3 "$root/bench/driver_bench.py"
echo
# The pytest plugin's fixtures and replay, in pytest processes of their own
# (started without the virtual USB layer, as a user's are).
RIREVOVOZO_VIRTUAL_LIBDIR="$build/release/sim/usb" python3 "$root/bench/pytest_plugin_bench.py"
echo
LD_PRELOAD="$build/release/sim/usb/libvirtual_usb.so" RIREVOVOZO_VIRTUAL_LIBDIR="$build/release/sim/usb" \
  python3 "$root/bench/serprog_bench.py"
echo
# It plugs its own adapter and starts a coordinator and an exporter on 127.0.0.1.
RIREVOVOZO_VIRTUAL_LIBDIR="$build/release/sim/usb" python3 "$root/bench/labgrid_bench.py"
echo
python3 "$root/bench/instruction_counts.py" --build "$build/release" "$@"
