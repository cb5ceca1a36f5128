# Sourced by the other scripts: makes (once) and activates the project's
# virtual environment, so that `python3` and `pip` below are its own. Debian's
# own Python refuses `pip install` outside one (PEP 668), and installing into
# whatever Python comes first on PATH would change the user's system.
#   RIREVOVOZO_VENV  where it lives (default: .venv in the checkout)
# It is made by the first `python3` on PATH (past any active environment);
# when that interpreter changes, the environment is made again.
root=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
venv=${RIREVOVOZO_VENV:-$root/.venv}
search_path=":$PATH:"
for active in "${VIRTUAL_ENV:-}" "$venv"; do
  [[ -n $active ]] && search_path=${search_path//":$active/bin:"/":"}
done
search_path=${search_path#:}
search_path=${search_path%:}
base_python=$(PATH=$search_path command -v python3 || true)
if [[ -z $base_python ]]; then
  echo "python3 is not installed (apt-get install python3 python3-venv python3-dev)" >&2
  exit 1
fi
made_by=$("$base_python" -c 'import sys; print(sys.executable, sys.version.split()[0])')
if [[ ! -x $venv/bin/python3 || ! -f $venv/.made-by || $(<"$venv/.made-by") != "$made_by" ]]; then
  echo "making the virtual environment $venv (Python $made_by)"
  rm -rf "$venv"
  "$base_python" -m venv "$venv"
  echo "$made_by" >"$venv/.made-by"
fi
export VIRTUAL_ENV=$venv
export PATH=$venv/bin:$search_path
unset PYTHONHOME
hash -r

# Builds the package (its native core) and installs it into the environment.
# The build tree is kept, so a later install only rebuilds what changed.
install_package() {
  python3 -m pip install -q --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir="${build:-$root/build}/wheel-$(basename "$venv")" "$root"
}
