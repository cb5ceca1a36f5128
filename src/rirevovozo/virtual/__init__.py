"""The virtual adapter: run programs without hardware, and steer the simulation.

Run any program on a simulated adapter::

    python3 -m rirevovozo.virtual run [--scene FILE] [--model 64|1024] -- PROGRAM [ARGS...]

The runner preloads the virtual USB layer and the virtual adapter underneath
the unchanged ``rirevovozo`` module, which then finds one adapter built from
the scene (the default scene unless a TOML file is given). Inside such a run
this module steers the simulation::

    from rirevovozo import virtual
    sim = virtual.adapter()
    sim.ibi(bytes.fromhex("0ffe10000001"), b"\\x42")   # a target raises an IBI
    sim.gpio_drive(0, 1)                                # an edge on GPIO pair 1-2
    sim.set_fault(virtual.NO_ANSWER)                    # the next command gets no answer

``import rirevovozo`` never loads any of this; only this package does.
"""

from __future__ import annotations

import ctypes
import itertools
import os
from pathlib import Path
from typing import Iterable, Optional

from .scene import Scene, SceneError, default_scene, load_scene, parse_scene

__all__ = [
    "VirtualAdapter",
    "adapter",
    "plug",
    "is_running",
    "library_paths",
    "Scene",
    "SceneError",
    "default_scene",
    "load_scene",
    "parse_scene",
    "NO_ANSWER",
    "LATE",
    "STATUS",
    "SHORT",
    "MALFORMED",
    "UNPLUG",
]

#: Fault kinds for :meth:`VirtualAdapter.set_fault`.
NO_ANSWER = 1  #: the command is swallowed
LATE = 2  #: the answer goes out `value` milliseconds late
STATUS = 3  #: the answer carries status `value` and no result
SHORT = 4  #: the answer is cut to `value` bytes
MALFORMED = 5  #: the answer arrives as a malformed packet
UNPLUG = 6  #: the adapter unplugs instead of answering

#: Environment variable naming the scene file the adapter library plugs in.
SCENE_VARIABLE = "RIREVOVOZO_VIRTUAL_SCENE"
#: Optional override of the directory holding the two libraries.
LIBDIR_VARIABLE = "RIREVOVOZO_VIRTUAL_LIBDIR"
#: Optional adapter library that :func:`plug` loads into this process instead
#: (the umockdev test tier names its libvirtual_adapter_umockdev.so here).
ADAPTER_VARIABLE = "RIREVOVOZO_VIRTUAL_ADAPTER"

USB_LIBRARY = "libvirtual_usb.so"
ADAPTER_LIBRARY = "libvirtual_adapter.so"


def library_paths() -> tuple[Path, Path]:
    """The virtual USB layer and the virtual adapter libraries."""
    directory = Path(os.environ.get(LIBDIR_VARIABLE) or Path(__file__).parent / "lib")
    return directory / USB_LIBRARY, directory / ADAPTER_LIBRARY


class _Stats(ctypes.Structure):
    _fields_ = [
        ("frames_received", ctypes.c_uint64),
        ("frames_answered", ctypes.c_uint64),
        ("faults_applied", ctypes.c_uint64),
    ]


_u8p = ctypes.POINTER(ctypes.c_uint8)
_SIGNATURES = {
    "vadapter_create": (ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]),
    "vadapter_destroy": (None, [ctypes.c_void_p]),
    "vadapter_from_environment": (ctypes.c_void_p, []),
    "vadapter_device_id": (ctypes.c_uint32, [ctypes.c_void_p]),
    "vadapter_path": (ctypes.c_size_t, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]),
    "vadapter_attach": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]),
    "vadapter_detach_i2c": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint16]),
    "vadapter_detach_i3c": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
    "vadapter_ibi": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]),
    "vadapter_hot_join": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint8, ctypes.c_uint8]),
    "vadapter_gpio_drive": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint8]),
    "vadapter_target_access": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_int, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_size_t, _u8p],
    ),
    "vadapter_set_fault": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int],
    ),
    "vadapter_clear_faults": (None, [ctypes.c_void_p]),
    "vadapter_unplug": (ctypes.c_int, [ctypes.c_void_p]),
    "vadapter_get_stats": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_Stats)]),
}

_api: Optional[ctypes.CDLL] = None
_paths = itertools.count(1)


def _load() -> ctypes.CDLL:
    """The adapter library's API, loading the library if the virtual USB layer
    is already underneath this process."""
    global _api
    if _api is not None:
        return _api
    scope = ctypes.CDLL(None)
    if not hasattr(scope, "vusb_add_device"):
        raise RuntimeError(
            "the virtual USB layer is not loaded in this process; "
            "run the program with: python3 -m rirevovozo.virtual run -- PROGRAM"
        )
    if not hasattr(scope, "vadapter_create"):
        adapter_library = os.environ.get(ADAPTER_VARIABLE) or str(library_paths()[1])
        scope = ctypes.CDLL(adapter_library, mode=ctypes.RTLD_GLOBAL)
    for name, (restype, argtypes) in _SIGNATURES.items():
        function = getattr(scope, name)
        function.restype = restype
        function.argtypes = argtypes
    _api = scope
    return scope


def is_running() -> bool:
    """True inside a run of the virtual adapter (an adapter was plugged in from
    the environment)."""
    try:
        return bool(_load().vadapter_from_environment())
    except (RuntimeError, OSError):
        return False


def _pid(pid: bytes | Iterable[int] | str) -> bytes:
    if isinstance(pid, str):
        pid = bytes.fromhex(pid.removeprefix("0x"))
    pid = bytes(pid)
    if len(pid) != 6:
        raise ValueError("a PID has 6 bytes")
    return pid


class VirtualAdapter:
    """One simulated adapter: attach and detach devices, play events, set faults."""

    def __init__(self, handle: int, owned: bool) -> None:
        self._api = _load()
        self._handle = handle
        self._owned = owned

    # -- identity ---------------------------------------------------------
    @property
    def path(self) -> str:
        """The HID path to give ``DeviceFacade.connect``."""
        buffer = ctypes.create_string_buffer(256)
        self._api.vadapter_path(self._handle, buffer, len(buffer))
        return buffer.value.decode()

    @property
    def device_id(self) -> int:
        """The virtual USB device id (changes when the adapter re-enumerates; 0 once unplugged)."""
        return self._api.vadapter_device_id(self._handle)

    def stats(self) -> dict[str, int]:
        stats = _Stats()
        self._api.vadapter_get_stats(self._handle, ctypes.byref(stats))
        return {name: getattr(stats, name) for name, _ in _Stats._fields_}

    # -- devices ----------------------------------------------------------
    def attach(self, toml_text: str) -> None:
        """Adds the devices of a TOML scene fragment (``[[i2c.eeprom]]`` ...)."""
        scene = parse_scene(toml_text, "<attach>")
        lines = [line for line in scene.lines if line.split()[0] in ("eeprom", "lm75", "flash", "i3c")]
        self._attach_lines(lines)

    def _attach_lines(self, lines: list[str]) -> None:
        error = ctypes.create_string_buffer(512)
        if self._api.vadapter_attach(self._handle, "\n".join(lines).encode(), error, len(error)) != 0:
            raise ValueError(error.value.decode())

    def attach_eeprom(self, bus: int, address: int, size: int = 256, page_size: int = 8,
                      address_bytes: Optional[int] = None, contents: bytes = b"") -> None:
        """A 24xx EEPROM on I2C bus `bus` (0 A, 1 B)."""
        address_bytes = address_bytes or (1 if size <= 256 else 2)
        line = f"eeprom bus={bus} address={address} size={size} page={page_size} addressbytes={address_bytes}"
        if contents:
            line += f" data={bytes(contents).hex()}"
        self._attach_lines([line])

    def attach_lm75(self, bus: int, address: int, temperature: float = 25.0) -> None:
        """An LM75 sensor reading `temperature` degrees C (0.5 degree steps)."""
        self._attach_lines([f"lm75 bus={bus} address={address} temperature={round(temperature * 2) + 512}"])

    def attach_i3c_target(self, pid, bcr: int = 0, dcr: int = 0, static_address: Optional[int] = None,
                          mwl: int = 256, mrl: int = 256, max_ibi_payload: int = 8, memory: bytes = b"") -> None:
        """An I3C target (not yet addressed: it takes part in the next DAA)."""
        line = f"i3c pid={_pid(pid).hex()} bcr={bcr} dcr={dcr} mwl={mwl} mrl={mrl} ibi={max_ibi_payload}"
        if static_address is not None:
            line += f" static={static_address}"
        if memory:
            line += f" data={bytes(memory).hex()}"
        self._attach_lines([line])

    def detach_i2c(self, bus: int, address: int) -> None:
        if self._api.vadapter_detach_i2c(self._handle, bus, address) != 0:
            raise ValueError(f"no I2C device at 0x{address:02X} on bus {bus}")

    def detach_i3c(self, pid) -> None:
        if self._api.vadapter_detach_i3c(self._handle, _pid(pid)) != 0:
            raise ValueError("no I3C target with that PID")

    # -- events -----------------------------------------------------------
    def ibi(self, pid, payload: bytes = b"") -> None:
        """The I3C target with `pid` raises an in-band interrupt. It must have a
        dynamic address, IBIs enabled and an IBI-capable BCR; the payload is cut
        to what its BCR and max IBI length allow."""
        payload = bytes(payload)
        if self._api.vadapter_ibi(self._handle, _pid(pid), payload, len(payload)) != 0:
            raise ValueError("that target cannot raise an IBI now")

    def hot_join(self, pid, bcr: int = 0, dcr: int = 0) -> None:
        """A new I3C target asks to join the bus."""
        if self._api.vadapter_hot_join(self._handle, _pid(pid), bcr, dcr) != 0:
            raise ValueError("a target with that PID is already on the bus")

    def gpio_drive(self, pin: int, level: int) -> None:
        """Applies `level` from outside to the wire of `pin` (0-5) and its
        partner; an armed interrupt fires on the matching edge. A pin
        configured as output overrides it."""
        if self._api.vadapter_gpio_drive(self._handle, int(pin), 1 if level else 0) != 0:
            raise ValueError("no such pin")

    def target_write(self, interface: int, memory_address: int, data: bytes) -> None:
        """An external controller writes the emulated target of `interface`
        (2 I2C, 3 SPI, 6 I3C): the memory changes and a bus event is notified."""
        data = bytes(data)
        if self._api.vadapter_target_access(self._handle, interface, 1, memory_address, data, len(data), None) != 0:
            raise ValueError("the emulated target is not running or the range is outside its memory")

    def target_read(self, interface: int, memory_address: int, length: int) -> bytes:
        """An external controller reads the emulated target of `interface`."""
        buffer = (ctypes.c_uint8 * max(length, 1))()
        if self._api.vadapter_target_access(self._handle, interface, 0, memory_address, None, length, buffer) != 0:
            raise ValueError("the emulated target is not running or the range is outside its memory")
        return bytes(buffer[:length])

    # -- faults -----------------------------------------------------------
    def set_fault(self, kind: int, command: int = 0, value: int = 0, count: int = 1) -> None:
        """Arms a fault for the next `count` commands (negative: until
        cleared) with command identifier `command` (0: any)."""
        if self._api.vadapter_set_fault(self._handle, kind, command, value, count) != 0:
            raise ValueError(f"unknown fault kind {kind}")

    def clear_faults(self) -> None:
        self._api.vadapter_clear_faults(self._handle)

    def unplug(self) -> None:
        """Unplugs the adapter for good: waiting calls fail with a disconnect."""
        self._api.vadapter_unplug(self._handle)

    def close(self) -> None:
        """Unplugs and frees an adapter made by :func:`plug`."""
        if self._owned and self._handle:
            self._api.vadapter_destroy(self._handle)
        self._handle = None

    def __enter__(self) -> "VirtualAdapter":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def adapter() -> VirtualAdapter:
    """The adapter of the current run (``python3 -m rirevovozo.virtual run``)."""
    handle = _load().vadapter_from_environment()
    if not handle:
        raise RuntimeError("no virtual adapter in this run (start it with python3 -m rirevovozo.virtual run)")
    return VirtualAdapter(handle, owned=False)


def plug(scene: Scene | str | Path | None = None, model: Optional[int] = None,
         path: Optional[str] = None) -> VirtualAdapter:
    """Plugs in a further adapter (tests): a Scene, a TOML file path, or the
    default scene, under `path` (default: a new unique one). Close it (or use
    ``with``) to unplug it."""
    if path is None:
        path = f"virtual-adapter-{os.getpid()}-{next(_paths)}"
    if scene is None:
        scene = default_scene(model)
    elif not isinstance(scene, Scene):
        scene = load_scene(scene, model)
    error = ctypes.create_string_buffer(512)
    handle = _load().vadapter_create(scene.text().encode(), path.encode(), error, len(error))
    if not handle:
        raise SceneError(error.value.decode())
    return VirtualAdapter(handle, owned=True)
