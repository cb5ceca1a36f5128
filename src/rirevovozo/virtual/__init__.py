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

Every device model of the simulator (24xx EEPROM, LM75, NOR flash, I3C
target, ...) comes from one table: :func:`models` lists them with their
parameters, scene files name them (``[[i2c.eeprom]]``), and
:meth:`VirtualAdapter.attach_part` (with a helper per model,
``attach_eeprom`` ...) adds them to a running adapter.

``import rirevovozo`` never loads any of this; only this package does.
"""

from __future__ import annotations

import ctypes
import dataclasses
import inspect
import itertools
import math
import numbers
import operator
import os
import re
import types
from pathlib import Path
from typing import Any, Callable, Iterable, Optional

from . import background
from .scene import (
    SCENE_LIBRARY,
    Origin,
    Param,
    PartModel,
    Scene,
    SceneError,
    default_scene,
    i3c_static_address_problem,
    library_directory,
    line_value,
    load_scene,
    model_table,
    models,
    parse_scene,
)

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
    "models",
    "PartModel",
    "Param",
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


def scene_library_path() -> Path:
    """The library with the model table and the scene check, beside the
    other two (it needs no virtual USB layer)."""
    return library_directory() / SCENE_LIBRARY


class _Stats(ctypes.Structure):
    _fields_ = [
        ("frames_received", ctypes.c_uint64),
        ("frames_answered", ctypes.c_uint64),
        ("faults_applied", ctypes.c_uint64),
        ("bus_time_ns", ctypes.c_uint64),
        ("modelled_ns", ctypes.c_uint64),
        ("usb_frame_ns", ctypes.c_uint64),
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
    "vadapter_detach_spi": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint8]),
    "vadapter_part_state": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, _u8p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t),
         ctypes.c_char_p, ctypes.c_size_t],
    ),
    "vadapter_set_part": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]),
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
_ERROR_NO_SUCH_STATE = -11
_ERROR_PORT_NOT_OPEN = -12
# The most bytes the adapter library takes in one UART receive.
_UART_RECEIVE_CHUNK = 1024

_FAULT_NAMES = {NO_ANSWER: "NO_ANSWER", LATE: "LATE", STATUS: "STATUS", SHORT: "SHORT", MALFORMED: "MALFORMED",
                UNPLUG: "UNPLUG"}
# Emulated targets by interface number: name, and the host call that starts it.
_TARGETS = {2: ("I2C", "i2c_target_init"), 3: ("SPI", "spi_target_init"), 6: ("I3C", "i3c_target_init")}
# An error of the adapter library about a scene line: "line N: key 'k': what".
_LINE_ERROR = re.compile(r"^line (\d+): key '([^']*)': (.*)$", re.S)
# An error about one key of a control call: "key 'k': what".
_KEY_ERROR = re.compile(r"^key '([^']*)': (.*)$", re.S)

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

    # -- parts ------------------------------------------------------------
    def attach(self, toml_text: str) -> None:
        """Adds the parts of a TOML scene fragment (``[[i2c.eeprom]]`` ...)
        and the UART loopback setting (``[uart]``). A part where one
        already is is refused (detach that one first); a refused call adds
        nothing. Errors are :class:`SceneError` naming the line and key."""
        handle = self._live()
        scene = parse_scene(toml_text, "<attach>")
        lines: list[str] = []
        origins: list[Origin] = []
        for key in ("model", "identity", "bulk", "time_scale", "usb_timing"):
            if key in scene.given:
                raise SceneError(f"{scene.source}:{scene.given[key]}: key '{key}': cannot change on a running "
                                 "adapter (only parts and [uart] can be attached)")
        for line, origin in zip(scene.lines, scene.origins):
            if origin is not None:  # else a default, not something the fragment asked for
                lines.append(line)
                origins.append(origin)

        def where(line: int, key: str) -> str:
            origin = origins[line - 1]
            return f"{scene.source}:{origin.line(key)}: key '{origin.label(key)}'"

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
        self._check(result, {_ERROR_ARGUMENT: text or "the adapter refused the parts"})

    def attach_part(self, kind: str, *args: Any, **params: Any) -> None:
        """Adds one part of the model `kind` ("i2c.eeprom", "spi.flash", ...;
        see :func:`models`): first the keys that place it on its bus (I2C
        bus and address; SPI chip select; I3C PID, then BCR, DCR, static
        address, MWL, MRL and maximum IBI payload), then the model's
        parameters, by position or name. Left out: the model's defaults,
        which are the typical values of its datasheet. Every value is
        checked before it reaches the adapter; errors name the argument."""
        handle = self._live()
        model = _model(kind)
        places = model_table().places[model.bus]
        values = _bind(model, places, args, params)
        self._attach_one(handle, " ".join([model.name, *(f"{p.name}={line_value(p, values[p.name])}"
                                                           for p in (*places, *model.params) if p.name in values)]))

    def _attach_one(self, handle: int, line: str) -> None:
        """Adds the part of one line; errors name the argument."""
        self._attach_lines(handle, [line], lambda _, key: key)

    def __getattr__(self, name: str) -> Callable[..., None]:
        # attach_<kind> and attach_<bus>_<kind>: one helper per model of the table.
        kind = _helper_model(name)
        if kind is None:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        return types.MethodType(_attach_helper(kind), self)

    def __dir__(self) -> Iterable[str]:
        try:
            helpers = _helper_names()
        except RuntimeError:  # no scene library: no models
            helpers = {}
        return sorted({*super().__dir__(), *helpers})

    def part_state(self, bus: str, *place: Any, name: str = "memory") -> bytes:
        """The named state of the part at a place, as its model's table lists
        it (``models()``): ``part_state("i2c", 0, 0x50)`` is the EEPROM's
        memory, ``part_state("spi", 0, name="status")`` the flash's status
        registers, ``part_state("i3c", pid)`` a target's memory."""
        handle = self._live()
        line = _place_line(bus, place)
        length = ctypes.c_size_t(0)
        error = ctypes.create_string_buffer(256)
        messages = {_ERROR_NOT_FOUND: f"no part at {_place_text(bus, place)}"}
        self._check(self._api.vadapter_part_state(handle, line.encode(), name.encode(), None, 0, ctypes.byref(length),
                                                  error, len(error)),
                    {**messages, _ERROR_NO_SUCH_STATE: error.value.decode(), _ERROR_ARGUMENT: error.value.decode()})
        buffer = (ctypes.c_uint8 * max(length.value, 1))()
        self._check(self._api.vadapter_part_state(handle, line.encode(), name.encode(), buffer, length.value,
                                                  ctypes.byref(length), error, len(error)), messages)
        return bytes(buffer[:length.value])

    def set_part(self, bus: str, *place: Any, **values: Any) -> None:
        """Changes the live parameters of the part at a place (those its
        model's table marks live), as the world outside changes them:
        ``set_part("i2c", 0, 0x48, temperature=30.5)``."""
        handle = self._live()
        if not values:
            raise ValueError("name at least one parameter to change, e.g. temperature=30.5")
        words = [_place_line(bus, place)]
        for key, value in values.items():
            if isinstance(value, (bytes, bytearray, memoryview)):
                words.append(f"{key}={bytes(value).hex()}")
            elif isinstance(value, bool):
                words.append(f"{key}={int(value)}")
            elif isinstance(value, numbers.Integral):
                words.append(f"{key}={int(value)}")
            elif isinstance(value, numbers.Real) and math.isfinite(float(value)):
                words.append(f"{key}={float(value)!r}")
            elif isinstance(value, str) and value and not re.search(r"\s|=", value):
                words.append(f"{key}={value}")
            else:
                raise TypeError(f"{key} must be a number, bytes or a word, got {value!r}")
        error = ctypes.create_string_buffer(256)
        result = self._api.vadapter_set_part(handle, " ".join(words).encode(), error, len(error))
        text = error.value.decode()
        match = _KEY_ERROR.match(text)
        shown = f"{match.group(1)}: {match.group(2)}" if match else text
        self._check(result, {_ERROR_NOT_FOUND: f"no part at {_place_text(bus, place)}",
                             _ERROR_NO_SUCH_STATE: shown, _ERROR_ARGUMENT: shown})

    def detach_i2c(self, bus: int, address: int) -> None:
        """Removes the I2C device at `address` (0x08..0x77) of bus `bus` (0 or 1)."""
        handle = self._live()
        bus = _integer("bus", bus, 0, 1)
        address = _integer("address", address, 0x08, 0x77, 2)
        self._check(self._api.vadapter_detach_i2c(handle, bus, address),
                    {_ERROR_NOT_FOUND: f"no I2C device at 0x{address:02X} on bus {bus}"})

    def detach_spi(self, chip_select: int) -> None:
        """Removes the part on SPI chip select `chip_select` (0-3)."""
        handle = self._live()
        chip_select = _integer("chip_select", chip_select, 0, 3)
        self._check(self._api.vadapter_detach_spi(handle, chip_select),
                    {_ERROR_NOT_FOUND: f"no part on chip select {chip_select}"})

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


# ---- the model table's helpers


def _model(kind: str) -> PartModel:
    table = model_table().models
    if kind not in table:
        raise ValueError(f"no device model {kind!r} (there are {', '.join(sorted(table))})")
    return table[kind]


def _helper_names() -> dict[str, str]:
    """attach_<kind> (when no other bus has that kind) and attach_<bus>_<kind>,
    for every model."""
    names: dict[str, str] = {}
    everything = models()
    for model in everything:
        names[f"attach_{model.bus}_{model.kind}"] = model.name
        if sum(other.kind == model.kind for other in everything) == 1:
            names[f"attach_{model.kind}"] = model.name
    return names


def _helper_model(name: str) -> Optional[str]:
    if not name.startswith("attach_"):
        return None
    try:
        return _helper_names().get(name)
    except RuntimeError:  # no scene library: no models
        return None


def _attach_helper(kind: str) -> Callable[..., None]:
    """VirtualAdapter.attach_part for one model, with the model's parameters
    as its signature and documentation."""
    model = _model(kind)
    places = model_table().places[model.bus]

    def helper(adapter: VirtualAdapter, *args: Any, **params: Any) -> None:
        adapter.attach_part(kind, *args, **params)

    parameters = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    for param in (*places, *model.params):
        default = inspect.Parameter.empty if param.required else None
        parameters.append(inspect.Parameter(param.name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default))
    helper.__signature__ = inspect.Signature(parameters)  # type: ignore[attr-defined]
    helper.__name__ = f"attach_{model.kind}"
    lines = [f"Adds a {model.title}: {model.summary}.", ""]
    for param in (*places, *model.params):
        shown = "" if param.default is None else f" (default {param.default})"
        unit = f" {param.unit}" if param.unit else ""
        if param.type in ("integer", "real"):
            bounds = f" {param.range_text()}{unit}"
        elif param.type == "bytes":
            bounds = f" {int(param.low)}..{int(param.high)} bytes" if param.low != param.high else f" {int(param.low)} bytes"
        else:
            bounds = ""
        lines.append(f"{param.name}:{bounds}{shown}; {param.doc}")
    helper.__doc__ = "\n".join(lines)
    return helper


def _argument(param: Param, value: Any) -> Any:
    """`value` checked as the argument `param.name`; errors name it."""
    if param.type == "integer":
        return _integer(param.name, value, int(param.low), int(param.high), 2 if param.hex else 0)
    if param.type == "real":
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"{param.name} must be a number, got {value!r}")
        unit = f" {param.unit}" if param.unit else ""
        if not param.low <= float(value) <= param.high:  # also refuses NaN
            raise ValueError(f"{param.name} must be {param.range_text()}{unit}, got {value}")
        return float(value)
    if param.type == "bool":
        if not isinstance(value, (bool, int)) or value not in (0, 1):
            raise TypeError(f"{param.name} must be true or false, got {value!r}")
        return bool(value)
    if param.type == "choice":
        if value not in param.choices:
            raise ValueError(f"{param.name} must be one of {', '.join(param.choices)}, got {value!r}")
        return value
    data = _pid(value, param.name) if param.name == "pid" else _bytes(param.name, value, limit=int(param.high))
    if param.low == param.high and len(data) != param.low:
        raise ValueError(f"{param.name} must have {int(param.low)} bytes, got {len(data)}")
    return data


def _bind(model: PartModel, places: tuple[Param, ...], args: tuple[Any, ...], params: dict[str, Any]) -> dict[str, Any]:
    """The arguments of attach_part for `model`, by name, checked; those
    left out (or None) are not in the result."""
    order = (*places, *model.params)
    if len(args) > len(order):
        raise TypeError(f"{model.name} takes at most {len(order)} arguments ({', '.join(p.name for p in order)}), "
                        f"got {len(args)}")
    given: dict[str, Any] = {}
    for param, value in zip(order, args):
        given[param.name] = value
    for name, value in params.items():
        if name in given:
            raise TypeError(f"{name} given twice")
        if not any(p.name == name for p in order):
            raise TypeError(f"a {model.title} has no parameter {name!r} (it has {', '.join(p.name for p in order)})")
        given[name] = value
    values: dict[str, Any] = {}
    for param in order:
        value = given.get(param.name)
        if value is None:
            if param.required:
                raise TypeError(f"{model.name} needs {param.name}")
            continue
        values[param.name] = _argument(param, value)
    static = values.get("static_address")
    if model.bus == "i3c" and static is not None:
        problem = i3c_static_address_problem(static)
        if problem:
            raise ValueError(f"static_address: {problem}")
    return values


def _place_line(bus: str, place: tuple[Any, ...]) -> str:
    """The keys that place a part on `bus`, from positional values."""
    if bus not in model_table().places:
        raise ValueError(f"bus must be one of {', '.join(model_table().places)}, got {bus!r}")
    keys = [p for p in model_table().places[bus] if p.required]
    if len(place) != len(keys):
        raise TypeError(f"a part on {bus} is found by {', '.join(p.name for p in keys)}; got {len(place)} value(s)")
    return " ".join([bus, *(f"{p.name}={line_value(p, _argument(p, v))}" for p, v in zip(keys, place))])


def _place_text(bus: str, place: tuple[Any, ...]) -> str:
    if bus == "i2c" and len(place) == 2:
        return f"0x{place[1]:02X} on I2C bus {place[0]}"
    if bus == "spi" and len(place) == 1:
        return f"SPI chip select {place[0]}"
    return f"I3C target {_hex_pid(_pid(place[0]))}" if place else bus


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
         path: Optional[str] = None, *, time_scale: Optional[float] = None,
         usb_timing: Optional[str] = None) -> VirtualAdapter:
    """Plugs in a further adapter (tests): a Scene, a TOML file path, or the
    default scene, under `path` (default: a new unique one). `time_scale`
    and `usb_timing` replace the scene's (tests that are not about timing
    plug with ``time_scale=0``: no part is ever busy). Close it (or use
    ``with``) to unplug it."""
    if path is None:
        path = f"virtual-adapter-{os.getpid()}-{next(_paths)}"
    if scene is None:
        scene = default_scene(model)
    elif not isinstance(scene, Scene):
        scene = load_scene(scene, model)
    if time_scale is not None or usb_timing is not None:
        # A copy: the caller's scene stays as it was.
        scene = dataclasses.replace(scene, lines=list(scene.lines), origins=list(scene.origins))
        scene.set_timing(time_scale, usb_timing)
    error = ctypes.create_string_buffer(512)
    handle = _load().vadapter_create(scene.text().encode(), path.encode(), error, len(error))
    if not handle:
        raise SceneError(error.value.decode())
    return VirtualAdapter(handle, owned=True)
