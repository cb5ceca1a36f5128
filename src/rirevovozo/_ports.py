"""What :mod:`rirevovozo.busio`, :mod:`rirevovozo.digitalio` and
:mod:`rirevovozo.smbus2` share about one adapter: the open device, the
settings each port was given, bus locks, claimed pins and the SPI transfer a
held chip select is collecting.

Every object of those modules that names the same :class:`~rirevovozo.Device`
(or the same serial number or path) works on one :class:`Adapter`, so they
see each other's locks and settings. Arguments are checked before anything
is sent; adapter failures become the ``OSError`` that bus users expect.
"""

from __future__ import annotations

import errno
import logging
import threading
import weakref
from dataclasses import dataclass
from typing import Callable, Optional, Sequence, TypeVar, Union

from ._cpp._rirevovozo_cpp import I2cPullUp, SpiBitOrder, SpiChipSelectPolarity, SpiDataWidth, StatusCode
from .device import Device
from .device import open as open_device
from .errors import CapabilityError, FirmwareError, VelmoError

__all__ = ["Adapter", "DeviceLike", "I2cOp", "attach", "bus_name", "check_address", "chip_select_number", "os_error"]

_log = logging.getLogger("rirevovozo")
_T = TypeVar("_T")

#: What the classes take as `device`: an open Device, or what
#: ``rirevovozo.open()`` takes (a serial number or HID path; None for the
#: adapter named by RIREVOVOZO_DEVICE, else the first one).
DeviceLike = Union[Device, str, None]

#: The largest I2C or SPI transfer over the HID command channel.
MAX_TRANSFER = 1024
#: The largest I2C or SPI transfer over the bulk channel.
MAX_BULK = 32768
#: Subaddress bytes the adapter writes before a read, after which it sends
#: a repeated START.
MAX_SUBADDRESS = 4

_NACKS = frozenset({StatusCode.FW_I2C_NACK_ADDRESS.value, StatusCode.FW_I2C_NACK_BYTE.value})
_ERRNO_OF_STATUS = {
    StatusCode.FW_I2C_ARBITRATION_LOST.value: errno.EAGAIN,
    StatusCode.FW_I2C_BUSY.value: errno.EBUSY,
    StatusCode.FW_I2C_TIMEOUT_CONTINUE_TRANSFER.value: errno.ETIMEDOUT,
    StatusCode.FW_I2C_TIMEOUT_WAITING_BUS_EVENT.value: errno.ETIMEDOUT,
    StatusCode.FW_I2C_TIMEOUT_SCL_LOW.value: errno.ETIMEDOUT,
    StatusCode.FW_BUS_TIMEOUT.value: errno.ETIMEDOUT,
}
_REFUSED_SETTINGS = frozenset({
    StatusCode.FW_INVALID_PARAMETER.value,
    StatusCode.FW_I2C_INVALID_PARAMETER.value,
})


def bus_name(bus: int) -> str:
    return "AB"[bus] if bus in (0, 1) else str(bus)


def check_address(address: object) -> int:
    """A 7-bit I2C address, or ValueError naming what is wrong."""
    if isinstance(address, bool) or not isinstance(address, int):
        raise ValueError(f"I2C address must be an int, not {type(address).__name__}")
    if not 0 <= address <= 0x7F:
        raise ValueError(f"I2C address 0x{address:X} is out of range (0x00-0x7F, 7-bit)"
                         if address >= 0 else f"I2C address {address} is negative")
    return address


def chip_select_number(chip_select: object) -> int:
    """An SPI chip select of the adapter (0-3 or a SpiChipSelect member), or
    ValueError naming what is wrong."""
    number = getattr(chip_select, "value", chip_select)
    if isinstance(number, bool) or not isinstance(number, int) or not 0 <= number <= 3:
        raise ValueError(f"chip select {chip_select!r} does not exist (the adapter has 0-3)")
    return number


def os_error(error: Exception, what: str) -> Exception:
    """The error a bus user expects for an adapter failure of `what`.

    A NACK is ``OSError(EREMOTEIO)``, as Linux's i2c-dev reports it on common
    controllers (and so as drivers on a PC see it); other bus faults get the
    errno closest to them, anything else EIO. A lost adapter and a missing
    answer stay what they are (``ConnectionError`` and ``TimeoutError``
    subclasses, so OSErrors already)."""
    if isinstance(error, OSError) or not isinstance(error, VelmoError):
        return error
    status = error.status_value
    if status in _NACKS:
        return OSError(errno.EREMOTEIO,
                       f"Remote I/O error: {what}: no acknowledge "
                       f"({'address' if status == StatusCode.FW_I2C_NACK_ADDRESS.value else 'data byte'})")
    code = _ERRNO_OF_STATUS.get(status if status is not None else -1, errno.EIO)
    return OSError(code, f"{what}: {error}")


@dataclass(frozen=True)
class I2cOp:
    """One message of an I2C transaction: a write of `data`, or (`data` None)
    a read of `length` bytes."""

    address: int
    data: Optional[bytes] = None
    length: int = 0


# One adapter command of a planned transaction: (read?, address, subaddress
# or data, read length, non-stop, bulk?).
_Step = tuple[bool, int, bytes, int, bool, bool]


class SpiPort:
    """The adapter's one SPI controller, as the SPI and ChipSelect objects of
    one adapter share it.

    The adapter asserts a chip select for exactly one command. While a
    :class:`~rirevovozo.digitalio.ChipSelect` is held, writes are collected,
    and the next read (whose data the driver needs before it goes on) sends
    them together with the read as one command, so a command and its answer
    share one chip-select assertion. Releasing the chip select sends what is
    still collected. What cannot be joined is refused: the assertion ended
    with the read, so a further call in the same hold is a RuntimeError."""

    def __init__(self, adapter: "Adapter") -> None:
        self._adapter = adapter
        #: (mode, clock, chip select, polarity) as last sent to the adapter.
        self._applied: Optional[tuple[int, int, int, int]] = None
        #: The SPI object that holds the lock (try_lock), if any.
        self.holder: Optional[object] = None
        #: (chip select, polarity) a ChipSelect holds asserted, if any.
        self.held: Optional[tuple[int, int]] = None
        self._pending = bytearray()
        self._pending_config: Optional[tuple[int, int]] = None
        self._ended_by_read = False

    # -- the chip select ---------------------------------------------------------
    def begin(self, chip_select: int, polarity: int) -> None:
        """A ChipSelect went to its active level: calls join from now on."""
        if self.held is not None:
            if self.held[0] == chip_select:
                return
            raise RuntimeError(f"chip select {self.held[0]} is still asserted; the adapter drives one chip select "
                               f"at a time, so release it before asserting chip select {chip_select}")
        self.held = (chip_select, polarity)
        self._pending.clear()
        self._pending_config = None
        self._ended_by_read = False

    def end(self, chip_select: int) -> None:
        """The ChipSelect went inactive: what it collected is sent."""
        if self.held is None or self.held[0] != chip_select:
            return
        try:
            self.flush()
        finally:
            self.held = None
            self._ended_by_read = False

    def flush(self) -> None:
        """Sends the writes collected so far as one transfer of their own (a
        pin of the same adapter is about to change, or the hold ends)."""
        if not self._pending or self.held is None or self._pending_config is None:
            return
        data = bytes(self._pending)
        config = self._pending_config
        self._pending.clear()
        self._pending_config = None
        self._clock(config, self.held, data, len(data))

    # -- transfers ---------------------------------------------------------------
    def write(self, config: tuple[int, int], chip_select: int, data: bytes) -> None:
        """Clocks `data` out (MISO ignored); collected while a chip select is held."""
        if self.held is None:
            self._clock(config, (chip_select, SpiChipSelectPolarity.ACTIVE_LOW.value), data, len(data))
            return
        self._check_open_hold()
        joined = self._joins(config)
        total = (len(self._pending) if joined else 0) + len(data)
        limit = MAX_BULK if self._adapter.bulk_available() else MAX_TRANSFER
        if total > limit:
            raise ValueError(f"the writes made while chip select {self.held[0]} is held come to {total} bytes, "
                             f"more than the {limit} the adapter sends in one chip-select assertion")
        if not joined:
            self.flush()
        self._pending += data
        self._pending_config = config

    def exchange(self, config: tuple[int, int], chip_select: int, mosi: bytes) -> bytes:
        """Clocks `mosi` out and returns the bytes clocked in meanwhile; while
        a chip select is held, the collected writes go first, in the same
        assertion."""
        if self.held is None:
            return self._clock(config, (chip_select, SpiChipSelectPolarity.ACTIVE_LOW.value), mosi, 0)
        self._check_open_hold()
        joined = self._joins(config)
        prefix = bytes(self._pending) if joined else b""
        self._route(prefix + mosi, len(prefix))  # refused before anything is sent
        if not joined:
            self.flush()
        try:
            return self._clock(config, self.held, prefix + mosi, len(prefix))
        finally:
            # Sent, or failed on the way: either way the assertion is over.
            self._pending.clear()
            self._pending_config = None
            self._ended_by_read = True

    def _joins(self, config: tuple[int, int]) -> bool:
        """Whether a call with `config` can join the collected writes: the
        settings cannot change within one transfer."""
        return not self._pending or self._pending_config == config

    def _check_open_hold(self) -> None:
        if self._ended_by_read and self.held is not None:
            raise RuntimeError(
                f"chip select {self.held[0]} is held after a read: the adapter ended that chip-select assertion "
                "with the read (its data was needed at once), so nothing more can join it; release the chip "
                "select and assert it again for the next command")

    def _route(self, mosi: bytes, read_from: int) -> tuple[str, bytes]:
        """How the adapter clocks `mosi` in one assertion, returning the
        bytes from `read_from` on; ValueError (nothing sent) when it cannot."""
        total = len(mosi)
        if total <= MAX_TRANSFER:
            # The adapter clocks zeros after the bytes given, so the zeros a
            # read clocks out at its end need not travel.
            return "transfer", mosi[:read_from] + mosi[read_from:].rstrip(b"\x00")
        bulk = self._adapter.bulk_available()
        if bulk and read_from == total and total <= MAX_BULK:
            return "write_bulk", mosi
        if bulk and read_from < total and total - read_from <= MAX_BULK:
            if not mosi[read_from:].strip(b"\x00"):
                # The command, then a read: any command length.
                return "read_bulk", mosi[:read_from]
            raise ValueError(f"a full-duplex SPI transfer of {total} bytes is more than the adapter's "
                             f"{MAX_TRANSFER}-byte transfer (the bulk channel only reads while clocking out zeros)")
        if bulk:
            raise ValueError(f"an SPI transfer of {total} bytes in one chip-select assertion is more than the "
                             f"adapter's {MAX_BULK} bytes")
        raise ValueError(f"an SPI transfer of {total} bytes in one chip-select assertion is more than the adapter's "
                         f"{MAX_TRANSFER} bytes (its bulk channel, which takes more, is not available)")

    def _clock(self, config: tuple[int, int], select: tuple[int, int], mosi: bytes, read_from: int) -> bytes:
        kind, payload = self._route(mosi, read_from)
        device = self._adapter.device
        try:
            self._apply(config, select)
            if kind == "transfer":
                reply: bytes = device.spi_transfer(payload, len(mosi))
                return reply[read_from:]
            if kind == "write_bulk":
                device.spi_write_bulk(payload)
                return b""
            data: bytes = device.spi_read_bulk(payload, len(mosi) - read_from)
            return data
        except VelmoError as error:
            raise os_error(error, f"SPI transfer on chip select {select[0]}") from error

    def _apply(self, config: tuple[int, int], select: tuple[int, int]) -> None:
        wanted = (config[0], config[1], select[0], select[1])
        if wanted == self._applied:
            return
        mode, frequency, chip_select, polarity = wanted
        device = self._adapter.device
        settings = (SpiBitOrder.MSB, mode, SpiDataWidth.BITS_8, chip_select, polarity, frequency)
        if self._applied is None:
            self._adapter.configure(lambda: device.spi_controller_init(*settings),
                                    lambda: device.spi_set_parameters(*settings), f"SPI at {frequency} Hz")
        else:
            self._adapter.configure(lambda: device.spi_set_parameters(*settings), None, f"SPI at {frequency} Hz")
        self._applied = wanted


@dataclass
class _I2cBus:
    frequency: int
    holder: Optional[object] = None


class Adapter:
    """One open adapter as the driver-facing modules share it."""

    def __init__(self, device: Device, key: Optional[str], owned: bool) -> None:
        self.device = device
        self._key = key
        self._owned = owned
        self._users = 0
        #: Held around every sequence of adapter commands that belongs together.
        self.lock = threading.RLock()
        self._i2c: dict[int, _I2cBus] = {}
        self.spi = SpiPort(self)
        self._claims: dict[tuple[str, int], str] = {}
        self._bulk: Optional[bool] = None

    # -- lifetime ----------------------------------------------------------------
    def release(self) -> None:
        """One user is done; the last user of an adapter opened here closes it."""
        with _registry_lock:
            self._users -= 1
            if self._users > 0 or not self._owned:
                return
            if _opened.get(self._key) is self:
                del _opened[self._key]
        self.device.close()

    # -- claims --------------------------------------------------------------------
    def claim(self, kind: str, number: int, label: str, owner: str) -> None:
        """Takes a pin, chip select or port for one object; ValueError when
        another object has it."""
        with self.lock:
            holder = self._claims.get((kind, number))
            if holder is not None:
                raise ValueError(f"{label} is in use by {holder}; deinit() it first")
            self._claims[(kind, number)] = owner

    def unclaim(self, kind: str, number: int) -> None:
        with self.lock:
            self._claims.pop((kind, number), None)

    # -- settings ------------------------------------------------------------------
    def configure(self, init: Callable[[], None], change: Optional[Callable[[], None]], what: str) -> None:
        """Runs `init`; a port the adapter already has set up gets `change`
        instead. Settings the adapter refuses are a ValueError."""
        try:
            try:
                init()
            except FirmwareError as error:
                if change is None or error.status_value != StatusCode.FW_INTERFACE_ALREADY_INITIALIZED.value:
                    raise
                change()
        except FirmwareError as error:
            if error.status_value in _REFUSED_SETTINGS:
                raise ValueError(f"the adapter refuses {what}: {error}") from error
            raise os_error(error, f"setting up {what}") from error

    def bulk_available(self) -> bool:
        if self._bulk is None:
            self._bulk = bool(self.device.is_bulk_transport_available())
        return self._bulk

    # -- I2C -----------------------------------------------------------------------
    def i2c_setup(self, bus: int, frequency: Optional[int], default_frequency: int) -> None:
        """Makes `bus` a controller: at `frequency` (None: as it is, or
        `default_frequency` when this adapter has not set it up yet)."""
        with self.lock:
            state = self._i2c.get(bus)
            if state is not None and (frequency is None or frequency == state.frequency):
                return
            hz = frequency if frequency is not None else default_frequency
            device = self.device
            pull_up = I2cPullUp.KOHM_4_7
            what = f"I2C bus {bus_name(bus)} at {hz} Hz"
            if state is None:
                self.configure(lambda: device.i2c_controller_init(bus, hz, pull_up),
                               lambda: device.i2c_set_parameters(bus, hz, pull_up), what)
                self._i2c[bus] = _I2cBus(hz)
            else:
                self.configure(lambda: device.i2c_set_parameters(bus, hz, pull_up), None, what)
                state.frequency = hz

    def i2c_frequency(self, bus: int) -> int:
        state = self._i2c.get(bus)
        return state.frequency if state is not None else 0

    def i2c_try_lock(self, bus: int, holder: object) -> bool:
        with self.lock:
            state = self._i2c[bus]
            if state.holder is not None:
                return False
            state.holder = holder
            return True

    def i2c_unlock(self, bus: int, holder: object) -> None:
        with self.lock:
            state = self._i2c.get(bus)
            if state is not None and state.holder is holder:
                state.holder = None

    def i2c_check_holder(self, bus: int, user: object) -> None:
        """RuntimeError when another object holds the lock of `bus`."""
        state = self._i2c.get(bus)
        if state is not None and state.holder is not None and state.holder is not user:
            raise RuntimeError(f"I2C bus {bus_name(bus)} is locked by another holder ({state.holder!r}); "
                               "take the lock with try_lock() once it is free")

    def i2c_plan(self, ops: Sequence[I2cOp]) -> list[_Step]:
        """The adapter commands of one transaction (repeated STARTs between
        the messages, one STOP at the end). ValueError for a message the
        adapter cannot carry; nothing is sent then."""
        steps: list[_Step] = []
        index = 0
        count = len(ops)
        while index < count:
            op = ops[index]
            following = ops[index + 1] if index + 1 < count else None
            if (op.data is not None and 0 < len(op.data) <= MAX_SUBADDRESS and following is not None
                    and following.data is None and following.address == op.address):
                # A short write and a read of the same target: the adapter's
                # subaddress read, with its repeated START.
                length = self._length(following.length, "read")
                steps.append((True, op.address, op.data, length, index + 2 < count, length > MAX_TRANSFER))
                index += 2
                continue
            last = index + 1 == count
            if op.data is None:
                length = self._length(op.length, "read")
                steps.append((True, op.address, b"", length, not last, length > MAX_TRANSFER))
            else:
                length = self._length(len(op.data), "write")
                steps.append((False, op.address, op.data, 0, not last, length > MAX_TRANSFER))
            index += 1
        return steps

    def _length(self, length: int, what: str) -> int:
        if length < 0:
            raise ValueError(f"an I2C {what} of {length} bytes is impossible")
        if length > MAX_TRANSFER:
            if length > MAX_BULK:
                raise ValueError(f"an I2C {what} of {length} bytes is more than the adapter's {MAX_BULK} bytes")
            if not self.bulk_available():
                raise ValueError(f"an I2C {what} of {length} bytes is more than the adapter's {MAX_TRANSFER} bytes "
                                 "(its bulk channel, which takes more, is not available)")
        return length

    def i2c_execute(self, bus: int, steps: Sequence[_Step]) -> list[bytes]:
        """Runs planned steps; returns the data of the reads. Failures are
        OSErrors (a NACK is EREMOTEIO)."""
        device = self.device
        results: list[bytes] = []
        with self.lock:
            for is_read, address, data, length, non_stop, bulk in steps:
                try:
                    if is_read:
                        read = device.i2c_read_bulk if bulk else device.i2c_read
                        results.append(read(bus, address, data, length, non_stop))
                    else:
                        write = device.i2c_write_bulk if bulk else device.i2c_write
                        write(bus, address, b"", data, non_stop)
                except CapabilityError as error:
                    raise ValueError(f"an I2C transfer of more than {MAX_TRANSFER} bytes needs the adapter's bulk "
                                     f"channel: {error}") from error
                except VelmoError as error:
                    raise os_error(error, f"I2C {'read from' if is_read else 'write to'} 0x{address:02X} "
                                          f"on bus {bus_name(bus)}") from error
        return results

    def i2c_register_read(self, bus: int, address: int, register: bytes, length: int) -> bytes:
        """The common case on its own short path: a write of 1-4 bytes, then
        a read of at most 1024 after a repeated START (the caller checked both)."""
        with self.lock:
            try:
                data: bytes = self.device.i2c_read(bus, address, register, length, False)
            except VelmoError as error:
                raise os_error(error, f"I2C read from 0x{address:02X} on bus {bus_name(bus)}") from error
        return data

    def i2c_scan(self, bus: int) -> list[int]:
        try:
            with self.lock:
                found = self.device.i2c_scan_bus(bus)
        except VelmoError as error:
            raise os_error(error, f"scan of I2C bus {bus_name(bus)}") from error
        return sorted(found.addresses_7bit)

    # -- GPIO ----------------------------------------------------------------------
    def gpio(self, action: Callable[[], _T], what: str) -> _T:
        """Runs a GPIO command after the SPI writes collected so far, so
        that the pin changes where the driver changed it in the sequence."""
        with self.lock:
            try:
                self.spi.flush()
                return action()
            except VelmoError as error:
                raise os_error(error, what) from error


# --------------------------------------------------------------------------- registry

_registry_lock = threading.Lock()
# Adapters opened here, by what they were opened with.
_opened: dict[Optional[str], Adapter] = {}
# Adapters over Devices the caller opened, by the Device's id; an entry goes
# when its last user does (the Adapter keeps the Device, so the id stays its own).
_given: "weakref.WeakValueDictionary[int, Adapter]" = weakref.WeakValueDictionary()


def attach(device: object) -> Adapter:
    """The shared Adapter of `device` (a Device, or what ``rirevovozo.open()``
    takes), with one more user: call :meth:`Adapter.release` when done."""
    with _registry_lock:
        if isinstance(device, Device):
            adapter = _given.get(id(device))
            if adapter is None or adapter.device is not device:
                adapter = Adapter(device, None, owned=False)
                _given[id(device)] = adapter
        elif device is None or isinstance(device, str):
            adapter = _opened.get(device)
            if adapter is None or adapter.device.closed:
                adapter = Adapter(open_device(device), device, owned=True)
                _opened[device] = adapter
        else:
            raise TypeError(f"device must be a rirevovozo.Device, a serial number or HID path, or None "
                            f"(the default adapter), not {type(device).__name__}")
        adapter._users += 1
        return adapter
