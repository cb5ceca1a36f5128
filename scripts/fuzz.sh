#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each one for a
# bounded time on its seed corpus and the inputs that once crashed it.
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 30)
# Exits non-zero when a target finds a crash; the crashing input is left in
# build/fuzz-artifacts/ and belongs in tests/fuzz/regressions/<target>/ once fixed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${RIREVOVOZO_BUILD_DIR:-$root/build}
seconds=${1:-30}
jobs=${RIREVOVOZO_JOBS:-2}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$root
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRIREVOVOZO_BUILD_FUZZ=ON -DRIREVOVOZO_SANITIZE=address,undefined -DRIREVOVOZO_WERROR=ON "${launcher[@]}" >/dev/null
targets=(packet_reassembly_fuzz notification_fuzz sdk_results_fuzz bulk_fuzz adapter_fuzz decoders_fuzz)
cmake --build "$build/fuzz" -j "$jobs" --target "${targets[@]}"

seeds="$build/fuzz-seeds"
rm -rf "$seeds"
python3 "$root/tests/fuzz/seeds.py" "$seeds"
mkdir -p "$build/fuzz-artifacts"
for target in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus" "$seeds/$target"
  regressions=()
  [[ -d $root/tests/fuzz/regressions/$target ]] && regressions=("$root/tests/fuzz/regressions/$target")
  echo "=== fuzz: $target (${seconds}s) ==="
  log="$build/fuzz-artifacts/$target.log"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$build/fuzz-artifacts/$target-" "$corpus" "$seeds/$target" "${regressions[@]}" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz target $target failed (input in $build/fuzz-artifacts/)"
    exit 1
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$log"
done
