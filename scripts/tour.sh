#!/usr/bin/env bash
# The tour, without hardware:
#   1. installs missing Debian packages and makes the project's virtual
#      environment (.venv, see scripts/venv.sh) with the Python packages,
#   2. installs the rirevovozo package into it (it ships the virtual adapter),
#   3. runs examples/tour.py on the virtual adapter's default scene,
#   4. says how to run your own scripts with that environment.
# With a real adapter plugged in, run `.venv/bin/python3 examples/tour.py`.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${RIREVOVOZO_BUILD_DIR:-$root/build}

bash "$root/scripts/install_deps.sh"
# shellcheck source=scripts/venv.sh
source "$root/scripts/venv.sh"

if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Paths inside the checkout hash as relative ones: build trees share hits.
  export CCACHE_BASEDIR=$root
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${RIREVOVOZO_JOBS:-2}

echo "installing the rirevovozo package into $venv (builds the native core; takes a few minutes the first time)"
install_package

# Run from outside the source tree so that the installed package is imported.
cd "${TMPDIR:-/tmp}"
status=0
python3 -m rirevovozo.virtual run -- python3 "$root/examples/tour.py" || status=$?

cat <<TEXT

rirevovozo is installed in the virtual environment $venv.
Run your own scripts with its Python, on a real adapter or on the virtual one:
  $venv/bin/python3 my_script.py
  $venv/bin/python3 -m rirevovozo.virtual run -- $venv/bin/python3 my_script.py
  $venv/bin/rirevovozo --virtual i2cdetect -y 0
or activate it once per shell with: source $venv/bin/activate
TEXT
exit "$status"
