"""The pytest plugin: the same tests on a real adapter, the virtual one, or
from recordings.

pytest loads it by itself once the package is installed (entry point
``rirevovozo`` in the ``pytest11`` group). Options::

    --rirevovozo-device SERIAL_OR_PATH   a real adapter
    --rirevovozo-virtual [SCENE]         the virtual adapter (default scene, or a TOML scene file)
    --rirevovozo-record DIR              write each test's exchanges to DIR
    --rirevovozo-replay DIR              answer each test from its recording in DIR

With neither ``--rirevovozo-device`` nor ``--rirevovozo-virtual`` the first
real adapter is used; without one, tests that need an adapter are skipped.

Fixtures:

* ``rirevovozo_device``: an open :class:`rirevovozo.Device`, closed after the
  test (also after a failure);
* ``virtual_adapter``: the control API of the virtual adapter under that
  device (:class:`rirevovozo.virtual.VirtualAdapter`); a test that uses it is
  skipped on a real adapter.

Markers:

* ``@pytest.mark.rirevovozo_scene("bench.toml")``: the test's own scene (a
  path relative to the test file), on the virtual adapter;
* ``@pytest.mark.rirevovozo_shared``: keep the virtual adapter, and with it
  its state, from this test to the next one marked so with the same scene.
  Every other test gets a freshly plugged adapter; only one is plugged at a
  time, so ``rirevovozo.open()`` inside a test finds the test's adapter.

The virtual adapter needs the virtual USB layer underneath the extension
module before it is loaded: without it, the plugin runs pytest again, with
the same arguments, under ``python3 -m rirevovozo.virtual run``. pytest-xdist
workers inherit it, and each plugs adapters of its own.

Recordings (``--rirevovozo-record``) hold every frame and bulk payload of the
``rirevovozo_device`` connection and every ``virtual_adapter`` call, with
their times; :mod:`rirevovozo.recording` documents the format, and
:mod:`rirevovozo.replay` how a replay answers and where it stops.
"""

from __future__ import annotations

import argparse
import ctypes
import linecache
import os
import sys
import sysconfig
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Generator, Iterator, Optional, TypeVar, Union

import pytest

from .recording import Event, Recording, RecordingError, encode_value, read_recording, recording_path, write_recording

if TYPE_CHECKING:
    # pytest loads this module in every run; the native module is loaded
    # only once a test asks for an adapter.
    from . import device as _device

__all__ = ["rirevovozo_device", "virtual_adapter"]

#: Set (to the process id of the pytest that did it) in the environment of a
#: pytest that the plugin ran again under the virtual adapter's runner.
REEXEC_VARIABLE = "RIREVOVOZO_PYTEST_REEXEC"

NO_ADAPTER_REASON = (
    "no adapter found: plug one in, name one with --rirevovozo-device SERIAL_OR_PATH, "
    "or run on the virtual adapter with --rirevovozo-virtual [SCENE]"
)
REAL_ADAPTER_REASON = "needs the virtual adapter (run with --rirevovozo-virtual); this run uses a real adapter"

_MODES = ("real", "virtual", "replay")


# --------------------------------------------------------------------------- options


def _scene_argument(value: str) -> str:
    """--rirevovozo-virtual's optional value: a scene file. A test path right
    after the option would be taken for one; that is refused with the fix."""
    if not value or value.endswith(".toml") or (os.path.isfile(value) and not value.endswith(".py")):
        return value
    raise argparse.ArgumentTypeError(
        f"{value!r} is no scene file (.toml); to run {value} on the default scene put the test paths first "
        f"(pytest {value} --rirevovozo-virtual), or name a scene as --rirevovozo-virtual=SCENE.toml")


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("rirevovozo", "rirevovozo adapter")
    group.addoption("--rirevovozo-device", metavar="SERIAL_OR_PATH", default=None,
                    help="run the tests on this real adapter (serial number or HID path)")
    group.addoption("--rirevovozo-virtual", metavar="SCENE", nargs="?", const="", default=None,
                    type=_scene_argument,
                    help="run the tests on the virtual adapter: the default scene, or a TOML scene file")
    group.addoption("--rirevovozo-record", metavar="DIR", default=None,
                    help="write every test's exchanges with the adapter to a recording in DIR")
    group.addoption("--rirevovozo-replay", metavar="DIR", default=None,
                    help="answer every test from its recording in DIR (no adapter needed)")


# --------------------------------------------------------------------------- the virtual USB layer


def _layer_loaded() -> bool:
    return hasattr(ctypes.CDLL(None), "vusb_add_device")


@pytest.hookimpl(wrapper=True, tryfirst=True)
def pytest_load_initial_conftests(early_config: pytest.Config) -> Generator[None, None, None]:
    # Outermost, so that pytest has not yet taken the standard streams over.
    _put_layer_underneath(early_config)
    return (yield)


def _put_layer_underneath(config: pytest.Config) -> None:
    """Runs this pytest again under the virtual adapter's runner when the
    options need the virtual USB layer and it is not loaded. Does not return
    then: the runner takes this process over and exits with pytest's code."""
    options = config.known_args_namespace
    if getattr(options, "help", False) or getattr(options, "version", False):
        return
    if options.rirevovozo_virtual is None and options.rirevovozo_replay is None:
        return
    if _layer_loaded():
        return
    if os.environ.get(REEXEC_VARIABLE) == str(os.getppid()):
        # Run again under the runner, and still without it: going round again would not help.
        raise pytest.UsageError("the virtual USB layer is not underneath the rirevovozo module even under "
                                "python3 -m rirevovozo.virtual run (does LD_PRELOAD reach this process?)")
    from ._virtual_env import LIBDIR_VARIABLE, RUNTIME_VARIABLE, library_paths

    missing = [str(library) for library in library_paths() if not library.is_file()]
    if missing:
        raise pytest.UsageError(f"the virtual adapter's libraries are missing: {' and '.join(missing)} "
                                f"(reinstall the package, or set {LIBDIR_VARIABLE} to their directory)")
    if tuple(config.invocation_params.args) != tuple(sys.argv[1:]):
        raise pytest.UsageError(
            "--rirevovozo-virtual and --rirevovozo-replay need the virtual USB layer loaded before the "
            "rirevovozo module; pytest was started from Python with arguments of its own, so it cannot be "
            "run again as it was: start it as python3 -m rirevovozo.virtual run -- python3 -m pytest ...")
    sys.stdout.flush()
    sys.stderr.flush()
    command = [sys.executable, "-m", "rirevovozo.virtual", "run", "--", sys.executable, *sys.orig_argv[1:]]
    # Adapters plugged in with `rirevovozo virtual plug` stay out of the run:
    # the tests get adapters of their own.
    environment = dict(os.environ, **{REEXEC_VARIABLE: str(os.getpid()), RUNTIME_VARIABLE: ""})
    os.execve(sys.executable, command, environment)


# --------------------------------------------------------------------------- the plan


@dataclass
class _Plugged:
    """The virtual adapter plugged in now."""

    adapter: Any
    scene_key: Optional[str]
    shared: bool


@dataclass
class _Plan:
    """What the options asked for, and the session's state."""

    mode: str
    device: Optional[str] = None
    scene_file: Optional[str] = None
    scene: Any = None
    record: Optional[Path] = None
    replay: Optional[Path] = None
    current: Optional[_Plugged] = None
    #: Scenes of rirevovozo_scene markers, read once, by resolved path.
    scenes: dict[str, Any] = field(default_factory=dict)

    def describe(self) -> str:
        if self.mode == "replay":
            return f"replaying the recordings in {self.replay}"
        if self.mode == "virtual":
            text = f"virtual adapter, scene {self.scene_file}" if self.scene_file else "virtual adapter, default scene"
        elif self.device is not None:
            text = f"real adapter {self.device}"
        else:
            text = "the first real adapter found"
        if self.record is not None:
            text += f"; recording into {self.record}"
        return text

    def unplug(self) -> None:
        if self.current is not None:
            self.current.adapter.close()
            self.current = None


_PLAN = pytest.StashKey[_Plan]()


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "rirevovozo_scene(path): run the test on a virtual adapter built from this scene file "
                   "(relative to the test file)")
    config.addinivalue_line(
        "markers", "rirevovozo_shared: keep the virtual adapter (and its state) from this test to the next "
                   "one marked so with the same scene")
    option = config.option
    device, scene = option.rirevovozo_device, option.rirevovozo_virtual
    record, replay = option.rirevovozo_record, option.rirevovozo_replay
    if replay is not None and (device is not None or scene is not None or record is not None):
        raise pytest.UsageError("--rirevovozo-replay answers from recordings: it does not go with "
                                "--rirevovozo-device, --rirevovozo-virtual or --rirevovozo-record")
    if device is not None and scene is not None:
        raise pytest.UsageError("--rirevovozo-device and --rirevovozo-virtual name two adapters; give one")
    mode = "replay" if replay is not None else "virtual" if scene is not None else "real"
    plan = _Plan(mode, device=device, record=Path(record) if record else None)
    if mode == "replay":
        plan.replay = Path(replay)
        if not plan.replay.is_dir():
            raise pytest.UsageError(f"--rirevovozo-replay: {replay} is no directory of recordings")
    if mode in ("virtual", "replay"):
        if not _layer_loaded():
            raise pytest.UsageError("the virtual USB layer is not loaded in this process (start pytest "
                                    "from the command line, or under python3 -m rirevovozo.virtual run)")
        if os.environ.get(REEXEC_VARIABLE):
            # The runner plugged an adapter of its own; the tests get theirs.
            from . import virtual

            if virtual.is_running():
                virtual.adapter().unplug()
    if mode == "virtual":
        from .virtual import SceneError, default_scene, load_scene

        try:
            # Read once: every test plugs an adapter from it.
            plan.scene = load_scene(scene) if scene else default_scene()
        except SceneError as error:
            raise pytest.UsageError(f"--rirevovozo-virtual: {error}") from None
        plan.scene_file = scene or None
    config.stash[_PLAN] = plan


def pytest_unconfigure(config: pytest.Config) -> None:
    plan = config.stash.get(_PLAN, None)
    if plan is not None:
        plan.unplug()


def pytest_report_header(config: pytest.Config) -> str:
    plan = config.stash.get(_PLAN, None)
    return f"rirevovozo: {plan.describe()}" if plan is not None else ""


# --------------------------------------------------------------------------- where the test is


def _folders(*folders: str) -> tuple[str, ...]:
    """`folders` as code objects may name them: as given and resolved."""
    return tuple({str(form) + os.sep for folder in folders for form in (Path(folder), Path(folder).resolve())})


# Frames in these are never a test's step.
_NOT_STEPS = (*_folders(os.path.dirname(__file__), sysconfig.get_paths()["stdlib"]), "<")


def _where(test_file: str, with_source: bool = False) -> str:
    """The step of the test that is running on this thread: file:line in the
    test file, else in the first file that is neither this package's nor
    Python's own."""
    frame = sys._getframe(1)
    found = None
    while frame is not None:
        name = frame.f_code.co_filename
        if name == test_file:
            found = frame
            break
        if found is None and not name.startswith(_NOT_STEPS):
            found = frame
        frame = frame.f_back  # type: ignore[assignment]
    if found is None:
        return f"thread {threading.current_thread().name}"
    name, line = found.f_code.co_filename, found.f_lineno
    where = f"{os.path.basename(name)}:{line}"
    if with_source:
        source = linecache.getline(name, line).strip()
        if source:
            where += f": {source}"
    return where


# --------------------------------------------------------------------------- recording


class _Recorder:
    """Collects a test's events: the frames and payloads of its device's
    link, and the virtual adapter calls, with their times."""

    def __init__(self, origin: float, step: Callable[[], str]) -> None:
        self._origin = origin
        self._step = step
        self._lock = threading.Lock()
        self.events: list[Event] = []

    def __call__(self, record: _device.FrameRecord) -> None:
        from_adapter, command, status, data = record
        t = time.monotonic() - self._origin
        if command is None:
            kind = "bulk_in" if from_adapter else "bulk_out"
        else:
            kind = "receive" if from_adapter else "send"
        event = Event(t, kind, bytes(data), command or "", status or "", "" if from_adapter else self._step())
        with self._lock:
            self.events.append(event)

    def control(self, call: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Event:
        """Notes a control call about to be made; the caller fills in its
        outcome. Noted first, so that the notifications it causes follow it."""
        event = Event(time.monotonic() - self._origin, "control", call=call, args=encode_value(list(args)),
                      kwargs=encode_value(kwargs), step=self._step())
        with self._lock:
            self.events.append(event)
        return event


class _RecordingControl:
    """The virtual adapter's control API, with every call recorded."""

    # Not recorded: they answer about this run's bus, not about the adapter.
    _LOCAL = frozenset({"path", "device_id", "close"})

    def __init__(self, adapter: Any, recorder: _Recorder) -> None:
        self._adapter = adapter
        self._recorder = recorder

    @property
    def path(self) -> str:
        return str(self._adapter.path)

    @property
    def device_id(self) -> int:
        return int(self._adapter.device_id)

    def __getattr__(self, name: str) -> Any:
        attribute = getattr(self._adapter, name)
        if name.startswith("_") or name in self._LOCAL or not callable(attribute):
            return attribute

        def call(*args: Any, **kwargs: Any) -> Any:
            event = self._recorder.control(name, args, kwargs)
            try:
                result = attribute(*args, **kwargs)
            except Exception as error:
                event.error = (type(error).__name__, str(error))
                raise
            event.result = encode_value(result)
            return result

        call.__name__ = name
        call.__doc__ = attribute.__doc__
        return call


# --------------------------------------------------------------------------- a test's adapter


def _adapter_identity(path: Optional[str], bulk: bool) -> dict[str, Any]:
    """What the host sees of the adapter at `path` (a HID path or serial
    number; None: the first) on the USB bus."""
    from .device import list_adapters

    adapters = list_adapters()
    chosen = [a for a in adapters if path in (a.path, a.serial_number)] if path else adapters[:1]
    identity: dict[str, Any] = {"product_id": 0x0002, "serial_number": "", "manufacturer": "", "product": ""}
    if chosen:
        record = chosen[0]
        identity = {"product_id": record.product_id, "serial_number": record.serial_number,
                    "manufacturer": record.manufacturer, "product": record.product_name}
    identity["bulk"] = bulk
    return identity


@dataclass
class _Lease:
    """The adapter of one test, and what records or replays it."""

    item: pytest.Item
    plan: _Plan
    #: What rirevovozo.open() is given: a HID path or serial (None: the first adapter).
    device: Optional[str] = None
    control: Any = None
    replay: Any = None
    recorder: Optional[_Recorder] = None
    virtual: bool = False
    skip_reason: Optional[str] = None
    identity: Optional[dict[str, Any]] = None
    origin: float = field(default_factory=time.monotonic)
    _observers: list[tuple[Any, Callable[..., None]]] = field(default_factory=list)

    @property
    def test_file(self) -> str:
        return str(self.item.path)

    def step(self, with_source: bool = False) -> str:
        return _where(self.test_file, with_source)

    def attach(self, dev: _device.Device) -> None:
        """Starts recording, or following the steps of a replay, on `dev`."""
        if self.recorder is not None:
            self.identity = _adapter_identity(dev.path or self.device, dev.raw.is_bulk_transport_available())
            self._observe(dev, self.recorder)
        if self.replay is not None:
            replay = self.replay
            test_file = self.test_file

            def follow(record: _device.FrameRecord) -> None:
                from_adapter, command, _, _ = record
                if not from_adapter:
                    replay.step("send" if command is not None else "bulk_out", _where(test_file, True))

            self._observe(dev, follow)

    def _observe(self, dev: _device.Device, observer: Callable[..., None]) -> None:
        dev.add_frame_observer(observer, payloads=True)
        self._observers.append((dev, observer))

    def detach(self) -> None:
        for dev, observer in self._observers:
            dev.remove_frame_observer(observer)
        self._observers.clear()

    def close(self) -> None:
        """After the test: writes the recording, checks that the replay
        reached its end, unplugs a virtual adapter that is not shared."""
        self.detach()
        try:
            if self.recorder is not None and self.plan.record is not None:
                self._write_recording()
            if self.replay is not None:
                problem = self.replay.problem()
                # What the recording still expects only matters when the test
                # itself went through; else its own failure says more.
                if problem is None and self.item.stash.get(_CALL_PASSED, False):
                    problem = self.replay.leftover()
                if problem:
                    pytest.fail(problem, pytrace=False)
        finally:
            if self.replay is not None:
                self.replay.close()
            current = self.plan.current
            if current is not None and not current.shared:
                self.plan.unplug()

    def _write_recording(self) -> None:
        assert self.recorder is not None and self.plan.record is not None
        identity = self.identity or _adapter_identity(self.device, False)
        recording = Recording(test=self.item.nodeid, adapter=identity, virtual=self.virtual,
                              events=list(self.recorder.events), skip=self.skip_reason)
        write_recording(recording_path(self.plan.record, self.item.nodeid), recording)


_REPLAY = pytest.StashKey[Any]()
#: Whether the test's call phase passed (its replay checked too).
_CALL_PASSED = pytest.StashKey[bool]()


_T = TypeVar("_T")


def _or_fail(make: Callable[[], _T], error_type: Union[type[Exception], tuple[type[Exception], ...]],
             message: str = "{}") -> _T:
    """What `make` returns; its `error_type` error fails the test with the
    error's message alone (the traceback would only show this plugin)."""
    try:
        return make()
    except error_type as error:
        text = message.format(error)
    pytest.fail(text, pytrace=False)


def _still_plugged(adapter: Any) -> bool:
    """Whether a shared adapter is still there for the next test (the test
    before may have unplugged or closed it)."""
    try:
        return bool(adapter.device_id)
    except ValueError:  # closed
        return False


def _lease_virtual(lease: _Lease) -> None:
    from . import virtual

    item, plan = lease.item, lease.plan
    marker = item.get_closest_marker("rirevovozo_scene")
    scene: Any = plan.scene
    key: Optional[str] = None
    if marker is not None:
        if len(marker.args) != 1 or not isinstance(marker.args[0], (str, os.PathLike)):
            pytest.fail(f"rirevovozo_scene takes one scene file path, not {marker.args!r}", pytrace=False)
        scene_path = item.path.parent / marker.args[0]
        key = str(scene_path.resolve())
        if key not in plan.scenes:
            plan.scenes[key] = _or_fail(lambda: virtual.load_scene(scene_path), virtual.SceneError)
        scene = plan.scenes[key]
    shared = item.get_closest_marker("rirevovozo_shared") is not None
    current = plan.current
    if not (current is not None and current.shared and shared and current.scene_key == key
            and _still_plugged(current.adapter)):
        # One adapter at a time: rirevovozo.open() and the bulk interface,
        # which the host finds by its USB ids, then mean the test's adapter.
        plan.unplug()
        adapter = _or_fail(lambda: virtual.plug(scene), virtual.SceneError)
        plan.current = _Plugged(adapter, key, shared)
    assert plan.current is not None
    adapter = plan.current.adapter
    lease.device = adapter.path
    lease.virtual = True
    lease.control = _RecordingControl(adapter, lease.recorder) if lease.recorder is not None else adapter


def _lease_replay(lease: _Lease) -> None:
    from .replay import ReplayAdapter, ReplayControl

    item, plan = lease.item, lease.plan
    assert plan.replay is not None
    path = recording_path(plan.replay, item.nodeid)
    recording = _or_fail(lambda: read_recording(path, item.nodeid), RecordingError,
                         "cannot replay this test: {}\n(record it with --rirevovozo-record DIR)")
    if recording.skip is not None:
        pytest.skip(f"skipped when it was recorded: {recording.skip}")
    replay = ReplayAdapter(recording)
    lease.replay = replay
    item.stash[_REPLAY] = replay
    lease.device = replay.path
    lease.virtual = recording.virtual
    if recording.virtual:
        lease.control = ReplayControl(replay, lambda: replay.step("control", lease.step(with_source=True)))


def _adapters_present() -> bool:
    from .device import list_adapters

    return bool(list_adapters())


@pytest.fixture
def _rirevovozo_adapter(request: pytest.FixtureRequest) -> Iterator[_Lease]:
    """The adapter of this test (shared by the plugin's fixtures)."""
    plan = request.config.stash[_PLAN]
    lease = _Lease(request.node, plan)
    if plan.record is not None:
        lease.recorder = _Recorder(lease.origin, lease.step)
    if plan.mode == "replay":
        _lease_replay(lease)
    elif plan.mode == "virtual":
        try:
            _lease_virtual(lease)
        except BaseException:
            plan.unplug()
            raise
    elif plan.device is not None:
        lease.device = plan.device
    elif not _adapters_present():
        pytest.skip(NO_ADAPTER_REASON)
    try:
        yield lease
    finally:
        lease.close()


@pytest.fixture
def rirevovozo_device(_rirevovozo_adapter: _Lease) -> Iterator[_device.Device]:
    """An open :class:`rirevovozo.Device` on the test's adapter, closed after
    the test, also after a failure."""
    lease = _rirevovozo_adapter
    from .device import open as open_device

    dev = _or_fail(lambda: open_device(lease.device), (ConnectionError, PermissionError),
                   "cannot open the adapter: {}")
    try:
        lease.attach(dev)
        yield dev
    finally:
        lease.detach()
        dev.close()


@pytest.fixture
def virtual_adapter(_rirevovozo_adapter: _Lease) -> Any:
    """The control API of the virtual adapter under ``rirevovozo_device``
    (:class:`rirevovozo.virtual.VirtualAdapter`). Skips the test on a real
    adapter."""
    lease = _rirevovozo_adapter
    if lease.control is None:
        lease.skip_reason = REAL_ADAPTER_REASON
        pytest.skip(REAL_ADAPTER_REASON)
    return lease.control


# --------------------------------------------------------------------------- replay failures


def _replay_checked(item: pytest.Item, call: bool) -> Generator[None, Any, Any]:
    """Reports the replay's difference instead of what it led to (the
    adapter went away); for the `call` phase also when the test went on
    regardless (it caught the error)."""
    problem: Optional[str] = None
    try:
        result = yield
    except (Exception, pytest.fail.Exception):
        replay = item.stash.get(_REPLAY, None)
        problem = replay.problem() if replay is not None else None
        if not problem:
            raise
    else:
        replay = item.stash.get(_REPLAY, None)
        if call and replay is not None:
            problem = replay.problem()
        if call and not problem:
            item.stash[_CALL_PASSED] = True
    if problem:
        # Out of the except block: what the difference led to is no news.
        pytest.fail(problem, pytrace=False)
    return result


@pytest.hookimpl(wrapper=True)
def pytest_runtest_setup(item: pytest.Item) -> Generator[None, Any, Any]:
    return (yield from _replay_checked(item, call=False))


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item: pytest.Item) -> Generator[None, Any, Any]:
    return (yield from _replay_checked(item, call=True))


@pytest.hookimpl(wrapper=True)
def pytest_runtest_teardown(item: pytest.Item) -> Generator[None, Any, Any]:
    return (yield from _replay_checked(item, call=False))
