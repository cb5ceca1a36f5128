"""Virtual adapters that stay plugged in: one background process per adapter.

``rirevovozo virtual plug`` starts a process that owns one virtual adapter
and serves it, the way the kernel serves a real one to every program, on a
Unix socket in the runtime directory. Programs that run with the virtual USB
layer underneath (``python3 -m rirevovozo.virtual run``, ``rirevovozo
--virtual``) find it there, one after another: what one of them did (DAA,
GPIO levels, memory contents) is there for the next. One program at a time
may have it open, as with a real adapter. The control API reaches it too:
``rirevovozo.virtual.adapter()`` returns a proxy whose calls go to the
background process.

Files in the runtime directory, per adapter (SERIAL is its USB serial
number): ``SERIAL.sock`` (the USB side), ``SERIAL.desc`` (what it looks like,
written once it is ready), ``SERIAL.ctl`` (the control API) and
``SERIAL.log`` (what the background process said). The directory is
``$RIREVOVOZO_VIRTUAL_RUNTIME_DIR``, else ``$XDG_RUNTIME_DIR/rirevovozo-virtual``,
else ``/tmp/rirevovozo-virtual-UID``; it is private to the user, and both
sockets refuse peers of another user.
"""

from __future__ import annotations

import fcntl
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Optional

from .._virtual_env import (
    RUNTIME_VARIABLE,
    BackgroundError,
    answers as _answers,
    process_alive as _process_alive,
    runtime_dir,
)

__all__ = [
    "RUNTIME_VARIABLE",
    "BackgroundAdapter",
    "BackgroundError",
    "RemoteVirtualAdapter",
    "runtime_dir",
    "plugged",
    "find",
    "plug",
    "unplug",
]

#: Serial numbers a plugged-in adapter may have (they name its files).
SERIAL_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")
#: How long `plug` waits for the background process to be ready.
READY_TIMEOUT_S = 30.0
#: How long `unplug` waits for it to end before it is killed.
STOP_TIMEOUT_S = 10.0
_CREDENTIALS = struct.Struct("3i")  # struct ucred: pid, uid, gid


@dataclass(frozen=True)
class BackgroundAdapter:
    """One plugged-in adapter, as its description file tells."""

    serial: str
    path: str
    pid: int
    product_id: int
    product: str
    report_size: int
    directory: Path

    @property
    def model(self) -> str:
        return {64: "HALBERD", 1024: "TREVET"}.get(self.report_size, "UNKNOWN")

    def file(self, suffix: str) -> Path:
        return self.directory / f"{self.serial}.{suffix}"


def _read_description(file: Path) -> Optional[dict[str, str]]:
    try:
        text = file.read_text()
    except OSError:
        return None
    fields: dict[str, str] = {}
    for line in text.splitlines():
        key, separator, value = line.partition("=")
        if separator and key not in fields:
            fields[key] = value
    return fields


def _text(fields: dict[str, str], key: str) -> str:
    try:
        return bytes.fromhex(fields.get(key, "")).decode(errors="replace")
    except ValueError:
        return ""


def _remove(directory: Path, serial: str) -> None:
    for suffix in ("desc", "desc.new", "sock", "ctl", "log"):
        try:
            (directory / f"{serial}.{suffix}").unlink()
        except FileNotFoundError:
            pass


def plugged(clean: bool = True) -> list[BackgroundAdapter]:
    """The adapters plugged in now, oldest first. Leftovers of a background
    process that died (a crash, a kill) are removed when `clean`."""
    directory = runtime_dir()
    if directory is None or not directory.is_dir():
        return []
    found: list[tuple[float, BackgroundAdapter]] = []
    for description in directory.glob("*.desc"):
        serial = description.name[: -len(".desc")]
        fields = _read_description(description)
        adapter = None
        if fields is not None:
            try:
                adapter = BackgroundAdapter(
                    serial=serial, path=_text(fields, "path"), pid=int(fields.get("pid", "0")),
                    product_id=int(fields.get("product_id", "0")), product=_text(fields, "product"),
                    report_size=int(fields.get("report_size", "0")), directory=directory)
            except ValueError:
                adapter = None
        if adapter is None or not _process_alive(adapter.pid) or not _answers(adapter.file("sock")):
            if clean:
                _remove(directory, serial)
            continue
        try:
            found.append((description.stat().st_mtime, adapter))
        except OSError:
            continue
    return [adapter for _, adapter in sorted(found, key=lambda pair: pair[0])]


def find(wanted: Optional[str] = None) -> Optional[BackgroundAdapter]:
    """The plugged-in adapter with serial number or path `wanted`, or the
    only one when `wanted` is None; None when there is no such adapter (or,
    for None, when there is none or several)."""
    adapters = plugged()
    if wanted is None:
        return adapters[0] if len(adapters) == 1 else None
    for adapter in adapters:
        if wanted in (adapter.serial, adapter.path):
            return adapter
    return None


def plug(scene: Optional[str] = None, model: Optional[int] = None, serial: Optional[str] = None) -> BackgroundAdapter:
    """Starts a background process with a virtual adapter (the default scene,
    or the TOML file `scene`) and waits until it is ready. Its serial number
    is `serial`, else the scene's; one already plugged in is refused."""
    from .scene import default_scene, load_scene

    loaded = load_scene(scene, model) if scene else default_scene(model)
    serial = serial or loaded.identity("serial") or "VIRTUAL-0001"
    if not SERIAL_PATTERN.fullmatch(serial):
        raise BackgroundError(f"serial number {serial!r}: a plugged-in adapter's serial number may hold letters, "
                              "digits, '.', '_' and '-' (64 at most), since it names its files")
    directory = runtime_dir(create=True)
    if directory is None:
        raise BackgroundError(f"plugged-in adapters are switched off ({RUNTIME_VARIABLE} is empty)")
    # Two plugs at once must not both take the same serial number.
    with open(directory / ".plug.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _plug_locked(directory, scene, model, serial)


def _plug_locked(directory: Path, scene: Optional[str], model: Optional[int], serial: str) -> BackgroundAdapter:
    from . import library_paths

    if any(adapter.serial == serial for adapter in plugged()):
        raise BackgroundError(f"a virtual adapter with serial number {serial} is already plugged in "
                              f"(rirevovozo virtual unplug {serial}, or plug another with --serial)")
    usb, adapter_library = library_paths()
    for library in (usb, adapter_library):
        if not library.is_file():
            raise BackgroundError(f"{library} is missing (the package's virtual adapter libraries)")
    _remove(directory, serial)
    command = [sys.executable, "-m", "rirevovozo.virtual", "serve", "--serial", serial]
    if scene:
        command += ["--scene", str(Path(scene).resolve())]
    if model:
        command += ["--model", str(model)]
    log = directory / f"{serial}.log"
    from . import ADAPTER_VARIABLE, SCENE_VARIABLE
    from .__main__ import stays_preloaded

    env = dict(os.environ)
    env[RUNTIME_VARIABLE] = str(directory)
    # The serving process has only its own adapter on its bus, played by the
    # in-process layer, and loads the libraries itself (LD_PRELOAD cannot
    # name a package installed under a path with spaces). Only a sanitizer
    # runtime (and the C++ runtime it intercepts) stays preloaded: a sanitized
    # library cannot load without it.
    kept = [entry for entry in env.pop("LD_PRELOAD", "").replace(" ", ":").split(":") if stays_preloaded(entry)]
    if kept:
        env["LD_PRELOAD"] = ":".join(kept)
    env.pop(SCENE_VARIABLE, None)
    env.pop(ADAPTER_VARIABLE, None)
    with open(log, "wb") as output:
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                                   start_new_session=True, cwd="/")
    description = directory / f"{serial}.desc"
    deadline = time.monotonic() + READY_TIMEOUT_S
    while not description.exists():
        code = process.poll()
        if code is not None:
            said = log.read_text(errors="replace").strip().splitlines()
            _remove(directory, serial)
            raise BackgroundError(said[-1] if said else f"the background adapter ended at once (exit code {code})")
        if time.monotonic() > deadline:
            process.kill()
            process.wait()
            _remove(directory, serial)
            raise BackgroundError("the background adapter did not get ready in time")
        time.sleep(0.01)
    found = find(serial)
    if found is None:
        raise BackgroundError("the background adapter went away right after it started")
    return found


def unplug(wanted: Optional[str] = None) -> BackgroundAdapter:
    """Unplugs the plugged-in adapter with serial number or path `wanted`
    (or the only one): its process ends, programs using it see an unplug."""
    adapters = plugged()
    if wanted is None:
        if not adapters:
            raise BackgroundError("no virtual adapter is plugged in")
        if len(adapters) > 1:
            names = ", ".join(adapter.serial for adapter in adapters)
            raise BackgroundError(f"several virtual adapters are plugged in ({names}): name one")
        target = adapters[0]
    else:
        matches = [adapter for adapter in adapters if wanted in (adapter.serial, adapter.path)]
        if not matches:
            raise BackgroundError(f"no plugged-in virtual adapter with serial number or path {wanted!r}")
        target = matches[0]
    try:
        os.kill(target.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + STOP_TIMEOUT_S
    while _process_alive(target.pid) and target.file("desc").exists():
        if time.monotonic() > deadline:
            try:
                os.kill(target.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            break
        time.sleep(0.01)
    # Whatever it could not remove itself.
    deadline = time.monotonic() + STOP_TIMEOUT_S
    while _process_alive(target.pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    _remove(target.directory, target.serial)
    return target


# --------------------------------------------------------------------------- the control API, remotely


def _encode(value: Any) -> Any:
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {"bytes": bytes(value).hex()}
    if isinstance(value, (list, tuple)):
        return [_encode(item) for item in value]
    if isinstance(value, dict):
        return {"dict": {key: _encode(item) for key, item in value.items()}}
    return value


def _decode(value: Any) -> Any:
    if isinstance(value, dict):
        if "bytes" in value:
            return bytes.fromhex(value["bytes"])
        if "dict" in value:
            return {key: _decode(item) for key, item in value["dict"].items()}
    if isinstance(value, list):
        return [_decode(item) for item in value]
    return value


#: The calls the control socket serves: methods of VirtualAdapter (with the
#: attach_<model> helpers of the model table), and its read-only properties
#: (called without arguments).
REMOTE_METHODS = frozenset({
    "attach", "attach_part", "detach_i2c", "detach_spi", "detach_i3c", "part_state", "set_part", "ibi",
    "hot_join", "gpio_drive", "uart_receive", "target_write", "target_read", "set_fault", "clear_faults",
    "unplug", "stats",
})


def is_remote_method(name: str) -> bool:
    """Whether the control socket serves the method `name`."""
    return name in REMOTE_METHODS or (name.startswith("attach_") and name.isidentifier())
REMOTE_PROPERTIES = frozenset({"path", "device_id"})
#: Exceptions that travel back as themselves; anything else as RuntimeError.
_ERRORS: dict[str, type[Exception]] = {"ValueError": ValueError, "TypeError": TypeError,
                                      "RuntimeError": RuntimeError}


def _peer_is_us(connection: socket.socket) -> bool:
    _, uid, _ = _CREDENTIALS.unpack(connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                          _CREDENTIALS.size))
    return uid in (os.getuid(), 0)


class ControlServer:
    """Serves the control API of `target` (a VirtualAdapter) on a Unix
    socket, one JSON request per line, one thread per connection."""

    def __init__(self, target: Any, socket_file: Path) -> None:
        self._target = target
        self._lock = threading.Lock()  # one control call at a time, as in one process
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(str(socket_file))
        self._listener.listen(8)
        self._file = socket_file
        self._thread = threading.Thread(target=self._accept, name="control", daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            if not _peer_is_us(connection):
                connection.close()
                continue
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection: socket.socket) -> None:
        with connection, connection.makefile("rwb") as stream:
            for line in stream:
                stream.write(json.dumps(self._answer(line)).encode() + b"\n")
                stream.flush()

    def _answer(self, line: bytes) -> dict[str, Any]:
        try:
            request = json.loads(line)
            name = request["call"]
            args = _decode(request.get("args", []))
            kwargs = _decode(request.get("kwargs", {}))
            if not is_remote_method(name) and name not in REMOTE_PROPERTIES:
                raise ValueError(f"no control call named {name!r}")
            with self._lock:
                member = getattr(self._target, name)
                result = member if name in REMOTE_PROPERTIES else member(*args, **kwargs)
            return {"result": _encode(result)}
        except Exception as error:  # noqa: BLE001 - every failure goes back to the caller
            return {"error": type(error).__name__, "message": str(error)}

    def close(self) -> None:
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        try:
            self._file.unlink()
        except FileNotFoundError:
            pass


class RemoteVirtualAdapter:
    """The control API of a plugged-in adapter: the same calls as
    :class:`rirevovozo.virtual.VirtualAdapter`, carried out by the background
    process. ``close()`` only drops the connection; use
    ``rirevovozo virtual unplug`` (or :func:`unplug`) to unplug it for good."""

    def __init__(self, adapter: BackgroundAdapter) -> None:
        self.background = adapter
        self._socket: Optional[socket.socket] = None
        self._stream: Any = None
        self._lock = threading.Lock()

    def _call(self, name: str, *args: Any, **kwargs: Any) -> Any:
        with self._lock:
            if self._stream is None:
                connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    connection.connect(str(self.background.file("ctl")))
                except OSError as error:
                    connection.close()
                    raise RuntimeError(f"the virtual adapter {self.background.serial} is not plugged in any "
                                       f"more ({error})") from None
                self._socket = connection
                self._stream = connection.makefile("rwb")
            request = {"call": name, "args": _encode(list(args)), "kwargs": _encode(kwargs)}
            try:
                self._stream.write(json.dumps(request).encode() + b"\n")
                self._stream.flush()
                line = self._stream.readline()
            except OSError:
                line = b""
            if not line:
                self._drop()
                raise RuntimeError(f"the virtual adapter {self.background.serial} went away")
        answer = json.loads(line)
        if "error" in answer:
            raise _ERRORS.get(answer["error"], RuntimeError)(answer["message"])
        return _decode(answer["result"])

    def _drop(self) -> None:
        if self._stream is not None:
            self._stream.close()
        if self._socket is not None:
            self._socket.close()
        self._stream = None
        self._socket = None

    def close(self) -> None:
        with self._lock:
            self._drop()

    def __enter__(self) -> "RemoteVirtualAdapter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def path(self) -> str:
        return str(self._call("path"))

    @property
    def device_id(self) -> int:
        return int(self._call("device_id"))

    def __getattr__(self, name: str) -> Callable[..., Any]:
        if not is_remote_method(name):
            raise AttributeError(name)
        return lambda *args, **kwargs: self._call(name, *args, **kwargs)


# --------------------------------------------------------------------------- the background process


def serve(serial: str, scene: Optional[str], model: Optional[int]) -> int:
    """The background process: plugs its adapter, serves it until SIGTERM
    (or until the adapter is unplugged), then removes its files."""
    import ctypes

    from . import _load, library_paths, plug as plug_here
    from .scene import default_scene, load_scene

    # The virtual USB layer first, into the global scope, where the adapter
    # library and the control API look for it (LD_PRELOAD cannot name a
    # package installed under a path with spaces).
    ctypes.CDLL(str(library_paths()[0]), mode=ctypes.RTLD_GLOBAL)

    directory = runtime_dir(create=True)
    if directory is None:
        print(f"plugged-in adapters are switched off ({RUNTIME_VARIABLE} is empty)", file=sys.stderr)
        return 1
    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, lambda *_: stop.set())
    loaded = load_scene(scene, model) if scene else default_scene(model)
    loaded.set_identity("serial", serial)
    adapter = plug_here(loaded, path=f"virtual-adapter-{serial}")
    api = _load()
    api.vusb_serve_device.restype = ctypes.c_void_p
    api.vusb_serve_device.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                      ctypes.c_size_t]
    api.vusb_server_alive.restype = ctypes.c_int
    api.vusb_server_alive.argtypes = [ctypes.c_void_p]
    api.vusb_server_stop.restype = None
    api.vusb_server_stop.argtypes = [ctypes.c_void_p]
    control = ControlServer(adapter, directory / f"{serial}.ctl")
    error = ctypes.create_string_buffer(512)
    server = api.vusb_serve_device(adapter.device_id, str(directory / f"{serial}.sock").encode(),
                                   str(directory / f"{serial}.desc").encode(), error, len(error))
    if not server:
        control.close()
        adapter.close()
        print(f"cannot serve the virtual adapter: {error.value.decode(errors='replace')}", file=sys.stderr)
        return 1
    try:
        while not stop.wait(0.2):
            if not api.vusb_server_alive(server):
                break  # unplugged through the control API
    finally:
        api.vusb_server_stop(server)
        control.close()
        adapter.close()
        try:
            (directory / f"{serial}.log").unlink()
        except FileNotFoundError:
            pass
    return 0
