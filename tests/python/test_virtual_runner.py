"""The hardware-less runner, scene files, and the separation of the
simulator from the production package."""

from __future__ import annotations

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

from rirevovozo.virtual import LIBDIR_VARIABLE, SceneError, parse_scene
from conftest import environment_without_simulator

# How long a test waits for a process to start or to end.
PROCESS_WAIT_S = 30.0
# The folder of a run, in its temporary directory.
RUN_FOLDERS = "rirevovozo-virtual-*"


def run(args, env=None, timeout=60):
    return subprocess.run(
        [sys.executable, "-m", "rirevovozo.virtual", *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )


@pytest.mark.parametrize("code", [0, 3, 42])
def test_runner_exits_with_the_program_exit_code(virtual_library, code):
    result = run(["run", "--", sys.executable, "-c", f"raise SystemExit({code})"])
    assert result.returncode == code, result.stderr


@pytest.mark.parametrize("model, name", [(1024, "TREVET"), (64, "HALBERD")])
def test_program_inside_a_run_finds_the_adapter(virtual_library, model, name):
    program = textwrap.dedent(
        """
        import rirevovozo
        from rirevovozo import virtual
        dev = rirevovozo.DeviceFacade()
        assert dev.connect(virtual.adapter().path)
        print(dev.get_device_info().model.name)
        dev.i2c_controller_init(1, 100_000, 5)
        print(sorted(dev.i2c_scan_bus(1).addresses_7bit))
        dev.disconnect()
        """
    )
    result = run(["run", "--model", str(model), "--", sys.executable, "-c", program])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == [name, "[80]"]


def test_runner_uses_the_scene_file(virtual_library, tmp_path):
    scene = tmp_path / "scene.toml"
    scene.write_text("model = 64\n[[i2c.lm75]]\nbus = 1\naddress = 0x49\ntemperature = -10.5\n")
    program = (
        "import rirevovozo; from rirevovozo import virtual; d = rirevovozo.DeviceFacade();"
        "d.connect(virtual.adapter().path); d.i2c_controller_init(1, 100_000, 5);"
        "print(d.i2c_read(1, 0x49, b'\\x00', 2, False).hex())"
    )
    result = run(["run", "--scene", str(scene), "--", sys.executable, "-c", program])
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "f580"  # -10.5 degrees: 9-bit two's complement, left-aligned


def test_runner_refuses_a_bad_scene_naming_file_line_and_key(virtual_library, tmp_path):
    scene = tmp_path / "bad.toml"
    scene.write_text("model = 1024\n\n[[spi.flash]]\nchip_select = 7\nsize = 4096\n")
    result = run(["run", "--scene", str(scene), "--", sys.executable, "-c", "pass"])
    assert result.returncode == 2
    assert f"{scene}:4: key 'spi.flash[0].chip_select'" in result.stderr


@pytest.mark.parametrize(
    "text, where",
    [
        ("model = 128\n", ":1: key 'model'"),
        ("model = 64\n[[i2c.eeprom]]\nbus = 0\naddress = 0x50\nsize = 100\npage_size = 8\n", ":6: key 'i2c.eeprom[0].page_size'"),
        ("[[i2c.eeprom]]\nbus = 0\naddress = 0x50\nsize = 512\npage_size = 8\naddress_bytes = 1\n",
         ":6: key 'i2c.eeprom[0].address_bytes'"),
        ("[[i2c.lm75]]\nbus = 0\naddress = 0x48\n[[i2c.lm75]]\nbus = 0\naddress = 0x48\n", ":6: key 'i2c.lm75[1].address'"),
        ("[[i3c.target]]\npid = [1, 2, 3]\n", ":2: key 'i3c.target[0].pid'"),
        ("[[i3c.target]]\nbcr = 6\n", ":1: key 'i3c.target[0]'"),
        ("[uart]\nloopback = 1\n", ":2: key 'uart.loopback'"),
        ("[[i2c.eeprom]]\nbus = 0\nadress = 0x50\n", ":3: key 'i2c.eeprom[0].adress'"),
        ("model = \n", ":1: TOML syntax error"),
        ('[[i3c.target]]\npid = "0ffe10000001"\nstatic_address = 0x30\n'
         '[[i3c.target]]\npid = "0ffe10000002"\nstatic_address = 0x30\n',
         ":6: key 'i3c.target[1].static_address': 0x30 is already the static address of i3c.target[0]"),
        ('[[i3c.target]]\npid = "0ffe10000001"\nstatic_address = 0x7E\n',
         ":3: key 'i3c.target[0].static_address': 0x7E is the I3C broadcast address"),
        ('[[i3c.target]]\npid = "0ffe10000001"\nstatic_address = 0x5E\n',
         ":3: key 'i3c.target[0].static_address': 0x5E is reserved on an I3C bus"),
        ("[[spi.flash]]\nchip_select = 0\nsize = 5000\n",
         ":3: key 'spi.flash[0].size': 5000 is not a power of two"),
        ("[[spi.flash]]\nchip_select = 0\nsize = 33554432\n", ":3: key 'spi.flash[0].size': 33554432 is outside"),
        ("[[spi.flash]]\nchip_select = 0\nsize = 4096\ncontents_offset = 1099511627776\n",
         ":4: key 'spi.flash[0].contents_offset': 1099511627776 is outside 0..4095"),
        ('[identity]\nserial = ""\n', ":2: key 'identity.serial': expected 1 to 126 printable ASCII characters, "
                                       "got an empty string"),
        ('[identity]\nproduct = "two\\nlines"\n', ":2: key 'identity.product'"),
    ],
)
def test_scene_errors_name_line_and_key(text, where):
    with pytest.raises(SceneError) as error:
        parse_scene(text, "scene.toml")
    assert str(error.value).startswith("scene.toml" + where), str(error.value)


def test_importing_the_package_loads_no_simulator():
    env = environment_without_simulator()
    program = (
        "import sys, rirevovozo\n"
        "maps = open('/proc/self/maps').read()\n"
        "print('rirevovozo.virtual' in sys.modules, 'libvirtual_' in maps)\n"
    )
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False False"


# --------------------------------------------------------------------------- signals and killed runs

# A program that says its process id and its run's folder, then waits to be
# stopped; a signal's default action ends it (no KeyboardInterrupt, no core
# file).
# The sleeper takes the signals' default actions: a test run started in the
# background (SIGINT and SIGQUIT ignored) or under nohup (SIGHUP ignored)
# passes those ignores on to it, as a shell does.
SLEEPER = (
    "import os, resource, signal, time\n"
    "resource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"
    "for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):\n"
    "    signal.signal(signum, signal.SIG_DFL)\n"
    "print(os.getpid(), os.path.dirname(os.environ['RIREVOVOZO_VIRTUAL_SCENE']), flush=True)\n"
    "time.sleep(600)\n"
)


def _state(pid: int) -> str:
    """The process's state letter, "" when there is no such process."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return ""


def gone(pid: int) -> bool:
    """Waits until the process has ended (a zombie nobody reaps counts as ended)."""
    deadline = time.monotonic() + PROCESS_WAIT_S
    while _state(pid) not in ("", "Z", "X"):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def child_of(pid: int) -> int:
    """Waits for the first child process of `pid` and returns its id."""
    deadline = time.monotonic() + PROCESS_WAIT_S
    while time.monotonic() < deadline:
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                except (FileNotFoundError, ProcessLookupError):
                    continue
                if int(fields[1]) == pid and fields[0] not in ("Z", "X"):
                    return int(entry.name)
        time.sleep(0.02)
    pytest.fail(f"process {pid} started no program")


@pytest.fixture
def processes():
    """Process ids the test started; those still running at the end are killed."""
    started: list[int] = []
    yield started
    for pid in reversed(started):
        if _state(pid) not in ("", "Z", "X"):
            os.kill(pid, signal.SIGKILL)


def start_sleeper(processes, temp: Path) -> tuple[subprocess.Popen, int, Path]:
    """Starts a run of SLEEPER with its temporary folder in `temp`; returns
    the runner, and once the program said them, its process id and folder."""
    runner = subprocess.Popen([sys.executable, "-m", "rirevovozo.virtual", "run", "--", sys.executable, "-c", SLEEPER],
                              stdout=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=str(temp)))
    processes.append(runner.pid)
    ready, _, _ = select.select([runner.stdout], [], [], PROCESS_WAIT_S)
    assert ready, "the program did not start"
    pid, folder = runner.stdout.readline().split()
    processes.append(int(pid))
    assert Path(folder).parent == temp and Path(folder).is_dir()
    return runner, int(pid), Path(folder)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT],
                         ids=lambda s: signal.Signals(s).name)
def test_signal_to_the_runner_reaches_the_program(virtual_library, tmp_path, processes, signum):
    runner, program, _ = start_sleeper(processes, tmp_path)
    runner.send_signal(signum)
    assert runner.wait(timeout=PROCESS_WAIT_S) == 128 + signum  # as a shell reports the program's end
    assert gone(program)
    assert not list(tmp_path.glob(RUN_FOLDERS))


def test_the_command_line_tool_runs_on_the_virtual_adapter_in_one_process(virtual_library, tmp_path, processes):
    """No runner, no child: the tool puts the virtual layer under itself, so
    killing it leaves nothing running and no file behind."""
    tool = subprocess.Popen([sys.executable, "-m", "rirevovozo.cli", "--virtual", "uart", "monitor"],
                            stdout=subprocess.DEVNULL, env=dict(environment_without_simulator(), TMPDIR=str(tmp_path)))
    processes.append(tool.pid)
    maps = Path(f"/proc/{tool.pid}/maps")
    deadline = time.monotonic() + PROCESS_WAIT_S
    while "libvirtual_adapter" not in maps.read_text():
        assert time.monotonic() < deadline, "the tool did not load the virtual adapter"
        time.sleep(0.02)
    children = [entry for entry in Path("/proc").iterdir() if entry.name.isdigit()
                and _parent_of(entry) == tool.pid]
    assert children == []
    assert not list(tmp_path.iterdir()), "the scene file went once the adapter had read it"
    tool.terminate()
    assert tool.wait(timeout=PROCESS_WAIT_S) == -signal.SIGTERM
    assert not list(tmp_path.iterdir())


def _parent_of(entry: Path) -> int:
    try:
        return int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
    except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
        return -1


def test_killed_runner_takes_its_program_along_and_the_next_run_removes_its_folder(
        virtual_library, tmp_path, processes):
    killed, program, killed_folder = start_sleeper(processes, tmp_path)
    live, _, live_folder = start_sleeper(processes, tmp_path)
    killed.kill()
    killed.wait(timeout=PROCESS_WAIT_S)
    assert gone(program)
    result = run(["run", "--", sys.executable, "-c", "pass"], env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert result.returncode == 0, result.stderr
    assert not killed_folder.exists() and live_folder.is_dir()
    live.terminate()
    assert live.wait(timeout=PROCESS_WAIT_S) == 128 + signal.SIGTERM
    assert not list(tmp_path.glob(RUN_FOLDERS))


# --------------------------------------------------------------------------- odd paths

CONNECTS = (
    "import rirevovozo; from rirevovozo import virtual; d = rirevovozo.DeviceFacade();"
    "assert d.connect(virtual.adapter().path), 'no adapter'; print(d.get_device_info().model.name); d.disconnect()"
)


@pytest.mark.parametrize("library_folder, temp_folder", [
    ("lib dir", None),    # ld.so splits LD_PRELOAD at spaces
    ("lib:dir", None),    # and at colons
    (None, "tmp dir"),    # the run's own folder must not have them either
])
def test_runner_works_from_paths_ld_preload_cannot_hold(virtual_library, tmp_path, library_folder, temp_folder):
    env = dict(os.environ)
    if library_folder is not None:
        libraries = tmp_path / library_folder
        libraries.mkdir()
        # The two preloaded libraries, and the one that reads scenes.
        for library in (*virtual_library.library_paths(), virtual_library.scene_library_path()):
            shutil.copy(library, libraries)
        env[LIBDIR_VARIABLE] = str(libraries)
    if temp_folder is not None:
        (tmp_path / temp_folder).mkdir()
        env["TMPDIR"] = str(tmp_path / temp_folder)
    result = run(["run", "--", sys.executable, "-c", CONNECTS], env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["TREVET"]
    if temp_folder is not None:
        assert not list((tmp_path / temp_folder).iterdir())


def test_no_temporary_directory_ld_preload_can_hold_is_a_clear_error(monkeypatch):
    from rirevovozo.virtual import __main__ as runner

    monkeypatch.setattr(tempfile, "tempdir", "/no such/tmp")
    monkeypatch.setattr(os, "access", lambda path, mode: False)
    with pytest.raises(runner.RunError, match="TMPDIR is '/no such/tmp'.*set TMPDIR"):
        runner.base_folder()
def test_scenes_load_with_tomli_where_tomllib_is_missing():
    """Python 3.10 has no tomllib; the scene parser takes tomli instead."""
    program = textwrap.dedent(
        """
        import sys, types, tomllib
        tomli = types.ModuleType("tomli")
        tomli.loads, tomli.TOMLDecodeError = tomllib.loads, tomllib.TOMLDecodeError
        sys.modules["tomli"] = tomli
        sys.modules["tomllib"] = None  # import tomllib now fails, as on 3.10
        from rirevovozo.virtual import scene
        assert scene.tomllib is tomli
        print(next(line for line in scene.parse_scene("[[i2c.lm75]]\\nbus = 1\\naddress = 0x49\\n").lines
                   if line.startswith("i2c.")))
        """
    )
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                            env=environment_without_simulator(), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "i2c.lm75 bus=1 address=0x49"


def test_inside_a_run_the_adapter_refuses_actions_once_unplugged(virtual_library):
    program = textwrap.dedent(
        """
        from rirevovozo import virtual
        sim = virtual.adapter()
        sim.unplug()
        try:
            sim.gpio_drive(0, 1)
        except ValueError as error:
            print(error)
        """
    )
    result = run(["run", "--", sys.executable, "-c", program])
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("the virtual adapter was unplugged")
