"""The binary wheel as a user gets it (scripts/wheel.sh builds it): what it
carries, and the package installed from it into a fresh virtual environment
of Debian's own Python with no compiler within reach, where it imports, runs
the tour and the command-line tool on the virtual adapter (the virtual USB
layer taking the place of the bundled hidapi and libusb underneath the
unchanged module), runs the end-to-end tests at the umockdev tier on the
bundled libraries, prints and installs the udev rule, and fails its import
with a message naming the library when a bundled one cannot be loaded.

Run after scripts/wheel.sh (scripts/test.sh does both):

    python3 -m pytest tests/wheel

The wheel is looked for in RIREVOVOZO_DIST_DIR (default dist/ of the
checkout); without one of pyproject's version, every test is skipped. The
umockdev tier takes its player libraries from the build tree in
RIREVOVOZO_BUILD_DIR (default build/): <it>/release/sim/umockdev.
"""

from __future__ import annotations

import fnmatch
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Sequence

import pytest

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
DIST = Path(os.environ.get("RIREVOVOZO_DIST_DIR") or ROOT / "dist")
BUILD = Path(os.environ.get("RIREVOVOZO_BUILD_DIR") or ROOT / "build")
# Debian's own interpreter, as a user of the distribution has it.
SYSTEM_PYTHON = Path("/usr/bin/python3")
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
VERSION = PYPROJECT["project"]["version"]
RULE = "rirevovozo/data/70-rirevovozo.rules"
# The end-to-end tests run again on the wheel's own USB stack.
END_TO_END = ["test_virtual_adapter.py", "test_usb_stack.py", "test_bulk.py"]
# What builds native code; none of it may be reachable while the wheel installs.
BUILD_TOOLS = ["cc", "gcc", "g++", "c++", "clang", "clang++", "ld", "cmake", "ninja", "pkg-config", "make"]
# The environment of this run that must not reach the wheel's processes.
FOREIGN = ("LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "CC", "CXX",
           "VUSB_LIBRARY", "RIREVOVOZO_VIRTUAL_ADAPTER", "RIREVOVOZO_VIRTUAL_LIBDIR", "RIREVOVOZO_VIRTUAL_SCENE")
TIMEOUT_S = 300


def python_tag() -> str:
    result = subprocess.run([SYSTEM_PYTHON, "-c", "import sys; print('cp%d%d' % sys.version_info[:2])"],
                            capture_output=True, text=True, check=True)
    return result.stdout.strip()


@pytest.fixture(scope="session")
def wheel_file() -> Path:
    if not SYSTEM_PYTHON.is_file():
        pytest.skip(f"{SYSTEM_PYTHON} (Debian's python3) is not installed")
    tag = python_tag()
    found = sorted(DIST.glob(f"rirevovozo-{VERSION}-{tag}-{tag}-manylinux_*.whl"))
    if not found:
        pytest.skip(f"no repaired wheel of rirevovozo {VERSION} for {tag} in {DIST}: build it with "
                    "bash scripts/wheel.sh")
    return found[-1]


@pytest.fixture(scope="session")
def sdist_file(wheel_file: Path) -> Path:
    sdist = wheel_file.parent / f"rirevovozo-{VERSION}.tar.gz"
    assert sdist.is_file(), f"scripts/wheel.sh leaves the sdist beside the wheel: {sdist} is missing"
    return sdist


@pytest.fixture(scope="session")
def wheel_members(wheel_file: Path) -> dict[str, bytes]:
    with zipfile.ZipFile(wheel_file) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist() if not info.is_dir()}


def foreign_free(env: Optional[dict[str, str]] = None) -> dict[str, str]:
    return {name: value for name, value in (env or os.environ).items() if name not in FOREIGN}


@dataclass
class Installed:
    """The wheel installed into a virtual environment of Debian's Python."""

    venv: Path
    site: Path
    runtime: Path

    @property
    def python(self) -> Path:
        return self.venv / "bin" / "python3"

    @property
    def libs(self) -> Path:
        return self.site / "rirevovozo.libs"

    def env(self, **extra: str) -> dict[str, str]:
        env = foreign_free()
        env["PATH"] = f"{self.venv / 'bin'}:/usr/bin:/bin"
        # A folder of its own for plugged-in virtual adapters: a developer's are not used.
        env["RIREVOVOZO_VIRTUAL_RUNTIME_DIR"] = str(self.runtime)
        env.update(extra)
        return env

    def run(self, args: Sequence[str | Path], env: Optional[dict[str, str]] = None, cwd: Optional[Path] = None,
            timeout: float = TIMEOUT_S) -> subprocess.CompletedProcess[str]:
        return subprocess.run([str(arg) for arg in args], env=env or self.env(), cwd=cwd or self.runtime.parent,
                              capture_output=True, text=True, timeout=timeout)

    def bundled(self, pattern: str) -> Path:
        found = sorted(self.libs.glob(pattern))
        assert len(found) == 1, f"{pattern} in {self.libs}: {found}"
        return found[0]


def no_build_tools_path(venv: Path) -> str:
    """PATH for installing the wheel: the environment's own scripts only."""
    path = str(venv / "bin")
    reachable = [tool for tool in BUILD_TOOLS if shutil.which(tool, path=path)]
    assert not reachable, f"build tools reachable while installing the wheel: {reachable}"
    return path


@pytest.fixture(scope="session")
def installed(wheel_file: Path, tmp_path_factory: pytest.TempPathFactory) -> Installed:
    base = tmp_path_factory.mktemp("wheel")
    venv = base / "venv"
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", venv], env=foreign_free(), check=True, timeout=TIMEOUT_S)
    # Installing is unpacking: no index, no build, nothing compiled (there is
    # no compiler, CMake or pkg-config on PATH to do it).
    env = foreign_free()
    env["PATH"] = no_build_tools_path(venv)
    result = subprocess.run([venv / "bin" / "python3", "-m", "pip", "install", "-q", "--disable-pip-version-check",
                             "--no-index", "--no-build-isolation", "--only-binary=:all:", wheel_file],
                            env=env, capture_output=True, text=True, timeout=TIMEOUT_S)
    assert result.returncode == 0, result.stdout + result.stderr
    site = subprocess.run([venv / "bin" / "python3", "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                          env=env, capture_output=True, text=True, check=True).stdout.strip()
    runtime = base / "runtime"
    runtime.mkdir(mode=0o700)
    return Installed(venv, Path(site), runtime)


@pytest.fixture(scope="session")
def installed_with_test_tools(installed: Installed) -> Installed:
    """The same environment with pytest and the test extra (published wheels
    of pure Python packages; still nothing built)."""
    env = foreign_free()
    env["PATH"] = no_build_tools_path(installed.venv)
    result = subprocess.run([installed.python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                             "--only-binary=:all:", *PYPROJECT["project"]["optional-dependencies"]["test"]],
                            env=env, capture_output=True, text=True, timeout=TIMEOUT_S)
    assert result.returncode == 0, result.stdout + result.stderr
    return installed


# ----------------------------------------------------------------- the files


def test_the_wheel_is_of_the_version_of_pyproject(wheel_file: Path, wheel_members: dict[str, bytes]):
    metadata = wheel_members[f"rirevovozo-{VERSION}.dist-info/METADATA"].decode()
    assert f"\nVersion: {VERSION}\n" in metadata
    tag = wheel_file.name.removesuffix(".whl").split("-", 2)[2]
    assert f"Tag: {tag}" in wheel_members[f"rirevovozo-{VERSION}.dist-info/WHEEL"].decode()


@pytest.mark.parametrize("pattern, what", [
    (RULE, "the udev rule: pip never installs it, `rirevovozo udev install` does"),
    ("rirevovozo/_cpp/_rirevovozo_cpp.cpython-*.so", "the extension module"),
    ("rirevovozo/_cpp/_rirevovozo_cpp.pyi", "its type stubs"),
    ("rirevovozo/virtual/lib/libvirtual_usb.so", "the virtual USB layer"),
    ("rirevovozo/virtual/lib/libvirtual_adapter.so", "the virtual adapter"),
    ("rirevovozo.libs/libhidapi-libusb-*.so*", "hidapi, renamed by auditwheel"),
    ("rirevovozo.libs/libusb-1*.so*", "libusb-1.0, renamed by auditwheel"),
    ("rirevovozo.libs/libudev-*.so*", "libudev, which libusb-1.0 needs"),
])
def test_the_wheel_carries(wheel_members: dict[str, bytes], pattern: str, what: str):
    assert fnmatch.filter(wheel_members, pattern), f"{what} ({pattern}) is not in the wheel"


def test_auditwheel_finds_the_wheel_as_its_tag_says(wheel_file: Path):
    result = subprocess.run([sys.executable, "-m", "auditwheel", "show", wheel_file], capture_output=True, text=True,
                            timeout=TIMEOUT_S)
    if result.returncode != 0 and "No module named auditwheel" in result.stderr:
        pytest.skip("auditwheel is not installed here (scripts/install_deps.sh installs it)")
    assert result.returncode == 0, result.stderr
    text = " ".join(result.stdout.split())
    platform = wheel_file.name.removesuffix(".whl").split("-")[-1]
    assert f'is consistent with the following platform tag: "{platform}"' in text
    # What the wheel still takes from the system is on every manylinux
    # system; the USB libraries are not among it.
    for system_name in ("libhidapi-libusb.so", "libusb-1.0.so", "libudev.so.1"):
        assert system_name not in text


def test_the_sdist_holds_the_sources_the_wheel_was_built_from(sdist_file: Path, wheel_members: dict[str, bytes]):
    prefix = f"rirevovozo-{VERSION}/"
    with tarfile.open(sdist_file) as archive:
        files = {member.name.removeprefix(prefix): archive.extractfile(member).read()  # type: ignore[union-attr]
                 for member in archive.getmembers() if member.isfile()}
    assert f"\nVersion: {VERSION}\n" in files["PKG-INFO"].decode()
    products = [name for name in files
                if re.search(r"(^|/)(build[^/]*|dist|\.venv|__pycache__)/|\.(so|o|whl|pyc)$", name)]
    assert not products, f"build products in the sdist: {products[:10]}"
    for needed in ("pyproject.toml", "CMakeLists.txt", "python/CMakeLists.txt", "sim/CMakeLists.txt"):
        assert needed in files
    # Every file of the Python package is in the wheel as the sdist has it.
    sources = {name.removeprefix("src/"): content for name, content in files.items()
               if name.startswith("src/rirevovozo/")}
    assert sources
    for name, content in sources.items():
        assert wheel_members.get(name) == content, f"{name} differs between the sdist and the wheel"


# --------------------------------------------------------- the installed wheel


def ldd(library: Path) -> dict[str, str]:
    result = subprocess.run(["ldd", library], capture_output=True, text=True, check=True, timeout=TIMEOUT_S)
    resolved = {}
    for line in result.stdout.splitlines():
        name, arrow, rest = line.strip().partition(" => ")
        if arrow:
            resolved[name] = rest.split(" (")[0]
    return resolved


def test_the_extension_loads_hidapi_libusb_and_libudev_from_the_wheel(installed: Installed):
    extension, = (installed.site / "rirevovozo" / "_cpp").glob("_rirevovozo_cpp*.so")
    resolved = ldd(extension)
    assert "not found" not in resolved.values(), resolved
    for prefix in ("libhidapi-libusb", "libusb-1", "libudev"):
        names = [name for name in resolved if name.startswith(prefix)]
        assert names, f"{prefix} is not among what the extension loads: {resolved}"
        for name in names:
            assert Path(resolved[name]).resolve().parent == installed.libs.resolve(), (name, resolved[name])


def test_the_virtual_libraries_stay_as_built(installed: Installed):
    lib = installed.site / "rirevovozo" / "virtual" / "lib"
    usb, adapter = ldd(lib / "libvirtual_usb.so"), ldd(lib / "libvirtual_adapter.so")
    # The virtual layer stands in for hidapi and libusb: it must not pull the real ones in.
    assert not [name for name in usb if re.match(r"lib(hidapi|usb-1|udev)", name)], usb
    # The adapter finds the one virtual layer beside it, under its own name.
    assert Path(adapter["libvirtual_usb.so"]).resolve() == (lib / "libvirtual_usb.so").resolve()
    assert not [name for name in adapter if re.match(r"lib(hidapi|usb-1|udev)", name)], adapter


def mapped_usb_libraries() -> str:
    return ("import re\n"
            "for path in sorted({line.split()[-1] for line in open('/proc/self/maps') if '/' in line}):\n"
            "    if re.search(r'/lib(hidapi|usb-1|udev)[^/]*$', path): print('mapped', path)\n")


def test_the_package_imports_and_loads_its_native_module(installed: Installed):
    result = installed.run([installed.python, "-c",
                            "import rirevovozo\n"
                            "print('file', rirevovozo.__file__)\n"
                            "print('version', rirevovozo.__version__)\n"
                            "print('class', rirevovozo.DeviceFacade.__name__)\n" + mapped_usb_libraries()])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert f"version {VERSION}" in lines and "class DeviceFacade" in lines
    assert Path(lines[0].split(" ", 1)[1]).is_relative_to(installed.site)
    mapped = [Path(line.split(" ", 1)[1]) for line in lines if line.startswith("mapped ")]
    assert len(mapped) == 3, mapped
    assert all(path.parent.resolve() == installed.libs.resolve() for path in mapped), mapped


BINDING = re.compile(r"binding file (\S+) \[\d+\] to (\S+) \[\d+\]: normal symbol `((?:hid|libusb)_\w+)'")
INIT = re.compile(r"calling init: (\S+)")


@pytest.mark.parametrize("command, expected", [
    # The runner: LD_PRELOAD of the program it starts.
    (["{python}", "-m", "rirevovozo.virtual", "run", "--", "{python}", str(ROOT / "examples" / "tour.py")],
     "tour finished"),
    # The command-line tool: loads the layer with RTLD_GLOBAL before the module.
    (["{bin}/rirevovozo", "--virtual", "i2cdetect", "-y", "0"], "50: 50"),
], ids=["runner-tour", "cli-virtual"])
def test_the_virtual_layer_takes_the_place_of_the_bundled_libraries(installed: Installed, tmp_path: Path,
                                                                      command: list[str], expected: str):
    # The loader's own account of every symbol the extension calls: the
    # bundled copies are loaded (the module still needs them), but its hid_*
    # and libusb_* calls reach the virtual layer, found first by name.
    trace = tmp_path / "ld"
    args = [word.format(python=installed.python, bin=installed.venv / "bin") for word in command]
    result = installed.run(args, env=installed.env(LD_DEBUG="libs,bindings", LD_DEBUG_OUTPUT=str(trace)))
    assert result.returncode == 0, result.stdout + result.stderr
    assert expected in result.stdout
    lines = [line for file in tmp_path.glob("ld.*") for line in file.read_text(errors="replace").splitlines()]
    initialised = {Path(match.group(1)).name for line in lines if (match := INIT.search(line))}
    assert [name for name in initialised if name.startswith("libhidapi-libusb-")], "the bundled hidapi was not loaded"
    bindings = [match.groups() for line in lines
                if (match := BINDING.search(line)) and "/_rirevovozo_cpp" in match.group(1)]
    symbols = {symbol for _, _, symbol in bindings}
    assert {"hid_open_path", "hid_write", "hid_read_timeout"} <= symbols, symbols
    elsewhere = {(Path(target).name, symbol) for _, target, symbol in bindings
                 if Path(target).name != "libvirtual_usb.so"}
    assert not elsewhere, f"calls of the module that missed the virtual layer: {sorted(elsewhere)}"


def test_rirevovozo_udev_prints_the_rule_shipped_in_the_wheel(installed: Installed,
                                                               wheel_members: dict[str, bytes]):
    result = installed.run([installed.venv / "bin" / "rirevovozo", "udev"])
    assert result.returncode == 0, result.stderr
    assert result.stdout == wheel_members[RULE].decode()
    assert result.stdout == (ROOT / "src" / RULE).read_text()


def test_rirevovozo_udev_install_writes_the_rule(installed: Installed, wheel_members: dict[str, bytes],
                                                 tmp_path: Path):
    result = installed.run([installed.venv / "bin" / "rirevovozo", "udev", "install", "--rules-dir", tmp_path])
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "70-rirevovozo.rules").read_bytes() == wheel_members[RULE]


def test_end_to_end_tests_run_on_the_bundled_usb_stack(installed_with_test_tools: Installed, tmp_path: Path):
    installed = installed_with_test_tools
    release = BUILD / "release"
    if not (release / "sim" / "umockdev" / "libvirtual_usb_umockdev.so").is_file():
        pytest.skip(f"the umockdev tier's player is not built in {release} (cmake --build {release} "
                    "--target virtual_usb_umockdev virtual_adapter_umockdev)")
    if shutil.which("umockdev-wrapper") is None:
        pytest.skip("umockdev-wrapper is not installed (apt-get install umockdev)")
    # The player libraries (test code, from the build tree) link libusb-1.0
    # and libudev by their system names; those names are given the wheel's
    # copies, so the process holds one libusb, the wheel's, under both
    # hidapi and the player.
    aliases = tmp_path / "aliases"
    aliases.mkdir()
    (aliases / "libusb-1.0.so.0").symlink_to(installed.bundled("libusb-1*.so*"))
    (aliases / "libudev.so.1").symlink_to(installed.bundled("libudev-*.so*"))
    report = tmp_path / "stack.txt"
    env = installed.env(VIRTUAL_ENV=str(installed.venv), LD_LIBRARY_PATH=str(aliases), PYTHONPATH=str(HERE),
                        RIREVOVOZO_STACK_REPORT=str(report))
    result = installed.run(["bash", ROOT / "scripts" / "test_umockdev.sh", release, "-q", "-p", "stack_report",
                            *(ROOT / "tests" / "python" / name for name in END_TO_END)], env=env, timeout=1200)
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-3000:]
    assert re.search(r"\d+ passed", result.stdout)
    mapped = [Path(line) for line in report.read_text().splitlines()]
    names = {path.name for path in mapped}
    assert {name for name in names if name.startswith(("libhidapi-libusb-", "libusb-1"))}, mapped
    assert all(path.parent.resolve() == installed.libs.resolve() for path in mapped), (
        f"USB libraries from outside the wheel: {mapped}")


# ------------------------------------------------- a bundled library broken


def remove(path: Path) -> None:
    path.unlink()


def patch(offset: int, data: bytes) -> Callable[[Path], None]:
    def apply(path: Path) -> None:
        content = bytearray(path.read_bytes())
        content[offset:offset + len(data)] = data
        path.write_bytes(bytes(content))
    return apply


def cut_short(path: Path) -> None:
    path.write_bytes(path.read_bytes()[:16])


@pytest.mark.parametrize("pattern, breaks, named, hint", [
    ("rirevovozo.libs/libhidapi-libusb-*", remove, "{file}", "is missing from {site}/rirevovozo.libs"),
    ("rirevovozo.libs/libusb-1*", patch(4, b"\x01"), "{file}", None),  # a 32-bit library
    ("rirevovozo.libs/libusb-1*", patch(18, (183).to_bytes(2, "little")), "{file}",  # one for aarch64
     "cannot be loaded on this machine"),
    ("rirevovozo.libs/libudev-*", cut_short, "{file}", None),
    ("rirevovozo/_cpp/_rirevovozo_cpp*.so", remove, "_rirevovozo_cpp", "is missing from {site}/rirevovozo/_cpp"),
    ("rirevovozo/_cpp/_rirevovozo_cpp*.so", patch(4, b"\x01"), "{file}", None),
], ids=["hidapi-missing", "libusb-32-bit", "libusb-other-machine", "libudev-cut-short", "module-missing",
        "module-32-bit"])
@pytest.mark.parametrize("statement", ["import rirevovozo; rirevovozo.DeviceFacade", "import rirevovozo.busio"],
                         ids=["lazy-name", "module-import"])
def test_a_broken_bundled_library_fails_the_import_naming_it(installed: Installed, tmp_path: Path, pattern: str,
                                                             breaks: Callable[[Path], None], named: str,
                                                             hint: Optional[str], statement: str):
    site = tmp_path / "site"
    for folder in ("rirevovozo", "rirevovozo.libs"):
        shutil.copytree(installed.site / folder, site / folder, ignore=shutil.ignore_patterns("__pycache__"))
    victim, = site.glob(pattern)
    breaks(victim)
    result = installed.run([installed.python, "-c", statement], env=installed.env(PYTHONPATH=str(site)))
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: rirevovozo cannot load its native module"), result.stderr
    assert named.format(file=victim.name) in last
    assert "Reinstall the wheel" in last and "from source" in last
    if hint:
        assert hint.format(site=site) in last
