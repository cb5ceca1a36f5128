#!/usr/bin/env bash
# The tour, without hardware:
#   1. installs missing Debian and Python packages (scripts/install_deps.sh),
#   2. installs the rirevovozo package (which ships the virtual adapter),
#   3. runs examples/tour.py on the virtual adapter's default scene.
# With a real adapter plugged in, run `python3 examples/tour.py` instead.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/install_deps.sh"

if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${RIREVOVOZO_JOBS:-2}

echo "installing the rirevovozo package (builds the native core; takes a few minutes the first time)"
python3 -m pip install -q --no-build-isolation "$root"

# Run from outside the source tree so that the installed package is imported.
cd "${TMPDIR:-/tmp}"
exec python3 -m rirevovozo.virtual run -- python3 "$root/examples/tour.py"
