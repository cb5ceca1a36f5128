"""The adapter as a labgrid resource: places on this machine and, through a
coordinator and rirevovozo-labgrid-exporter started here on 127.0.0.1, from
another; labgrid's pytest plugin runs tests/labgrid/test_place.py on both.
The adapters are plugged-in virtual adapters (rirevovozo virtual plug), which
every process started here finds under the virtual adapter's runner."""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Optional

import pytest

from conftest import environment_without_simulator

labgrid = pytest.importorskip("labgrid", reason="labgrid is a test dependency (pip install 'labgrid>=26,<27')")

from labgrid import Target  # noqa: E402
from labgrid.binding import StateError  # noqa: E402
from labgrid.driver.exception import ExecutionError  # noqa: E402
from labgrid.exceptions import NoResourceFoundError  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
LAB = ROOT / "tests" / "labgrid"
BIN = Path(sys.executable).parent
PLACE = "bench-1"
# How long one labgrid command, or a process getting ready, may take.
WAIT_S = 60.0


def _env(**variables: str) -> dict[str, str]:
    """The environment of a process started here: no virtual USB layer of
    this process (the runner brings its own), no choices of ours or of a
    labgrid user's shell."""
    env = environment_without_simulator()
    for name in ("RIREVOVOZO_CLI_VIRTUAL", "RIREVOVOZO_DEVICE", "LG_ENV", "LG_PLACE", "LG_COORDINATOR",
                 "LG_USERNAME", "LG_HOSTNAME", "LG_PROXY", "LG_STATE"):
        env.pop(name, None)
    env.update(variables)
    return env


def in_a_run(*argv: object) -> list[str]:
    """`argv` under the virtual adapter's runner: it finds the plugged-in adapters."""
    return [sys.executable, "-m", "rirevovozo.virtual", "run", "--", *map(str, argv)]


def run(argv: list[str], **variables: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(argv, env=_env(**variables), capture_output=True, text=True, timeout=WAIT_S * 3,
                          stdin=subprocess.DEVNULL)


def place_tests(environment: str, serial: str, *options: str) -> subprocess.CompletedProcess[str]:
    """tests/labgrid/test_place.py under labgrid's pytest plugin."""
    return run(in_a_run(sys.executable, "-m", "pytest", "-p", "labgrid", "-p", "no:cacheprovider", "-q",
                        "--durations=5", "--rootdir", LAB, "--lg-env", LAB / environment, *options,
                        LAB / "test_place.py"), RIREVOVOZO_DEVICE=serial)


def only_passed(result: subprocess.CompletedProcess[str]) -> bool:
    summary = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else ""
    only = r"=* ?\d+ passed(, \d+ warnings?)? in [\d.]+s.*"
    return result.returncode == 0 and re.fullmatch(only, summary) is not None


class Plugged:
    """A plugged-in virtual adapter with serial number `serial`, unplugged at the end."""

    def __init__(self, serial: str) -> None:
        from rirevovozo.virtual import background

        self.serial = serial
        self._background = background
        background.plug(serial=serial)

    def unplug(self) -> None:
        if self._background.find(self.serial) is not None:
            self._background.unplug(self.serial)


class Process:
    """A process started here in a session of its own, its output in a file."""

    def __init__(self, argv: list[str], log: Path, cwd: Path, env: Optional[dict[str, str]] = None) -> None:
        self.log = log
        with open(log, "wb") as output:
            self.process = subprocess.Popen(argv, cwd=cwd, env=_env() if env is None else env,
                                            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                            start_new_session=True)

    def output(self) -> str:
        return self.log.read_text(errors="replace")

    def wait_for(self, text: str) -> None:
        deadline = time.monotonic() + WAIT_S
        while text not in self.output():
            if self.process.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f"no {text!r} from {self.process.args}:\n{self.output()}")
            time.sleep(0.05)

    def stop(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(WAIT_S)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


class Lab:
    """A coordinator and an exporter on 127.0.0.1 with the place bench-1,
    holding the exported adapter LAB-1, acquired by this user. What it
    started is stopped by close(), also when starting fails halfway."""

    def __init__(self, directory: Path) -> None:
        self.address = f"127.0.0.1:{_free_port()}"
        self._undo: list[Callable[[], object]] = []  # in the order things were started
        try:
            self._start(directory)
        except BaseException:
            self.close()
            raise

    def _start(self, directory: Path) -> None:
        # labgrid's alone: it loads nothing of this package (nor a sanitizer runtime).
        alone = {name: value for name, value in _env().items() if name != "LD_PRELOAD"}
        self.coordinator = Process([str(BIN / "labgrid-coordinator"), "-l", self.address],
                                   directory / "coordinator.log", directory, alone)
        self._undo.append(self.coordinator.stop)
        self.coordinator.wait_for("Coordinator ready")
        self.adapter = Plugged("LAB-1")
        self._undo.append(self.adapter.unplug)
        self.exporter = Process(in_a_run(BIN / "rirevovozo-labgrid-exporter", "-c", self.address, "-n", "lab",
                                         "--hostname", "127.0.0.1", LAB / "exporter.yaml"),
                                directory / "exporter.log", directory)
        self._undo.append(self.exporter.stop)
        self.exporter.wait_for("Exporter ready")
        for command in (["create"], ["add-match", "lab/bench-1/*"], ["acquire"]):
            result = self.client(*command)
            assert result.returncode == 0, self.explain(result)
        self._undo.append(lambda: self.client("release"))

    def client(self, *argv: str, user: str = "") -> subprocess.CompletedProcess[str]:
        variables = {"LG_USERNAME": user} if user else {}
        return run([str(BIN / "labgrid-client"), "-x", self.address, "-p", PLACE, *argv], **variables)

    def explain(self, result: subprocess.CompletedProcess[str]) -> str:
        return (f"{result.args}: exit code {result.returncode}\n{result.stdout}\n{result.stderr}\n"
                f"--- exporter:\n{self.exporter.output()}")

    def close(self) -> None:
        failures = []
        while self._undo:
            try:
                self._undo.pop()()
            except Exception as error:  # the rest is stopped all the same
                failures.append(error)
        if failures:
            raise failures[0]


@pytest.fixture(scope="module")
def lab(virtual_library, tmp_path_factory):
    if not (BIN / "labgrid-coordinator").exists():
        pytest.skip(f"labgrid's commands are not installed beside {sys.executable}")
    started = Lab(tmp_path_factory.mktemp("lab"))
    yield started
    started.close()


@pytest.fixture
def desk(virtual_library):
    """The adapter DESK-1 of the local place."""
    adapter = Plugged("DESK-1")
    yield adapter
    adapter.unplug()


# --------------------------------------------------------------------------- places under labgrid's pytest plugin


def test_a_local_place_runs_under_labgrids_pytest_plugin(desk):
    result = place_tests("local.yaml", desk.serial)
    assert only_passed(result), result.stdout + result.stderr


def test_a_remote_place_runs_under_labgrids_pytest_plugin(lab):
    result = place_tests("remote.yaml", lab.adapter.serial, "--lg-coordinator", lab.address)
    assert only_passed(result), lab.explain(result)


# --------------------------------------------------------------------------- labgrid's own commands


def test_the_coordinator_shows_the_exported_adapter_and_its_service(lab):
    result = lab.client("show")
    assert result.returncode == 0, lab.explain(result)
    for expected in ("NetworkRirevovozoAdapter", "'serial': 'LAB-1'", "'protocol': 'rfc2217'", "'calls_port': ",
                     "'avail': True"):
        assert expected in result.stdout, lab.explain(result)


@pytest.mark.parametrize("level", ["high", "low"])
def test_labgrid_client_io_drives_a_pin_seen_on_its_partner(lab, level):
    result = lab.client("-c", str(LAB / "remote.yaml"), "io", level, "reset")
    assert result.returncode == 0, lab.explain(result)
    result = lab.client("-c", str(LAB / "remote.yaml"), "io", "get", "reset-sense")
    assert result.stdout.strip().endswith(f"digital IO reset-sense for place {PLACE} is {level}"), lab.explain(result)


def test_labgrid_client_console_shows_what_the_board_sends(lab, tmp_path):
    from rirevovozo.virtual import background

    console = Process([str(BIN / "labgrid-client"), "-x", lab.address, "-p", PLACE, "-c", str(LAB / "remote.yaml"),
                       "console", "--listenonly"], tmp_path / "console.log", tmp_path)
    board = background.RemoteVirtualAdapter(background.find(lab.adapter.serial))
    try:
        # What the UART receives before the console connected is lost, as
        # on a closed port: say it until it is heard.
        deadline = time.monotonic() + WAIT_S
        while "hello from the board" not in console.output():
            assert console.process.poll() is None and time.monotonic() < deadline, console.output()
            try:
                board.uart_receive(b"hello from the board\r\n")
            except ValueError:
                pass  # the UART is not open yet: nobody connected
            time.sleep(0.2)
    finally:
        board.close()
        console.stop()


def test_a_second_user_is_refused_the_acquired_place(lab):
    result = lab.client("acquire", user="intruder")
    assert result.returncode != 0
    assert f"Place {PLACE} is already acquired by" in result.stderr, lab.explain(result)


# --------------------------------------------------------------------------- in this process


@pytest.fixture
def target(sim):
    """A labgrid target on this process's virtual adapter (default scene)."""
    from rirevovozo import labgrid as lab_support

    target = Target("desk")
    lab_support.RirevovozoAdapter(target, None, path=sim.path)
    return target


@pytest.mark.parametrize("match, available", [
    ({"serial": "VIRTUAL-0001"}, True),
    ({"path": "THE-PATH"}, True),
    ({"serial": "VIRTUAL-0001", "path": "THE-PATH"}, True),
    ({"serial": "ELSEWHERE"}, False),
    ({"serial": "VIRTUAL-0001", "path": "/dev/elsewhere"}, False),
])
def test_the_resource_matches_by_serial_number_and_path(sim, match, available):
    from rirevovozo.labgrid import RirevovozoAdapter

    match = {key: sim.path if value == "THE-PATH" else value for key, value in match.items()}
    resource = RirevovozoAdapter(Target("match"), None, **match)
    resource.manager._next_look = 0.0
    resource.poll()
    assert resource.avail is available
    assert (resource.found is not None and resource.found.path == sim.path) is available


def test_the_resource_goes_with_the_adapter(target, sim):
    from rirevovozo.labgrid import RirevovozoAdapter

    resource = target.get_resource(RirevovozoAdapter)
    target.await_resources([resource], timeout=WAIT_S)
    sim.unplug()
    target.await_resources([resource], timeout=WAIT_S, avail=False)
    assert resource.found is None


def test_activating_without_the_adapter_raises_labgrids_error(sim):
    from rirevovozo.labgrid import RirevovozoAdapter, RirevovozoDriver

    target = Target("empty")
    RirevovozoAdapter(target, None, serial="ELSEWHERE")
    driver = RirevovozoDriver(target, None)
    with pytest.raises(NoResourceFoundError):
        target.activate(driver)
    with pytest.raises(StateError, match="is not active"):
        driver.device


def test_the_device_is_there_while_the_driver_is_active(target, sim):
    from rirevovozo import Device
    from rirevovozo.labgrid import RirevovozoDriver

    driver = RirevovozoDriver(target, None)
    target.activate(driver)
    device = driver.device
    assert isinstance(device, Device) and device.path == sim.path
    target.deactivate(driver)
    assert device.closed
    with pytest.raises(StateError, match="is not active"):
        driver.device


@pytest.mark.parametrize("pin, index", [(1, 0), (6, 5), ("GPIO3", 2), ("gpio4", 3), ("5", 4)])
def test_gpio_pins_are_named_as_on_the_command_line(target, pin, index):
    from rirevovozo.labgrid import RirevovozoDriver, RirevovozoGpioDriver

    RirevovozoDriver(target, None)
    assert RirevovozoGpioDriver(target, None, pin=pin).pin == index


@pytest.mark.parametrize("pin", [0, 7, "GPIO0", "GPIO7", "reset", -1])
def test_a_pin_the_adapter_lacks_is_refused(target, pin):
    from rirevovozo.labgrid import RirevovozoDriver, RirevovozoGpioDriver

    RirevovozoDriver(target, None)
    with pytest.raises(ValueError, match=r"the adapter's pins are 1-6 \(or GPIO1-GPIO6\)"):
        RirevovozoGpioDriver(target, None, pin=pin)


def test_a_speed_the_uart_lacks_is_refused(target):
    from rirevovozo.labgrid import RirevovozoConsoleDriver, RirevovozoDriver

    RirevovozoDriver(target, None)
    console = RirevovozoConsoleDriver(target, None, speed=12345)
    with pytest.raises(ExecutionError, match="speed 12345: the adapter's UART runs at 600, 1200, .*, 115200"):
        target.activate(console)


def test_gpio_reading_leaves_an_output_driven(target, sim):
    from rirevovozo.labgrid import RirevovozoDriver, RirevovozoGpioDriver

    RirevovozoDriver(target, None)
    pin = RirevovozoGpioDriver(target, "out", pin=5)
    partner = RirevovozoGpioDriver(target, "in", pin=6)
    target.activate(pin)
    target.activate(partner)
    pin.set(True)
    sim.gpio_drive(4, 0)  # the wire is pulled from outside; the output wins
    assert pin.get() is True
    assert partner.get() is True
    pin.set(False)
    assert partner.get() is False


@pytest.mark.umockdev_only(reason="udev describes the emulated USB devices of the umockdev testbed only")
def test_udev_tells_the_usb_port_of_an_adapter(sim):
    from rirevovozo.labgrid import discover

    from rirevovozo.labgrid import RirevovozoAdapter

    found = next(adapter for adapter in discover() if adapter.path == sim.path)
    assert found.usb_port == sim.path.split(":")[0]
    assert found.busnum == 1 and found.devnum is not None
    resource = RirevovozoAdapter(Target("port"), None, path=found.usb_port)  # the place by its USB port
    assert resource.avail and resource.found == found


# --------------------------------------------------------------------------- the README's files


def _readme_yaml(marker: str) -> list[str]:
    text = (ROOT / "README.md").read_text()
    pattern = r"<!--\s*readme-test:\s*(?P<marker>[\w-]+)\s*-->\s*\n```yaml\n(?P<body>.*?)```"
    return [match["body"] for match in re.finditer(pattern, text, re.S) if match["marker"] == marker]


@pytest.mark.parametrize("body", _readme_yaml("labgrid-environment"))
def test_the_readmes_environment_files_name_what_labgrid_then_knows(tmp_path, body):
    from labgrid import Environment
    from labgrid.factory import target_factory

    (tmp_path / "env.yaml").write_text(body)
    config = Environment(config_file=str(tmp_path / "env.yaml")).config.get_targets()["main"]
    for section in ("resources", "drivers"):
        entries = config[section]
        names = [name for entry in entries for name in entry] if isinstance(entries, list) else list(entries)
        assert names and all(name in target_factory.all_classes for name in names), names


def test_the_readmes_local_place_binds_its_drivers(tmp_path):
    from labgrid import Environment

    (body,) = [body for body in _readme_yaml("labgrid-environment") if "RirevovozoAdapter:" in body]
    (tmp_path / "desk.yaml").write_text(body)
    target = Environment(config_file=str(tmp_path / "desk.yaml")).get_target("main")
    shell = target.get_driver("ShellDriver", activate=False)
    assert type(shell.console).__name__ == "RirevovozoConsoleDriver"
    assert type(shell.console.adapter.adapter).__name__ == "RirevovozoAdapter"


def test_the_readmes_exporter_file_exports_the_adapter(tmp_path):
    from labgrid.remote.config import ResourceConfig

    from rirevovozo.labgrid_exporter import RirevovozoAdapterExport

    (body,) = _readme_yaml("labgrid-exporter")
    (tmp_path / "exporter.yaml").write_text(body)
    (group,) = ResourceConfig(str(tmp_path / "exporter.yaml")).data.values()
    params = dict(group["RirevovozoAdapter"])
    export = RirevovozoAdapterExport({"cls": "RirevovozoAdapter", "params": params}, host="lab-host")
    export.poll()
    assert export.data["cls"] == "NetworkRirevovozoAdapter"
    assert export.local.serial == "SN1234" and export.speed == 115200
    assert (export.avail, export.data["params"]["host"]) == (False, "lab-host")  # no such adapter here
