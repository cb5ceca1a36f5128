#!/usr/bin/env bash
# Installs whatever the build and the tests need and is not there yet
# (Debian packages with apt-get, Python packages with pip). Safe to re-run.
# tshark reads the pcap traces back in the tests, as Wireshark would.
set -euo pipefail

apt_packages=(build-essential cmake ninja-build pkg-config ccache clang-format libhidapi-dev libusb-1.0-0-dev
              libgtest-dev libgmock-dev libbenchmark-dev
              clang libfuzzer-14-dev valgrind umockdev libumockdev-dev
              tshark)
missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python_packages=("nanobind>=2.4" "scikit-build-core>=0.10" "pytest" "mypy")
if ! python3 - "${python_packages[@]}" <<'PY'
import sys
from importlib.metadata import version, PackageNotFoundError
import re
for spec in sys.argv[1:]:
    name = re.split(r"[<>=]", spec)[0]
    try:
        version(name)
    except PackageNotFoundError:
        sys.exit(1)
PY
then
  echo "installing Python packages: ${python_packages[*]}"
  python3 -m pip install -q "${python_packages[@]}"
fi
