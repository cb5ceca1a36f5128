"""A friendlier face over :class:`DeviceFacade`: ``rirevovozo.open()``.

::

    import rirevovozo
    from rirevovozo import I2cBus, i2c

    with rirevovozo.open() as dev:                 # RIREVOVOZO_DEVICE, else the first adapter
        dev.i2c_controller_init(I2cBus.A, 400_000, rirevovozo.I2cPullUp.KOHM_4_7)
        temp = dev.read_register(I2cBus.A, 0x48, 0x00, 2)
        dev.write_register(I2cBus.B, 0x50, 0x10, b"\\x01\\x02")
        data, = dev.transfer(I2cBus.A, [i2c.write(0x50, b"\\x00\\x10"), i2c.read(0x50, 8)])

The wrapper forwards every method of the raw class, accepting enumeration
members wherever the raw class takes their integer values. Closing works at
any time, also after the adapter was unplugged.
"""

from __future__ import annotations

import os
import sys
import time
from enum import Enum

TYPE_CHECKING = False
if TYPE_CHECKING:
    import logging
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any, Optional, Union

    BusLike = Union[int, Enum]
    #: A setting given as its integer value or as the enumeration member.
    Setting = Union[int, Enum]
    Callback = Callable[[Notification], None]
    #: What a frame observer is given: (from_adapter, command, status, bytes).
    #: For a frame, `command` and `status` are its names ("" where none is
    #: known); for a bulk payload both are None.
    FrameRecord = tuple[bool, Optional[str], Optional[str], bytes]
    FrameObserver = Callable[[FrameRecord], None]

from ._device_methods import DeviceMethods, _has_members, _plain
from ._cpp._rirevovozo_cpp import (
    DeviceFacade,
    HidDeviceInfo,
    Notification,
    StatusCode,
    UartRxNotification,
    _darvek_device_list,
    _trace_frames,
    enumerate_devices,
)
from .errors import I2cError

__all__ = [
    "Device",
    "I2cMessage",
    "AdapterNotFoundError",
    "NoAdapterError",
    "AdapterRecord",
    "TrafficEvent",
    "DEVICE_VARIABLE",
    "UDEV_HINT",
    "VENDOR_ID",
    "PRODUCT_IDS",
    "list_adapters",
    "open",
    "read",
    "write",
]

#: USB ids of the adapter models (64-byte and 1024-byte HID reports), as the native driver's table has them.
VENDOR_ID = _darvek_device_list[0][0]
PRODUCT_IDS = tuple(product_id for _, product_id, _ in _darvek_device_list)
#: Environment variable naming the adapter (serial number or path) to use.
DEVICE_VARIABLE = "RIREVOVOZO_DEVICE"
#: What to do when the adapter is there but may not be opened.
UDEV_HINT = (
    "install the udev rule with 'sudo rirevovozo udev install', "
    "then unplug and replug the adapter (or log in again)"
)

if TYPE_CHECKING:
    #: Every frame sent to and received from the adapter, at DEBUG. While the
    #: level is above DEBUG the frames never reach Python.
    trace_log: logging.Logger

#: Whether devices opened from now on follow the trace logger's level. The
#: command-line tool turns this off for the process it owns, which sets no
#: logging level, so that the command does not import logging (some
#: milliseconds of every command); a process that imported logging before
#: the device was opened (a sitecustomize, say) is followed all the same.
follows_trace_level = True


_loggers: dict[str, logging.Logger] = {}


def _logger(name: str) -> logging.Logger:
    """The logger `name`; logging is imported where a logger is first
    needed, not with this module."""
    logger = _loggers.get(name)
    if logger is None:
        import logging

        logger = _loggers[name] = logging.getLogger(name)
    return logger


def _trace_wanted() -> bool:
    """Whether the trace logger takes DEBUG records. Without logging loaded
    no level can have been set, so the answer is no."""
    if "logging" not in sys.modules:
        return False
    import logging

    return _logger("rirevovozo.trace").isEnabledFor(logging.DEBUG)


if not TYPE_CHECKING:

    def __getattr__(name: str) -> Any:
        if name == "trace_log":
            return _logger("rirevovozo.trace")
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class AdapterNotFoundError(ConnectionError):
    """No adapter (or none matching the requested serial number or path) could be opened."""


class NoAdapterError(AdapterNotFoundError):
    """No adapter is on the USB bus at all (none that this process can see)."""


#: What to do without hardware, for programs (the command-line tool names its own way).
WITHOUT_HARDWARE = (
    "without hardware, run the program on the virtual adapter "
    "(python3 -m rirevovozo.virtual run -- PROGRAM) or open one with rirevovozo.open(virtual=True)"
)


def no_adapter_message(without_hardware: str = WITHOUT_HARDWARE) -> str:
    """The message for an empty USB bus: what to plug in or install, and
    `without_hardware`, the way to go on without an adapter."""
    return (
        "no adapter found: plug one in; if it is plugged in, let this user open it "
        "with 'sudo rirevovozo udev install' and replug it; " + without_hardware
    )


# --------------------------------------------------------------------------- discovery


def _usb_node(hid_path: str) -> Optional[str]:
    """The USB device node behind a hidapi-libusb path ("0001:0004:00").
    (A string, not a pathlib.Path: every command that opens an adapter asks,
    and importing pathlib would cost it some milliseconds.)"""
    import re

    match = re.fullmatch(r"([0-9a-fA-F]{4}):([0-9a-fA-F]{4}):([0-9a-fA-F]{2})", hid_path)
    if match is None:
        return None
    return f"/dev/bus/usb/{int(match.group(1), 16):03d}/{int(match.group(2), 16):03d}"


def permission_problem(hid_path: str) -> Optional[str]:
    """Why this process may not open the adapter at `hid_path`, or None when
    nothing is known against it."""
    node = _usb_node(hid_path)
    if node is None or not os.path.exists(node):
        return None
    if os.access(node, os.R_OK | os.W_OK):
        return None
    return f"no permission to open {node}"


class _Value:
    """An immutable value made of the fields in __slots__: compared, hashed
    and shown by them. (Lighter to import than dataclasses, which the
    command-line tool would pay for on every start.)"""

    __slots__: tuple[str, ...] = ()

    def _fields(self) -> tuple[Any, ...]:
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"cannot assign to field {name!r} of {type(self).__name__}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"cannot delete field {name!r} of {type(self).__name__}")

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._fields() == other._fields()

    def __hash__(self) -> int:
        return hash(self._fields())

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"{type(self).__name__}({shown})"


def _assign(value: _Value, **fields: object) -> None:
    for name, field in fields.items():
        object.__setattr__(value, name, field)


class AdapterRecord(_Value):
    """One adapter found on the USB bus. `problem` says why it cannot be
    opened (None: nothing known against it)."""

    __slots__ = ("path", "serial_number", "product_name", "manufacturer", "product_id", "problem")
    path: str
    serial_number: str
    product_name: str
    manufacturer: str
    product_id: int
    problem: Optional[str]

    def __init__(self, path: str, serial_number: str, product_name: str, manufacturer: str, product_id: int,
                 problem: Optional[str]) -> None:
        _assign(self, path=path, serial_number=serial_number, product_name=product_name, manufacturer=manufacturer,
                product_id=product_id, problem=problem)

    @property
    def model(self) -> str:
        return {0x0001: "HALBERD", 0x0002: "TREVET"}.get(self.product_id, "UNKNOWN")


def list_adapters() -> list[AdapterRecord]:
    """The adapters present, one record per adapter (its command interface)."""
    records: list[AdapterRecord] = []
    seen: set[str] = set()
    for info in enumerate_devices(VENDOR_ID, 0):
        if info.product_id not in PRODUCT_IDS or info.path in seen:
            continue
        seen.add(info.path)
        records.append(_record(info))
    return records


def _record(info: HidDeviceInfo) -> AdapterRecord:
    return AdapterRecord(
        path=info.path,
        serial_number=info.serial_number,
        product_name=info.product_name,
        manufacturer=info.manufacturer,
        product_id=info.product_id,
        problem=permission_problem(info.path),
    )


# --------------------------------------------------------------------------- I2C messages


class I2cMessage(_Value):
    """One message of an I2C transfer: a write of `data` or a read of `length` bytes."""

    __slots__ = ("address", "data", "length", "is_read")
    address: int
    data: bytes
    length: int
    is_read: bool

    def __init__(self, address: int, data: bytes = b"", length: int = 0, is_read: bool = False) -> None:
        if not 0 <= address <= 0x7F:
            raise ValueError(f"I2C address 0x{address:X} is above 0x7F")
        if is_read and not 0 <= length <= 0xFFFF:
            raise ValueError(f"read length {length} is out of range")
        _assign(self, address=address, data=data, length=length, is_read=is_read)


def write(address: int, data: Union[bytes, bytearray, Sequence[int]]) -> I2cMessage:
    """An I2C write message for :meth:`Device.transfer`."""
    return I2cMessage(address, bytes(data))


def read(address: int, length: int) -> I2cMessage:
    """An I2C read message of `length` bytes for :meth:`Device.transfer`."""
    return I2cMessage(address, length=length, is_read=True)


# The adapter writes up to four subaddress bytes and reads after a repeated START.
_MAX_SUBADDRESS = 4


# --------------------------------------------------------------------------- traffic


class TrafficEvent(_Value):
    """One message seen on a bus, for trace writers.

    `kind` is "i2c", "spi" or "uart"; `port` the I2C bus, SPI chip select or 0;
    `direction` "write"/"read" (I2C), "tx"/"rx" (UART), or for SPI
    "transfer" (`data` MOSI, `reply` the MISO bytes clocked in meanwhile),
    "write" (`data` MOSI; MISO not read) or "read" (`data` clocked out, then
    `reply` clocked in); `stop` tells whether a STOP follows (I2C; otherwise
    the next message starts with a repeated START) and `ok` whether the
    adapter reported success."""

    __slots__ = ("time", "kind", "port", "direction", "data", "address", "reply", "stop", "ok")
    time: float
    kind: str
    port: int
    direction: str
    data: bytes
    address: int
    reply: bytes
    stop: bool
    ok: bool

    def __init__(self, time: float, kind: str, port: int, direction: str, data: bytes, address: int = 0,
                 reply: bytes = b"", stop: bool = True, ok: bool = True) -> None:
        _assign(self, time=time, kind=kind, port=port, direction=direction, data=data, address=address, reply=reply,
                stop=stop, ok=ok)


# Where the chip select sits among the SPI settings.
_SPI_CHIP_SELECT = 3
# The most bytes one SPI transfer over the command channel clocks.
_SPI_MAX_TRANSFER = 1024

# 25-series NOR flash: instructions, status bits and geometry of the helpers.
_FLASH_READ_STATUS = b"\x05"
_FLASH_WRITE_ENABLE = b"\x06"
_FLASH_WIP = 0x01
_FLASH_WEL = 0x02
_FLASH_SECTOR = 4096
_FLASH_PAGE = 256
_FLASH_REACH = 1 << 24


def _spi_settings(*settings: Setting) -> tuple[Any, ...]:
    return tuple(_plain(value) for value in settings)


def _chip_select(value: Any) -> int:
    """The chip select `value` names (0-3 or a SpiChipSelect member)."""
    number = _plain(value)
    if isinstance(number, bool) or not isinstance(number, int) or not 0 <= number <= 3:
        raise ValueError(f"chip select {value!r} is out of range (0-3)")
    return number



def _log_frame(record: tuple[bool, str, str, bytes]) -> None:
    """Writes one frame to the trace log, as the native layer saw it cross
    the link: ``>`` sent, ``<`` an answer, ``!`` a notification (id 0).

    A module function, not a method: the facade holds it, and it must not
    hold the wrapper in return."""
    from_adapter, command, status, frame = record
    trace_log = _logger("rirevovozo.trace")
    tid = int.from_bytes(frame[:2], "little")
    if not command:
        command = f"0x{int.from_bytes(frame[2:4], 'little'):04X}" if len(frame) >= 4 else "?"
    if not from_adapter:
        trace_log.debug("%.6f > tid %d %s %s", time.monotonic(), tid, command, frame.hex(" "))
    elif tid == 0:
        trace_log.debug("%.6f ! tid 0 %s %s", time.monotonic(), command, frame.hex(" "))
    else:
        if not status:
            status = f"0x{int.from_bytes(frame[4:6], 'little'):04X}" if len(frame) >= 6 else "?"
        trace_log.debug("%.6f < tid %d %s %s %s", time.monotonic(), tid, command, status, frame.hex(" "))


class _FrameFanout:
    """What the facade calls with each frame: the trace log while it takes
    DEBUG records, then every frame observer added to the wrapper. It holds
    no reference to the wrapper, since the facade holds it."""

    def __init__(self) -> None:
        self.log = False
        self.observers: tuple[tuple[FrameObserver, bool], ...] = ()

    @property
    def wanted(self) -> bool:
        return self.log or bool(self.observers)

    @property
    def payloads(self) -> bool:
        return any(payloads for _, payloads in self.observers)

    def __call__(self, record: FrameRecord) -> None:
        if self.log and record[1] is not None:
            _log_frame(record)  # type: ignore[arg-type]
        for observer, payloads in self.observers:
            if record[1] is None and not payloads:
                continue
            try:
                observer(record)
            except Exception:  # one broken observer must not starve the others
                _logger("rirevovozo.backend").exception("frame observer %r failed", observer)


class _NoLevelCache:
    """Stands in for a logger without a level cache: never knows the level."""

    def __contains__(self, key: object) -> bool:
        return False

    def __setitem__(self, key: object, value: bool) -> None:
        pass


_NO_LEVEL_CACHE = _NoLevelCache()


class Device(DeviceMethods):
    """A connected adapter. Forwards every :class:`DeviceFacade` method and
    adds register helpers; close it (or use ``with``) when done."""

    def __init__(self, raw: DeviceFacade, path: str, virtual_adapter: Any = None) -> None:
        self.raw = raw
        #: The HID path the device was opened by.
        self.path = path
        self._virtual = virtual_adapter
        self._closed = False
        self._observers: list[Callable[[TrafficEvent], None]] = []
        self._callback: Optional[Callback] = None
        # Neither True nor False yet: the first look at the level below
        # installs the frame hooks whatever it finds.
        self._tracing: Optional[bool] = None
        self._frames = _FrameFanout()
        # The trace logger's level cache and this device's key in it (see
        # _follow_trace_level); a logger without one (another Python) is
        # looked at on every call.
        self._trace_key = object()
        self._trace_cache: Any
        if follows_trace_level or "logging" in sys.modules:
            self._trace_cache = getattr(_logger("rirevovozo.trace"), "_cache", None)
            if not isinstance(self._trace_cache, dict):
                self._trace_cache = _NO_LEVEL_CACHE
        else:
            # Nothing in this process can set the level: the key stays in a
            # cache of the device's own, and the level is looked at once.
            self._trace_cache = {}
        # The SPI settings last given through this wrapper (bit order, mode,
        # data width, chip select, polarity, clock), for switching the chip
        # select of a transfer; None until some are given.
        self._spi: Optional[tuple[Any, ...]] = None
        self._follow_trace_level()

    # -- lifetime ------------------------------------------------------------
    def close(self) -> None:
        """Disconnects; safe to call twice and after the adapter was unplugged."""
        if self._closed:
            return
        self._closed = True
        try:
            self.raw.on_notification(None)
            self.raw.disconnect()
        finally:
            if self._virtual is not None:
                self._virtual.close()
                self._virtual = None

    @property
    def closed(self) -> bool:
        return self._closed

    def is_present(self) -> bool:
        """Whether the adapter is still on the USB bus. Looks at the host's
        list of USB devices; sends the adapter no command, so it is cheap
        enough to ask now and then while waiting for notifications."""
        if self._closed:
            return False
        found = [info for info in enumerate_devices(VENDOR_ID, 0) if info.product_id in PRODUCT_IDS]
        if not self.path:
            # Opened as "the first adapter": any adapter will do.
            return bool(found)
        return any(self.path in (info.path, info.serial_number) for info in found)

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<rirevovozo.Device {self.path!r} {state}>"

    # -- forwarding ----------------------------------------------------------
    # The raw methods this class does not define itself come from
    # DeviceMethods (_device_methods.py, generated from the extension's stub):
    # each is a method of the class, defined once.

    def _follow_trace_level(self) -> None:
        """Hands frames to the trace log while it takes DEBUG records, and
        keeps them native otherwise. Every call looks for this device's key
        in the trace logger's level cache (logging empties it whenever a
        level changes; one look costs less than asking for the level), so a
        change of level takes effect at the next call through this wrapper.
        The key goes in before the level is asked for: a change in between
        empties the cache again and is followed at the next call."""
        self._trace_cache[self._trace_key] = True
        tracing = _trace_wanted()
        if tracing is not self._tracing:
            self._frames.log = tracing
            self._tracing = tracing
            self._install_frames()

    def _install_frames(self) -> None:
        frames = self._frames
        _trace_frames(self.raw, frames if frames.wanted else None, frames.payloads)

    def _call(self, name: str, *args: Any) -> Any:
        """The raw method `name` with `args`, enumeration members as their integers."""
        if self._trace_key not in self._trace_cache:
            self._follow_trace_level()
        return getattr(self.raw, name)(*[_plain(a) for a in args])

    # -- frame observers -----------------------------------------------------
    def add_frame_observer(self, observer: FrameObserver, *, payloads: bool = False) -> None:
        """Calls `observer` with every frame this device sends (on the calling
        thread, before it goes out) and receives (on the link's reader
        thread), as a :data:`FrameRecord`; with `payloads`, also with every
        bulk payload sent and received whole. An observer that raises is
        logged on ``rirevovozo.backend``; the frame goes on."""
        self._frames.observers = (*self._frames.observers, (observer, payloads))
        self._install_frames()

    def remove_frame_observer(self, observer: FrameObserver) -> None:
        """Stops calling `observer` (added by :meth:`add_frame_observer`)."""
        # Compared with ==: a bound method is a new object at each lookup.
        self._frames.observers = tuple(entry for entry in self._frames.observers if entry[0] != observer)
        self._install_frames()

    # -- notifications -------------------------------------------------------
    def on_notification(self, callback: Optional[Callback]) -> None:
        """Like the raw method; received UART data also reaches the traffic
        observers."""
        self._callback = callback
        self._install_forwarder()
        self._follow_trace_level()

    def _install_forwarder(self) -> None:
        if self._callback is None and not self._observers:
            self.raw.on_notification(None)
            return
        self.raw.on_notification(self._forward)

    def _forward(self, note: Notification) -> None:
        if isinstance(note, UartRxNotification) and self._observers:
            self._emit(TrafficEvent(time.time(), "uart", 0, "rx", bytes(note.data)))
        callback = self._callback
        if callback is not None:
            callback(note)

    def add_observer(self, observer: Callable[[TrafficEvent], None]) -> None:
        """Calls `observer` with every I2C, SPI and UART message sent through
        this wrapper (the trace writers of :mod:`rirevovozo.trace` are observers)."""
        self._observers.append(observer)
        self._install_forwarder()

    def remove_observer(self, observer: Callable[[TrafficEvent], None]) -> None:
        """Stops calling `observer` (one given to :meth:`add_observer`; others
        are ignored)."""
        if observer in self._observers:
            # A new list: the reader thread may be going through the old one.
            self._observers = [o for o in self._observers if o != observer]
            if not self._closed:
                self._install_forwarder()

    def _emit(self, event: TrafficEvent) -> None:
        for observer in self._observers:
            observer(event)

    # -- I2C -----------------------------------------------------------------
    def i2c_write(self, bus: BusLike, address: int, subaddress: bytes, data: bytes, non_stop: bool = False) -> None:
        """Writes `subaddress` then `data` to `address` in one message."""
        if self._observers:
            self._i2c_write("i2c_write", bus, address, subaddress, data, non_stop)
            return
        if self._trace_key not in self._trace_cache:
            self._follow_trace_level()
        try:
            self.raw.i2c_write(bus, address, subaddress, data, non_stop)  # type: ignore[arg-type]
            return
        except TypeError:
            if not _has_members(bus):
                raise
        self.raw.i2c_write(_plain(bus), address, subaddress, data, non_stop)

    def i2c_write_bulk(self, bus: BusLike, address: int, subaddress: bytes, data: bytes,
                       non_stop: bool = False) -> None:
        """As :meth:`i2c_write`, with `data` (1 to 32768 bytes) sent over the bulk channel."""
        self._i2c_write("i2c_write_bulk", bus, address, subaddress, data, non_stop)

    def i2c_read(self, bus: BusLike, address: int, subaddress: bytes, length: int, non_stop: bool = False) -> bytes:
        """Reads `length` bytes; a non-empty `subaddress` is written first and
        the read follows after a repeated START."""
        if self._observers:
            return self._i2c_read("i2c_read", bus, address, subaddress, length, non_stop)
        if self._trace_key not in self._trace_cache:
            self._follow_trace_level()
        try:
            return self.raw.i2c_read(bus, address, subaddress, length, non_stop)  # type: ignore[arg-type]
        except TypeError:
            if not _has_members(bus):
                raise
        return self.raw.i2c_read(_plain(bus), address, subaddress, length, non_stop)

    def i2c_read_bulk(self, bus: BusLike, address: int, subaddress: bytes, length: int,
                      non_stop: bool = False) -> bytes:
        """As :meth:`i2c_read`, with the data (1 to 32768 bytes) returned over the bulk channel."""
        return self._i2c_read("i2c_read_bulk", bus, address, subaddress, length, non_stop)

    def _i2c_write(self, name: str, bus: BusLike, address: int, subaddress: bytes, data: bytes,
                   non_stop: bool) -> None:
        try:
            self._call(name, bus, address, subaddress, data, non_stop)
        except Exception:
            self._i2c_event(bus, address, "write", bytes(subaddress) + bytes(data), not non_stop, ok=False)
            raise
        self._i2c_event(bus, address, "write", bytes(subaddress) + bytes(data), not non_stop)

    def _i2c_read(self, name: str, bus: BusLike, address: int, subaddress: bytes, length: int,
                  non_stop: bool) -> bytes:
        try:
            data: bytes = self._call(name, bus, address, subaddress, length, non_stop)
        except Exception:
            if subaddress:
                self._i2c_event(bus, address, "write", bytes(subaddress), False, ok=False)
            else:
                self._i2c_event(bus, address, "read", b"", not non_stop, ok=False)
            raise
        if subaddress:
            self._i2c_event(bus, address, "write", bytes(subaddress), False)
        self._i2c_event(bus, address, "read", data, not non_stop)
        return data

    def read_register(self, bus: BusLike, address: int, register: int, length: int = 1, *,
                      register_bytes: int = 1) -> bytes:
        """Reads `length` bytes from `register` (sent most significant byte
        first in `register_bytes` bytes) with a repeated START."""
        return self.i2c_read(bus, address, register.to_bytes(register_bytes, "big"), length, False)

    def write_register(self, bus: BusLike, address: int, register: int,
                       data: Union[bytes, bytearray, Sequence[int], int], *, register_bytes: int = 1) -> None:
        """Writes `data` (bytes, or one byte value) to `register`."""
        payload = bytes([data]) if isinstance(data, int) else bytes(data)
        self.i2c_write(bus, address, register.to_bytes(register_bytes, "big"), payload, False)

    def transfer(self, bus: BusLike, messages: Iterable[I2cMessage]) -> list[bytes]:
        """Runs `messages` as one I2C transaction: repeated STARTs between
        them, one STOP at the end. Returns the data of the read messages."""
        plan = list(messages)
        results: list[bytes] = []
        index = 0
        while index < len(plan):
            message = plan[index]
            last = index == len(plan) - 1
            following = plan[index + 1] if not last else None
            if (not message.is_read and following is not None and following.is_read
                    and following.address == message.address and 0 < len(message.data) <= _MAX_SUBADDRESS):
                # A short write and a read of the same target: the adapter's
                # subaddress read, with its repeated START.
                results.append(self.i2c_read(bus, message.address, message.data, following.length,
                                             index + 1 != len(plan) - 1))
                index += 2
                continue
            if message.is_read:
                results.append(self.i2c_read(bus, message.address, b"", message.length, not last))
            else:
                self.i2c_write(bus, message.address, b"", message.data, not last)
            index += 1
        return results

    # -- 24xx EEPROMs ---------------------------------------------------------
    def eeprom_write(self, bus: BusLike, address: int, offset: int, data: Union[bytes, bytearray, Sequence[int]], *,
                     page_size: int, address_bytes: int, write_timeout: float = 0.1) -> None:
        """Writes `data` at `offset` of a 24xx serial EEPROM at `address`.

        The part takes one page per write: the data is split at the ends of
        its `page_size`-byte pages (a write that ran past one would wrap to
        the page's start). After each page the part runs its write cycle
        (tWR, typically 5 ms), during which it does not acknowledge its
        address: this method polls the address (a START, the address and a
        STOP) until it is acknowledged again, for up to `write_timeout`
        seconds per page. `address_bytes` is 1 (24C01 to 24C16) or 2 (24C32
        and up). Raises TimeoutError when a write cycle does not end in time,
        ValueError for a range the part cannot address, and the adapter's
        error (I2cError ...) for anything else."""
        payload = bytes(data)
        if address_bytes not in (1, 2):
            raise ValueError(f"address_bytes must be 1 or 2, got {address_bytes!r}")
        if page_size < 1:
            raise ValueError(f"page_size must be at least 1, got {page_size!r}")
        reach = 1 << (8 * address_bytes)
        if not 0 <= offset or offset + len(payload) > reach:
            raise ValueError(f"offset {offset} + {len(payload)} bytes reach past what {address_bytes} address "
                             f"byte(s) can address ({reach} bytes)")
        position = 0
        while position < len(payload):
            at = offset + position
            chunk = payload[position:position + page_size - at % page_size]
            self.i2c_write(bus, address, at.to_bytes(address_bytes, "big"), chunk, False)
            self.wait_for_ack(bus, address, write_timeout)
            position += len(chunk)

    def wait_for_ack(self, bus: BusLike, address: int, timeout: float = 0.1) -> None:
        """Polls `address` (START, address, STOP) until the part acknowledges
        it, as a 24xx EEPROM does once its write cycle ended; at least one
        poll, for up to `timeout` seconds. Raises TimeoutError when it never
        does, and the adapter's error for anything other than a NACK."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.i2c_write(bus, address, b"", b"", False)
                return
            except I2cError as error:
                if error.status_value != int(StatusCode.FW_I2C_NACK_ADDRESS.value):
                    raise
                if time.monotonic() >= deadline:
                    raise TimeoutError(f"the part at 0x{address:02X} on I2C bus {int(_plain(bus))} did not "
                                       f"acknowledge its address within {timeout * 1000:g} ms (a write cycle "
                                       "that does not end, or no part there)") from error

    # -- SPI NOR flash -------------------------------------------------------
    def flash_wait(self, timeout: float = 3.0, *, chip_select: Optional[Setting] = None) -> int:
        """Polls a 25-series flash's status register 1 (0x05) until WIP
        (bit 0) is clear, for up to `timeout` seconds; returns the status.
        Raises TimeoutError when it stays busy, and OSError when nothing
        answers (status 0xFF: no part, or SPI settings it does not take)."""
        deadline = time.monotonic() + timeout
        while True:
            status = self.spi_transfer(_FLASH_READ_STATUS, 2, chip_select=chip_select)[1]
            if status == 0xFF:
                raise OSError("the flash does not answer (status 0xFF): check the chip select, SPI mode 0 or 3, "
                              "MSB first and an active-low chip select")
            if not status & _FLASH_WIP:
                return status
            if time.monotonic() >= deadline:
                raise TimeoutError(f"the flash stayed busy (WIP set) for {timeout:g} s")

    def _flash_write_enable(self, chip_select: Optional[Setting]) -> None:
        self.spi_transfer(_FLASH_WRITE_ENABLE, 1, chip_select=chip_select)
        status = self.spi_transfer(_FLASH_READ_STATUS, 2, chip_select=chip_select)[1]
        if status == 0xFF or not status & _FLASH_WEL:
            raise OSError(f"the flash did not take the write enable (status 0x{status:02X})")

    def flash_read(self, address: int, length: int, *, chip_select: Optional[Setting] = None) -> bytes:
        """Reads `length` bytes from `address` of a 25-series flash (0x03,
        24-bit addresses), in pieces that fit one transfer."""
        out = bytearray()
        while len(out) < length:
            piece = min(length - len(out), _SPI_MAX_TRANSFER - 4)
            at = address + len(out)
            out += self.spi_transfer(bytes([0x03]) + at.to_bytes(3, "big"), 4 + piece, chip_select=chip_select)[4:]
        return bytes(out)

    def flash_erase(self, address: int, length: int, *, chip_select: Optional[Setting] = None,
                    timeout: float = 3.0) -> None:
        """Erases the 4 KiB sectors that hold [address, address + length) of a
        25-series flash: with 64 KiB (0xD8) and 32 KiB (0x52) block erases
        where whole blocks are covered, 4 KiB sector erases (0x20) for the
        rest. Each one is preceded by a write enable and followed by polling
        WIP (up to `timeout` seconds). Whole sectors are erased, so bytes
        around the range in its first and last sector are lost: use
        :meth:`flash_program` to keep them."""
        if address < 0 or length < 0 or address + length > _FLASH_REACH:
            raise ValueError(f"address {address} + {length} bytes is outside the 24-bit address range")
        start = address - address % _FLASH_SECTOR
        end = -(-(address + length) // _FLASH_SECTOR) * _FLASH_SECTOR
        while start < end:
            for size, instruction in ((0x10000, 0xD8), (0x8000, 0x52), (_FLASH_SECTOR, 0x20)):
                if start % size == 0 and start + size <= end:
                    break
            self._flash_write_enable(chip_select)
            self.spi_transfer(bytes([instruction]) + start.to_bytes(3, "big"), 4, chip_select=chip_select)
            self.flash_wait(timeout, chip_select=chip_select)
            start += size

    def flash_program(self, address: int, data: Union[bytes, bytearray, Sequence[int]], *,
                      chip_select: Optional[Setting] = None, timeout: float = 3.0, verify: bool = True) -> None:
        """Writes `data` at `address` of a 25-series SPI NOR flash, keeping
        every other byte as it was.

        Sector by sector (4 KiB): when the new bytes only clear bits of what
        is there, they are programmed as they are; otherwise the sector is
        read, erased (0x20) and programmed again with the new bytes in
        place. Programming goes page by page (0x02, 256-byte pages), each
        after a write enable (0x06) and followed by polling WIP (up to
        `timeout` seconds per operation). With `verify` the range is read
        back: a write-protected range (block-protect bits) shows up as an
        OSError naming the first address that differs."""
        payload = bytes(data)
        if address < 0 or address + len(payload) > _FLASH_REACH:
            raise ValueError(f"address {address} + {len(payload)} bytes is outside the 24-bit address range")
        position = 0
        while position < len(payload):
            at = address + position
            sector = at - at % _FLASH_SECTOR
            piece = payload[position:position + sector + _FLASH_SECTOR - at]
            old = self.flash_read(sector, _FLASH_SECTOR, chip_select=chip_select)
            inside = at - sector
            wanted = old[:inside] + piece + old[inside + len(piece):]
            if any(new & ~was for new, was in zip(wanted, old)):
                # Bits to set: only an erase does that.
                self.flash_erase(sector, _FLASH_SECTOR, chip_select=chip_select, timeout=timeout)
                old = b"\xff" * _FLASH_SECTOR
            for page in range(0, _FLASH_SECTOR, _FLASH_PAGE):
                target = wanted[page:page + _FLASH_PAGE]
                if target == old[page:page + _FLASH_PAGE]:
                    continue
                self._flash_write_enable(chip_select)
                command = bytes([0x02]) + (sector + page).to_bytes(3, "big") + target
                self.spi_transfer(command, len(command), chip_select=chip_select)
                self.flash_wait(timeout, chip_select=chip_select)
            position += len(piece)
        if verify:
            back = self.flash_read(address, len(payload), chip_select=chip_select)
            if back != payload:
                first = next(i for i, (a, b) in enumerate(zip(back, payload)) if a != b)
                status = self.spi_transfer(_FLASH_READ_STATUS, 2, chip_select=chip_select)[1]
                raise OSError(f"the flash reads back 0x{back[first]:02X} instead of 0x{payload[first]:02X} at "
                              f"0x{address + first:06X} (write-protected? status register 1 is 0x{status:02X})")

    def _i2c_event(self, bus: BusLike, address: int, direction: str, data: bytes, stop: bool, ok: bool = True) -> None:
        if self._observers:
            self._emit(TrafficEvent(time.time(), "i2c", int(_plain(bus)), direction, data, address=address,
                                    stop=stop, ok=ok))

    # -- SPI and UART ----------------------------------------------------------
    def spi_controller_init(self, bit_order: Setting, mode: Setting, data_width: Setting, chip_select: Setting,
                            chip_select_polarity: Setting, frequency_hz: int) -> None:
        """Configures SPI as controller; the settings are remembered for
        :meth:`spi_transfer`'s `chip_select`."""
        settings = _spi_settings(bit_order, mode, data_width, chip_select, chip_select_polarity, frequency_hz)
        self._call("spi_controller_init", *settings)
        self._spi = settings

    def spi_set_parameters(self, bit_order: Setting, mode: Setting, data_width: Setting, chip_select: Setting,
                           chip_select_polarity: Setting, frequency_hz: int) -> None:
        """Changes the SPI controller's settings; remembered like
        :meth:`spi_controller_init`'s."""
        settings = _spi_settings(bit_order, mode, data_width, chip_select, chip_select_polarity, frequency_hz)
        self._call("spi_set_parameters", *settings)
        self._spi = settings

    def spi_transfer(self, data: bytes, transfer_length: int, *, chip_select: Optional[Setting] = None) -> bytes:
        """Clocks `transfer_length` bytes out (`data`, then zeros) and returns
        the bytes read meanwhile. `chip_select` (0-3 or a SpiChipSelect
        member) selects the target: when it differs from the configured one,
        the settings last given through this wrapper are sent again with it
        first. None uses the chip select as configured."""
        if chip_select is not None:
            wanted = _chip_select(chip_select)
            if self._spi is None:
                raise ValueError(
                    f"chip select {wanted} named before any SPI settings: call spi_controller_init "
                    "(or spi_set_parameters) on this device first, so that the chip select can be switched")
            if wanted != self._spi[_SPI_CHIP_SELECT]:
                settings = list(self._spi)
                settings[_SPI_CHIP_SELECT] = wanted
                self.spi_set_parameters(*settings)
        reply: bytes = self._call("spi_transfer", data, transfer_length)
        if self._observers:
            label = self._spi[_SPI_CHIP_SELECT] if self._spi is not None else 0
            mosi = bytes(data) + bytes(max(0, transfer_length - len(data)))
            self._emit(TrafficEvent(time.time(), "spi", label, "transfer", mosi, reply=reply))
        return reply

    def spi_write_bulk(self, data: bytes) -> None:
        """Clocks `data` (1 to 32768 bytes) out, sent over the bulk channel."""
        self._call("spi_write_bulk", data)
        if self._observers:
            self._emit(TrafficEvent(time.time(), "spi", 0, "write", bytes(data)))

    def spi_read_bulk(self, command_bytes: bytes, read_length: int) -> bytes:
        """Clocks `command_bytes` out, then reads `read_length` bytes (1 to
        32768), returned over the bulk channel."""
        reply: bytes = self._call("spi_read_bulk", command_bytes, read_length)
        if self._observers:
            self._emit(TrafficEvent(time.time(), "spi", 0, "read", bytes(command_bytes), reply=reply))
        return reply

    def uart_send_message(self, data: bytes) -> None:
        # Traced before the call: an echo can arrive before the answer does.
        if self._observers:
            self._emit(TrafficEvent(time.time(), "uart", 0, "tx", bytes(data)))
        self._call("uart_send_message", data)


# --------------------------------------------------------------------------- open


def _background_adapters_reachable() -> bool:
    """Whether this process has no virtual adapter of its own but reaches
    plugged-in ones (``rirevovozo virtual plug``): they are then found on
    the (virtual) USB bus like real adapters."""
    from ._virtual_env import RUNTIME_VARIABLE, BackgroundError, any_plugged, run_adapter_path, runtime_dir_name

    if not os.environ.get(RUNTIME_VARIABLE) or run_adapter_path() is not None:
        return False
    try:
        return any_plugged(runtime_dir_name())
    except BackgroundError:
        return False


def _virtual_adapter(virtual: Any) -> tuple[Any, str]:
    """The adapter of a virtual run, or a new one plugged into this process."""
    from ._virtual_env import run_adapter_path

    if virtual is True:
        path = run_adapter_path()
        if path is not None:
            return None, path
    from . import virtual as sim

    plugged = sim.plug(None if virtual is True else virtual)
    return plugged, plugged.path


def open(device: Optional[str] = None, *, virtual: Any = None, timeout_ms: int = 2000) -> Device:  # noqa: A001
    """Opens an adapter and returns a :class:`Device` (a context manager).

    `device` is a serial number or a HID path; by default the
    ``RIREVOVOZO_DEVICE`` environment variable, else the first adapter.
    `virtual`: True for the virtual adapter (the run's, or a new one with the
    default scene; needs the virtual USB layer, as under
    ``python3 -m rirevovozo.virtual run``), or a scene (TOML file or Scene).
    A serial number or path named also has to match the virtual adapter.

    Raises PermissionError (with the udev hint) when the adapter is present
    but may not be opened, AdapterNotFoundError when none matches
    (NoAdapterError when there is none at all).
    """
    wanted = device if device is not None else os.environ.get(DEVICE_VARIABLE) or None
    raw = DeviceFacade(timeout_ms=timeout_ms)
    if virtual and not (virtual is True and _background_adapters_reachable()):
        return _open_virtual(raw, virtual, wanted)

    adapters = list_adapters()
    if wanted is None:
        candidates = adapters
    else:
        candidates = [a for a in adapters if wanted in (a.path, a.serial_number)]
    for candidate in candidates:
        if raw.connect(candidate.path):
            return Device(raw, candidate.path)
    # Not listed (another kind of path, or a device hidapi does not list):
    # let the SDK try the name itself, or find the first adapter its own way.
    if not candidates:
        if wanted is None and raw.connect(""):
            return Device(raw, "")
        if wanted is not None and (raw.connect(wanted) or raw.connect_serial(wanted)):
            return Device(raw, wanted)
    refused = [c for c in candidates if c.problem]
    if refused:
        message = f"{refused[0].problem} (adapter {refused[0].serial_number or refused[0].path}): {UDEV_HINT}"
        _logger("rirevovozo").error("%s", message)
        raise PermissionError(message)
    if candidates:
        raise AdapterNotFoundError(
            f"cannot open the adapter at {candidates[0].path} (in use by another program, or unplugged?)")
    if wanted is not None:
        raise AdapterNotFoundError(f"no adapter with serial number or path {wanted!r}")
    raise NoAdapterError(no_adapter_message())


def _open_virtual(raw: DeviceFacade, virtual: Any, wanted: Optional[str]) -> Device:
    plugged, path = _virtual_adapter(virtual)
    try:
        if wanted is not None and wanted != path:
            # The same choice as on hardware: by path, or by the serial
            # number the adapter shows on the USB bus.
            serials = [a.serial_number for a in list_adapters() if a.path == path]
            if wanted not in serials:
                shown = f"serial number {serials[0]!r}, " if serials and serials[0] else ""
                raise AdapterNotFoundError(
                    f"no adapter with serial number or path {wanted!r} (the virtual adapter has {shown}path {path!r})")
        if not raw.connect(path):
            raise AdapterNotFoundError(f"cannot open the virtual adapter at {path}")
    except BaseException:
        if plugged is not None:
            plugged.close()
        raise
    return Device(raw, path, plugged)
