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
import numbers
import operator
import os
import re
from pathlib import Path
from typing import Any, Callable, Iterable, Optional

from . import background
from .scene import Origin, Scene, SceneError, default_scene, i3c_static_address_problem, load_scene, parse_scene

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

from .._virtual_env import (  # noqa: E402 - the names every user of the virtual adapter shares
    ADAPTER_LIBRARY,
    ADAPTER_VARIABLE,
    LIBDIR_VARIABLE,
    SCENE_VARIABLE,
    USB_LIBRARY,
    library_paths,
)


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
    "vadapter_uart_receive": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]),
    "vadapter_target_access": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_int, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_size_t, _u8p],
    ),
    "vadapter_target_memory_size": (ctypes.c_size_t, [ctypes.c_void_p, ctypes.c_uint8]),
    "vadapter_set_fault": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int],
    ),
    "vadapter_clear_faults": (None, [ctypes.c_void_p]),
    "vadapter_unplug": (ctypes.c_int, [ctypes.c_void_p]),
    "vadapter_get_stats": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_Stats)]),
}

# Results of the library's control calls (sim/adapter/virtual_adapter_api.h).
_OK = 0
_ERROR_ARGUMENT = -1
_ERROR_NOT_FOUND = -2
_ERROR_ALREADY_PRESENT = -3
_ERROR_NOT_IBI_CAPABLE = -4
_ERROR_NO_DYNAMIC_ADDRESS = -5
_ERROR_IBI_DISABLED = -6
_ERROR_TARGET_NOT_RUNNING = -7
_ERROR_OUT_OF_RANGE = -8
_ERROR_UNPLUGGED = -9
_ERROR_RESTARTING = -10
_ERROR_PORT_NOT_OPEN = -11
# The most bytes the adapter library takes in one UART receive.
_UART_RECEIVE_CHUNK = 1024

_FAULT_NAMES = {NO_ANSWER: "NO_ANSWER", LATE: "LATE", STATUS: "STATUS", SHORT: "SHORT", MALFORMED: "MALFORMED",
                UNPLUG: "UNPLUG"}
# Emulated targets by interface number: name, and the host call that starts it.
_TARGETS = {2: ("I2C", "i2c_target_init"), 3: ("SPI", "spi_target_init"), 6: ("I3C", "i3c_target_init")}
# An error of the adapter library about a scene line: "line N: key 'k': what".
_LINE_ERROR = re.compile(r"^line (\d+): key '([^']*)': (.*)$", re.S)
# Line-form keys under their scene-file (and argument) names.
_SCENE_KEYS = {"page": "page_size", "addressbytes": "address_bytes", "offset": "contents_offset",
               "cs": "chip_select", "jedec": "jedec_id", "static": "static_address", "ibi": "max_ibi_payload"}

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


# ---- argument checks: done here, before ctypes would cut a value to its C type


def _integer(name: str, value: Any, low: int, high: int, hex_digits: int = 0) -> int:
    """`value` as an int in low..high, else an error naming the argument."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {value!r}") from None

    def show(n: int) -> str:
        return f"0x{n:0{hex_digits}X}" if hex_digits else str(n)

    if not low <= number <= high:
        raise ValueError(f"{name} must be {show(low)}..{show(high)}, got {show(number)}")
    return number


def _choice(name: str, value: Any, choices: dict[int, str]) -> int:
    """`value` as one of the ints of `choices` (number: its name)."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {value!r}") from None
    if number not in choices:
        known = ", ".join(f"{number} ({what})" for number, what in choices.items())
        raise ValueError(f"{name} must be {known}; got {number}")
    return number


def _bytes(name: str, value: Any, limit: Optional[int] = None) -> bytes:
    """`value` (bytes-like or an iterable of byte values) as bytes."""
    if isinstance(value, (str, int)):
        raise TypeError(f"{name} must be bytes, got {value!r}")
    try:
        data = bytes(value)
    except (TypeError, ValueError) as error:
        raise type(error)(f"{name} must be bytes: {error}") from None
    if limit is not None and len(data) > limit:
        raise ValueError(f"{name} holds {len(data)} bytes, more than {limit}")
    return data


def _pid(pid: bytes | Iterable[int] | str, name: str = "pid") -> bytes:
    if isinstance(pid, str):
        try:
            pid = bytes.fromhex(pid.removeprefix("0x"))
        except ValueError:
            raise ValueError(f"{name} must be 6 bytes or 12 hex digits, got {pid!r}") from None
    data = _bytes(name, pid)
    if len(data) != 6:
        raise ValueError(f"{name} must have 6 bytes, got {len(data)}")
    return data


def _hex_pid(pid: bytes) -> str:
    return pid.hex(" ").upper()


class VirtualAdapter:
    """One simulated adapter: attach and detach devices, play events, set faults.

    Every argument is checked before it reaches the adapter: a value outside
    its range raises ValueError naming the argument and the range. A call the
    adapter cannot serve raises ValueError saying which precondition is
    missing. After :meth:`close` every method raises ValueError("... closed");
    after the adapter was unplugged, every method that acts on it does.
    """

    def __init__(self, handle: int, owned: bool) -> None:
        self._api = _load()
        self._handle: Optional[int] = handle
        self._owned = owned

    def _live(self) -> int:
        """The handle; an error once the adapter was closed."""
        if not self._handle:
            raise ValueError("the virtual adapter is closed")
        return self._handle

    def _check(self, result: int, messages: Optional[dict[int, str]] = None) -> None:
        """Raises the error that says why the adapter refused a call."""
        if result == _OK:
            return
        if messages and result in messages:
            raise ValueError(messages[result])
        if result == _ERROR_UNPLUGGED:
            raise ValueError("the virtual adapter was unplugged (unplug() or the UNPLUG fault); plug in a new one")
        if result == _ERROR_RESTARTING:
            raise ValueError("the virtual adapter is restarting after a reset; try again once it is back")
        raise ValueError(f"the virtual adapter refused the call (code {result})")

    # -- identity ---------------------------------------------------------
    @property
    def path(self) -> str:
        """The HID path to give ``DeviceFacade.connect``."""
        buffer = ctypes.create_string_buffer(256)
        self._api.vadapter_path(self._live(), buffer, len(buffer))
        return buffer.value.decode()

    @property
    def device_id(self) -> int:
        """The virtual USB device id (changes when the adapter re-enumerates; 0 once unplugged)."""
        return int(self._api.vadapter_device_id(self._live()))

    def stats(self) -> dict[str, int]:
        stats = _Stats()
        self._check(self._api.vadapter_get_stats(self._live(), ctypes.byref(stats)))
        return {name: getattr(stats, name) for name, _ in _Stats._fields_}

    # -- devices ----------------------------------------------------------
    def attach(self, toml_text: str) -> None:
        """Adds the devices of a TOML scene fragment (``[[i2c.eeprom]]`` ...)
        and the UART loopback setting (``[uart]``). A device where one
        already is is refused (detach that one first); a refused call adds
        nothing. Errors are :class:`SceneError` naming the line and key."""
        handle = self._live()
        scene = parse_scene(toml_text, "<attach>")
        lines: list[str] = []
        origins: list[Origin] = []
        for key in ("model", "identity", "bulk"):
            if key in scene.given:
                raise SceneError(f"{scene.source}:{scene.given[key]}: key '{key}': cannot change on a running "
                                 "adapter (only devices and [uart] can be attached)")
        for line, origin in zip(scene.lines, scene.origins):
            if origin is not None:  # else a default, not something the fragment asked for
                lines.append(line)
                origins.append(origin)

        def where(line: int, key: str) -> str:
            origin = origins[line - 1]
            name = _scene_key(lines[line - 1], key)
            return f"{scene.source}:{origin.line(name)}: key '{origin.table}.{name}'"

        self._attach_lines(handle, lines, where, SceneError)

    def _attach_lines(self, handle: int, lines: list[str], where: Callable[[int, str], str],
                      error_type: type[ValueError] = ValueError) -> None:
        error = ctypes.create_string_buffer(512)
        result = self._api.vadapter_attach(handle, "\n".join(lines).encode(), error, len(error))
        if result == _OK:
            return
        text = error.value.decode()
        match = _LINE_ERROR.match(text)
        if result == _ERROR_ARGUMENT and match and 1 <= int(match.group(1)) <= len(lines):
            raise error_type(f"{where(int(match.group(1)), match.group(2))}: {match.group(3)}")
        self._check(result, {_ERROR_ARGUMENT: text or "the adapter refused the devices"})

    def _attach_one(self, handle: int, line: str) -> None:
        """Adds the device of one line; errors name the method's argument."""
        self._attach_lines(handle, [line], lambda _, key: _scene_key(line, key))

    def attach_eeprom(self, bus: int, address: int, size: int = 256, page_size: int = 8,
                      address_bytes: Optional[int] = None, contents: bytes = b"") -> None:
        """A 24xx EEPROM on I2C bus `bus` (0 A, 1 B) at `address` (0x08..0x77):
        `size` bytes (1..65536) in pages of `page_size` (dividing the size),
        `address_bytes` 1 or 2 (default: 1 up to 256 bytes), `contents` from
        address 0."""
        handle = self._live()
        bus = _integer("bus", bus, 0, 1)
        address = _integer("address", address, 0x08, 0x77, 2)
        size = _integer("size", size, 1, 65536)
        page_size = _integer("page_size", page_size, 1, size)
        if size % page_size:
            raise ValueError(f"page_size {page_size} does not divide the size {size}")
        if address_bytes is None:
            address_bytes = 1 if size <= 256 else 2
        address_bytes = _integer("address_bytes", address_bytes, 1, 2)
        if address_bytes == 1 and size > 256:
            raise ValueError(f"address_bytes 1 cannot address {size} bytes (more than 256 need 2)")
        contents = _bytes("contents", contents, limit=size)
        line = f"eeprom bus={bus} address={address} size={size} page={page_size} addressbytes={address_bytes}"
        if contents:
            line += f" data={contents.hex()}"
        self._attach_one(handle, line)

    def attach_lm75(self, bus: int, address: int, temperature: float = 25.0) -> None:
        """An LM75 sensor reading `temperature` degrees C (-55..125, 0.5 degree steps)."""
        handle = self._live()
        bus = _integer("bus", bus, 0, 1)
        address = _integer("address", address, 0x08, 0x77, 2)
        if isinstance(temperature, bool) or not isinstance(temperature, numbers.Real):
            raise TypeError(f"temperature must be a number, got {temperature!r}")
        if not -55 <= temperature <= 125:  # also refuses NaN
            raise ValueError(f"temperature must be -55..125 degrees C, got {temperature}")
        self._attach_one(handle, f"lm75 bus={bus} address={address} temperature={round(temperature * 2) + 512}")

    def attach_i3c_target(self, pid: bytes | Iterable[int] | str, bcr: int = 0, dcr: int = 0,
                          static_address: Optional[int] = None, mwl: int = 256, mrl: int = 256,
                          max_ibi_payload: int = 8, memory: bytes = b"") -> None:
        """An I3C target (not yet addressed: it takes part in the next DAA).
        `static_address` is 0x08..0x77 but not one the I3C bus reserves."""
        handle = self._live()
        pid = _pid(pid)
        line = (f"i3c pid={pid.hex()} bcr={_integer('bcr', bcr, 0, 255, 2)} dcr={_integer('dcr', dcr, 0, 255, 2)}"
                f" mwl={_integer('mwl', mwl, 1, 65535)} mrl={_integer('mrl', mrl, 1, 65535)}"
                f" ibi={_integer('max_ibi_payload', max_ibi_payload, 0, 255)}")
        if static_address is not None:
            static_address = _integer("static_address", static_address, 0, 0x7F, 2)
            problem = i3c_static_address_problem(static_address)
            if problem:
                raise ValueError(f"static_address: {problem}")
            line += f" static={static_address}"
        memory = _bytes("memory", memory, limit=256)
        if memory:
            line += f" data={memory.hex()}"
        self._attach_one(handle, line)

    def detach_i2c(self, bus: int, address: int) -> None:
        """Removes the I2C device at `address` (0x08..0x77) of bus `bus` (0 or 1)."""
        handle = self._live()
        bus = _integer("bus", bus, 0, 1)
        address = _integer("address", address, 0x08, 0x77, 2)
        self._check(self._api.vadapter_detach_i2c(handle, bus, address),
                    {_ERROR_NOT_FOUND: f"no I2C device at 0x{address:02X} on bus {bus}"})

    def detach_i3c(self, pid: bytes | Iterable[int] | str) -> None:
        handle = self._live()
        pid = _pid(pid)
        self._check(self._api.vadapter_detach_i3c(handle, pid),
                    {_ERROR_NOT_FOUND: f"no I3C target with PID {_hex_pid(pid)} on the bus"})

    # -- events -----------------------------------------------------------
    def ibi(self, pid: bytes | Iterable[int] | str, payload: bytes = b"") -> None:
        """The I3C target with `pid` raises an in-band interrupt. It must have
        an IBI-capable BCR, a dynamic address and IBIs enabled (the error
        says which is missing); the payload is cut to what its BCR and max
        IBI length allow."""
        handle = self._live()
        pid = _pid(pid)
        payload = _bytes("payload", payload)
        target = f"the I3C target {_hex_pid(pid)}"
        self._check(self._api.vadapter_ibi(handle, pid, payload, len(payload)), {
            _ERROR_NOT_FOUND: f"no I3C target with PID {_hex_pid(pid)} on the bus",
            _ERROR_NOT_IBI_CAPABLE: f"{target} cannot raise IBIs: its BCR lacks bit 1 (IBI capable)",
            _ERROR_NO_DYNAMIC_ADDRESS: f"{target} has no dynamic address yet: assign addresses first "
                                       "(i3c_init_bus, or the ENTDAA, SETDASA or SETAASA CCC)",
            _ERROR_IBI_DISABLED: f"{target} has its IBIs disabled (DISEC); enable them with ENEC",
        })

    def hot_join(self, pid: bytes | Iterable[int] | str, bcr: int = 0, dcr: int = 0) -> None:
        """A new I3C target asks to join the bus."""
        handle = self._live()
        pid = _pid(pid)
        bcr = _integer("bcr", bcr, 0, 255, 2)
        dcr = _integer("dcr", dcr, 0, 255, 2)
        self._check(self._api.vadapter_hot_join(handle, pid, bcr, dcr),
                    {_ERROR_ALREADY_PRESENT: f"a target with PID {_hex_pid(pid)} is already on the bus"})

    def gpio_drive(self, pin: int, level: int) -> None:
        """Applies `level` (0 or 1) from outside to the wire of `pin` (0-5)
        and its partner; an armed interrupt fires on the matching edge. A pin
        configured as output overrides it."""
        handle = self._live()
        pin = _integer("pin", pin, 0, 5)
        level = _integer("level", level, 0, 1)
        self._check(self._api.vadapter_gpio_drive(handle, pin, level))

    def uart_receive(self, data: bytes) -> None:
        """Bytes arrive on the UART's RX line from outside (a board's console
        talking): the host gets them as received data, as it gets the
        loopback's echo. The host must have opened the UART (``uart_init``)."""
        handle = self._live()
        data = _bytes("data", data)
        for start in range(0, len(data), _UART_RECEIVE_CHUNK):
            piece = data[start:start + _UART_RECEIVE_CHUNK]
            self._check(self._api.vadapter_uart_receive(handle, piece, len(piece)), {
                _ERROR_PORT_NOT_OPEN: "the UART is not open: the host opens it with uart_init first",
            })

    def _target_range(self, interface: int, memory_address: int, length: int, what: str) -> tuple[int, int]:
        interface = _choice("interface", interface, {number: name for number, (name, _) in _TARGETS.items()})
        memory_address = _integer("memory_address", memory_address, 0, 0xFFFF, 4)
        if length > 0x10000 - memory_address:
            raise ValueError(f"memory_address 0x{memory_address:04X} + {length} bytes of {what} reach past "
                             "the 16-bit memory range (0x10000 bytes)")
        return interface, memory_address

    def _target_errors(self, handle: int, interface: int, memory_address: int, length: int) -> dict[int, str]:
        name, init = _TARGETS[interface]
        size = self._api.vadapter_target_memory_size(handle, interface)
        return {
            _ERROR_TARGET_NOT_RUNNING: f"the emulated {name} target is not running: the host starts it with "
                                       f"{init} first",
            _ERROR_OUT_OF_RANGE: f"memory_address 0x{memory_address:04X} + {length} bytes reach past the end of "
                                 f"the emulated {name} target's memory ({size} bytes)",
        }

    def target_write(self, interface: int, memory_address: int, data: bytes) -> None:
        """An external controller writes the emulated target of `interface`
        (2 I2C, 3 SPI, 6 I3C): the memory changes and a bus event is notified."""
        handle = self._live()
        data = _bytes("data", data)
        interface, memory_address = self._target_range(interface, memory_address, len(data), "data")
        result = self._api.vadapter_target_access(handle, interface, 1, memory_address, data, len(data), None)
        if result != _OK:
            self._check(result, self._target_errors(handle, interface, memory_address, len(data)))

    def target_read(self, interface: int, memory_address: int, length: int) -> bytes:
        """An external controller reads the emulated target of `interface`."""
        handle = self._live()
        length = _integer("length", length, 0, 0x10000)
        interface, memory_address = self._target_range(interface, memory_address, length, "reading")
        buffer = (ctypes.c_uint8 * max(length, 1))()
        result = self._api.vadapter_target_access(handle, interface, 0, memory_address, None, length, buffer)
        if result != _OK:
            self._check(result, self._target_errors(handle, interface, memory_address, length))
        return bytes(buffer[:length])

    # -- faults -----------------------------------------------------------
    def set_fault(self, kind: int, command: int = 0, value: int = 0, count: int = 1) -> None:
        """Arms a fault for the next `count` commands (negative: until
        cleared) with command identifier `command` (0: any). `value` is the
        delay in ms (LATE), the status code (STATUS, 16 bits) or the length
        (SHORT)."""
        handle = self._live()
        kind = _choice("kind", kind, _FAULT_NAMES)
        command = _integer("command", command, 0, 0xFFFF, 4)
        value = _integer("value", value, 0, 0xFFFF if kind == STATUS else 0xFFFFFFFF)
        count = _integer("count", count, -(1 << 31), (1 << 31) - 1)
        if count == 0:
            raise ValueError("count must be a number of commands, or negative for until cleared; got 0")
        self._check(self._api.vadapter_set_fault(handle, kind, command, value, count))

    def clear_faults(self) -> None:
        self._api.vadapter_clear_faults(self._live())

    def unplug(self) -> None:
        """Unplugs the adapter for good: waiting calls fail with a disconnect."""
        self._check(self._api.vadapter_unplug(self._live()))

    def close(self) -> None:
        """Unplugs and frees an adapter made by :func:`plug`; an adapter of
        :func:`adapter` stays plugged in. Either object is unusable after."""
        if self._owned and self._handle:
            self._api.vadapter_destroy(self._handle)
        self._handle = None

    def __enter__(self) -> "VirtualAdapter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _scene_key(line: str, key: str) -> str:
    """The scene-file (and argument) name of a line-form key of `line`."""
    if key == "data":
        return "memory" if line.startswith("i3c ") else "contents"
    return _SCENE_KEYS.get(key, key)


def adapter() -> Any:
    """The adapter of the current run (``python3 -m rirevovozo.virtual
    run``), else the plugged-in one (``rirevovozo virtual plug``) named by
    ``RIREVOVOZO_DEVICE`` or the only one: a :class:`VirtualAdapter`, or a
    :class:`~rirevovozo.virtual.background.RemoteVirtualAdapter` with the
    same calls, carried out by the adapter's background process."""
    try:
        handle = _load().vadapter_from_environment()
    except (RuntimeError, OSError):
        handle = None
    if handle:
        return VirtualAdapter(handle, owned=False)
    wanted = os.environ.get("RIREVOVOZO_DEVICE") or None
    found = background.find(wanted)
    if found is not None:
        return background.RemoteVirtualAdapter(found)
    if wanted is None and len(background.plugged()) > 1:
        raise RuntimeError("several virtual adapters are plugged in: name one with RIREVOVOZO_DEVICE")
    raise RuntimeError("no virtual adapter in this run (start it with python3 -m rirevovozo.virtual run, "
                       "or plug one in with rirevovozo virtual plug)")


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
