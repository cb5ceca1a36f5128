"""CircuitPython's ``busio`` on the adapter: drivers written for a bus object run unchanged.

::

    import rirevovozo
    from rirevovozo import busio
    from adafruit_bus_device.i2c_device import I2CDevice

    with rirevovozo.open() as dev:
        i2c = busio.I2C(dev, bus=0)                    # bus A at 400 kHz
        sensor = I2CDevice(i2c, 0x48)
        with sensor:
            raw = bytearray(2)
            sensor.write_then_readinto(b"\\x00", raw)   # one transfer, repeated START

The classes follow the protocols drivers use through ``adafruit_bus_device``
and ``adafruit_register``: ``try_lock``/``unlock``, ``scan``,
``readfrom_into``, ``writeto``, ``writeto_then_readfrom`` (I2C);
``configure``, ``write``, ``readinto``, ``write_readinto`` (SPI); ``read``,
``readinto``, ``readline``, ``write`` (UART); ``deinit`` and ``with`` for all.

`device` is a :class:`rirevovozo.Device`, or what :func:`rirevovozo.open`
takes (a serial number or HID path; None for the default adapter). Objects
given the same device share its locks and settings; an adapter opened here
is closed when the last object using it is deinitialised.

Errors are those a CircuitPython user gets: ValueError for bad arguments
(nothing is sent then), RuntimeError for a bus locked by another holder,
and OSError when the bus fails: a NACK is ``OSError(errno.EREMOTEIO)``, as
on Linux, so drivers that poll a busy part (an EEPROM in its write cycle)
see it and retry.
"""

from __future__ import annotations

import array
import threading
import time
from enum import Enum
from types import TracebackType
from typing import Any, Optional, Union

from ._cpp._rirevovozo_cpp import (I2cBus, SpiChipSelect, UartBaudRate, UartDataSize, UartHwHandshake, UartParity,
                                  UartStopBit)
from ._ports import (MAX_SUBADDRESS, MAX_TRANSFER, Adapter, DeviceLike, I2cOp, attach, bus_name, check_address,
                     chip_select_number, os_error)
from .device import TrafficEvent
from .errors import VelmoError

__all__ = ["I2C", "SPI", "UART", "ReadableBuffer", "WriteableBuffer"]

#: Buffers the calls read from.
ReadableBuffer = Union[bytes, bytearray, memoryview, "array.array[Any]"]
#: Buffers the calls read into.
WriteableBuffer = Union[bytearray, memoryview, "array.array[Any]"]


def _view(buffer: ReadableBuffer, start: int, end: Optional[int]) -> memoryview:
    """`buffer[start:end]` as bytes, without a copy."""
    try:
        view = memoryview(buffer)
    except TypeError:
        raise TypeError(f"expected a buffer (bytes, bytearray, memoryview, array), not {type(buffer).__name__}") \
            from None
    if view.ndim != 1 or view.itemsize != 1:
        view = view.cast("B")
    return view[start:end]


def _bytes(buffer: ReadableBuffer, start: int, end: Optional[int]) -> bytes:
    """A copy of `buffer[start:end]`, as bytes."""
    if type(buffer) is bytes and start == 0 and end is None:
        return buffer
    return bytes(_view(buffer, start, end))


def _into(buffer: WriteableBuffer, start: int, end: Optional[int]) -> Union[bytearray, memoryview]:
    """`buffer[start:end]`, to be filled by slice assignment of as many bytes."""
    if type(buffer) is bytearray and start == 0 and end is None:
        return buffer
    view = _view(buffer, start, end)
    if view.readonly:
        raise TypeError(f"cannot read into a read-only {type(buffer).__name__}; pass a bytearray")
    return view


def _bus_number(bus: object) -> int:
    number = getattr(bus, "value", bus)
    if isinstance(number, bool) or not isinstance(number, int) or number not in (0, 1):
        raise ValueError(f"I2C bus {bus!r} does not exist (0 or I2cBus.A, 1 or I2cBus.B)")
    return number


def _positive(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        raise ValueError(f"{what} must be a positive int, not {value!r}")
    return value


class _Deinitable:
    _adapter: Optional[Adapter]

    def _live(self) -> Adapter:
        adapter = self._adapter
        if adapter is None:
            raise ValueError(f"this {type(self).__name__} has been deinitialised")
        return adapter


class I2C(_Deinitable):
    """I2C bus `bus` (0 = A, 1 = B, or an ``I2cBus`` member) of an adapter,
    as a controller at `frequency` Hz.

    Every call is one I2C transaction; ``writeto_then_readfrom`` writes, then
    reads after a repeated START. A call while another holder has the bus
    locked is a RuntimeError; without any lock taken, calls go through (as
    on Blinka). The frequency is the bus's: another I2C object made on the
    same bus with another frequency changes it."""

    def __init__(self, device: DeviceLike = None, bus: Union[int, I2cBus] = 0, *, frequency: int = 400_000) -> None:
        self._adapter = None
        number = _bus_number(bus)
        hz = _positive(frequency, "frequency")
        adapter = attach(device)
        try:
            adapter.i2c_setup(number, hz, hz)
        except BaseException:
            adapter.release()
            raise
        self._adapter = adapter
        self._bus = number
        self._device = adapter.device

    # -- lifetime ----------------------------------------------------------------
    def deinit(self) -> None:
        """Releases the bus (and its lock, if held); closes the adapter when
        this object opened it and is its last user. Safe to call twice."""
        adapter, self._adapter = self._adapter, None
        if adapter is not None:
            adapter.i2c_unlock(self._bus, self)
            adapter.release()

    def __enter__(self) -> "I2C":
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.deinit()

    def __repr__(self) -> str:
        state = "deinitialised" if self._adapter is None else f"{self.frequency} Hz"
        return f"<rirevovozo.busio.I2C bus {bus_name(self._bus)} {state}>"

    # -- locking -----------------------------------------------------------------
    def try_lock(self) -> bool:
        """Takes the bus for this object; False when it is locked already."""
        return self._live().i2c_try_lock(self._bus, self)

    def unlock(self) -> None:
        """Releases the lock this object holds."""
        if self._adapter is not None:
            self._adapter.i2c_unlock(self._bus, self)

    @property
    def frequency(self) -> int:
        """The bus clock in Hz."""
        return self._live().i2c_frequency(self._bus)

    # -- transfers -----------------------------------------------------------------
    def scan(self) -> list[int]:
        """The 7-bit addresses that acknowledge, in ascending order."""
        adapter = self._live()
        adapter.i2c_check_holder(self._bus, self)
        return adapter.i2c_scan(self._bus)

    def readfrom_into(self, address: int, buffer: WriteableBuffer, *, start: int = 0,
                      end: Optional[int] = None) -> None:
        """Reads ``len(buffer[start:end])`` bytes from `address` into that slice."""
        check_address(address)
        target = _into(buffer, start, end)
        adapter = self._live()
        adapter.i2c_check_holder(self._bus, self)
        data, = adapter.i2c_execute(self._bus, adapter.i2c_plan([I2cOp(address, None, len(target))]))
        target[:] = data

    def writeto(self, address: int, buffer: ReadableBuffer, *, start: int = 0, end: Optional[int] = None) -> None:
        """Writes ``buffer[start:end]`` to `address`, then a STOP. An empty
        write addresses the target only (a probe)."""
        check_address(address)
        data = _bytes(buffer, start, end)
        adapter = self._live()
        adapter.i2c_check_holder(self._bus, self)
        adapter.i2c_execute(self._bus, adapter.i2c_plan([I2cOp(address, data)]))

    def writeto_then_readfrom(self, address: int, buffer_out: ReadableBuffer, buffer_in: WriteableBuffer, *,
                              out_start: int = 0, out_end: Optional[int] = None, in_start: int = 0,
                              in_end: Optional[int] = None) -> None:
        """Writes ``buffer_out[out_start:out_end]``, then after a repeated
        START reads into ``buffer_in[in_start:in_end]``: one transaction."""
        check_address(address)
        out = _bytes(buffer_out, out_start, out_end)
        target = _into(buffer_in, in_start, in_end)
        adapter = self._live()
        adapter.i2c_check_holder(self._bus, self)
        if 0 < len(out) <= MAX_SUBADDRESS and len(target) <= MAX_TRANSFER:
            # The common register read: one adapter command.
            target[:] = adapter.i2c_register_read(self._bus, address, out, len(target))
            return
        ops = [I2cOp(address, out)] if out else []
        ops.append(I2cOp(address, None, len(target)))
        results = adapter.i2c_execute(self._bus, adapter.i2c_plan(ops))
        target[:] = results[-1]


class SPI(_Deinitable):
    """The adapter's SPI controller.

    Each call is one adapter transfer, with one chip-select assertion of
    `chip_select` (0-3), unless a :class:`rirevovozo.digitalio.ChipSelect`
    of the same adapter is held at its active level: then the calls join
    into that chip select's assertion. Writes are collected and go with the
    next read, or when the chip select is released; a read is sent at once
    (the driver needs its data), which ends the assertion, so a call after
    the read in the same hold is a RuntimeError. A command followed by its
    answer (``write`` then ``readinto``) therefore stays in one assertion.
    Changing a pin of the same adapter (``DigitalInOut.value``) while writes
    are collected sends them first, keeping their order: the chip select
    then pulses inactive once between the bytes before and after.

    One transfer carries up to 1024 bytes, up to 32768 over the adapter's
    bulk channel when it has one (writes, and reads that clock out zeros).
    """

    def __init__(self, device: DeviceLike = None, *, chip_select: Union[int, SpiChipSelect] = 0) -> None:
        self._adapter = None
        self._chip_select = chip_select_number(chip_select)
        self._config = (0, 100_000)
        self._adapter = attach(device)

    def deinit(self) -> None:
        """Releases the SPI object (and its lock); closes the adapter when
        this object opened it and is its last user. Safe to call twice."""
        adapter, self._adapter = self._adapter, None
        if adapter is not None:
            with adapter.lock:
                if adapter.spi.holder is self:
                    adapter.spi.holder = None
            adapter.release()

    def __enter__(self) -> "SPI":
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.deinit()

    def __repr__(self) -> str:
        return f"<rirevovozo.busio.SPI mode {self._config[0]} {self._config[1]} Hz>"

    def try_lock(self) -> bool:
        """Takes the SPI bus for this object; False when it is locked already."""
        adapter = self._live()
        with adapter.lock:
            if adapter.spi.holder is not None:
                return False
            adapter.spi.holder = self
            return True

    def unlock(self) -> None:
        """Releases the lock this object holds."""
        adapter = self._adapter
        if adapter is not None:
            with adapter.lock:
                if adapter.spi.holder is self:
                    adapter.spi.holder = None

    def configure(self, *, baudrate: int = 100_000, polarity: int = 0, phase: int = 0, bits: int = 8) -> None:
        """Sets clock rate, clock polarity (idle level) and phase (0: sample
        on the first edge) for the following transfers. Only 8-bit words."""
        self._check_holder(self._live())
        hz = _positive(baudrate, "baudrate")
        if polarity not in (0, 1) or isinstance(polarity, bool):
            raise ValueError(f"polarity must be 0 or 1, not {polarity!r}")
        if phase not in (0, 1) or isinstance(phase, bool):
            raise ValueError(f"phase must be 0 or 1, not {phase!r}")
        if bits != 8:
            raise ValueError(f"bits must be 8 (the adapter clocks 8-bit words for these calls), not {bits!r}")
        self._config = (polarity * 2 + phase, hz)

    @property
    def frequency(self) -> int:
        """The clock rate given to :meth:`configure`, in Hz."""
        return self._config[1]

    def write(self, buffer: ReadableBuffer, start: int = 0, end: Optional[int] = None) -> None:
        """Clocks ``buffer[start:end]`` out."""
        data = _bytes(buffer, start, end)
        adapter = self._live()
        if not data:
            return
        with adapter.lock:
            self._check_holder(adapter)
            adapter.spi.write(self._config, self._chip_select, data)

    def readinto(self, buffer: WriteableBuffer, start: int = 0, end: Optional[int] = None,
                 write_value: int = 0) -> None:
        """Reads into ``buffer[start:end]`` while clocking out `write_value`."""
        target = _into(buffer, start, end)
        if isinstance(write_value, bool) or not isinstance(write_value, int) or not 0 <= write_value <= 0xFF:
            raise ValueError(f"write_value must be a byte (0-255), not {write_value!r}")
        self._exchange(bytes([write_value]) * len(target), target)

    def write_readinto(self, buffer_out: ReadableBuffer, buffer_in: WriteableBuffer, out_start: int = 0,
                       out_end: Optional[int] = None, in_start: int = 0, in_end: Optional[int] = None) -> None:
        """Clocks ``buffer_out[out_start:out_end]`` out while reading the same
        number of bytes into ``buffer_in[in_start:in_end]``."""
        out = _bytes(buffer_out, out_start, out_end)
        target = _into(buffer_in, in_start, in_end)
        if len(out) != len(target):
            raise ValueError(f"buffer_out and buffer_in slices must have the same length ({len(out)} and "
                             f"{len(target)} bytes)")
        self._exchange(out, target)

    def _exchange(self, mosi: bytes, target: Union[bytearray, memoryview]) -> None:
        adapter = self._live()
        if not mosi:
            return
        with adapter.lock:
            self._check_holder(adapter)
            target[:] = adapter.spi.exchange(self._config, self._chip_select, mosi)

    def _check_holder(self, adapter: Adapter) -> None:
        holder = adapter.spi.holder
        if holder is not None and holder is not self:
            raise RuntimeError(f"the SPI bus is locked by another holder ({holder!r}); "
                               "take the lock with try_lock() once it is free")


_BAUD_RATES = {
    600: UartBaudRate.BAUD_600, 1200: UartBaudRate.BAUD_1200, 2400: UartBaudRate.BAUD_2400,
    4800: UartBaudRate.BAUD_4800, 9600: UartBaudRate.BAUD_9600, 14400: UartBaudRate.BAUD_14400,
    19200: UartBaudRate.BAUD_19200, 38400: UartBaudRate.BAUD_38400, 56000: UartBaudRate.BAUD_56000,
    57600: UartBaudRate.BAUD_57600, 115200: UartBaudRate.BAUD_115200,
}
# The most the adapter takes in one send command.
_UART_CHUNK = 1024


class UART(_Deinitable):
    """The adapter's UART. Received bytes arrive as notifications and wait
    in a buffer of `receiver_buffer_size` bytes (bytes that do not fit are
    dropped, as on CircuitPython); reads wait up to `timeout` seconds.

    `baudrate` is one the adapter has (600 to 115200; ValueError names
    them), `bits` 7 or 8, `parity` None or ``UART.Parity.ODD``/``EVEN``,
    `stop` 1 or 2."""

    class Parity(Enum):
        """Parity bit of a character."""

        ODD = "odd"
        EVEN = "even"

    def __init__(self, device: DeviceLike = None, *, baudrate: int = 9600, bits: int = 8,
                 parity: Optional["UART.Parity"] = None, stop: int = 1, timeout: float = 1.0,
                 receiver_buffer_size: int = 64) -> None:
        self._adapter = None
        settings = self._settings(baudrate, bits, parity, stop)
        self._check_timeout(timeout)
        size = _positive(receiver_buffer_size, "receiver_buffer_size")
        self._baudrate = baudrate
        self._wire = settings
        self._timeout = float(timeout)
        self._size = size
        self._buffer = bytearray()
        self._arrived = threading.Condition()
        adapter = attach(device)
        try:
            adapter.claim("uart", 0, "the adapter's UART", repr(self))
            try:
                self._configure(adapter, settings, first=True)
                adapter.device.add_observer(self._receive)
            except BaseException:
                adapter.unclaim("uart", 0)
                raise
        except BaseException:
            adapter.release()
            raise
        self._adapter = adapter

    @staticmethod
    def _settings(baudrate: int, bits: int, parity: Optional["UART.Parity"], stop: int) -> tuple[Any, ...]:
        rate = _BAUD_RATES.get(baudrate) if isinstance(baudrate, int) and not isinstance(baudrate, bool) else None
        if rate is None:
            raise ValueError(f"baudrate {baudrate!r} is not one the adapter has "
                             f"({', '.join(str(r) for r in _BAUD_RATES)})")
        if bits not in (7, 8) or isinstance(bits, bool):
            raise ValueError(f"bits must be 7 or 8, not {bits!r}")
        if parity is not None and not isinstance(parity, UART.Parity):
            raise ValueError(f"parity must be None, UART.Parity.ODD or UART.Parity.EVEN, not {parity!r}")
        if stop not in (1, 2) or isinstance(stop, bool):
            raise ValueError(f"stop must be 1 or 2, not {stop!r}")
        wire_parity = {None: UartParity.NONE, UART.Parity.ODD: UartParity.ODD, UART.Parity.EVEN: UartParity.EVEN}
        return (rate, UartHwHandshake.DISABLED, wire_parity[parity],
                UartDataSize.BITS_8 if bits == 8 else UartDataSize.BITS_7,
                UartStopBit.ONE if stop == 1 else UartStopBit.TWO)

    @staticmethod
    def _check_timeout(timeout: object) -> None:
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout >= 0:
            raise ValueError(f"timeout must be a number of seconds >= 0, not {timeout!r}")

    def _configure(self, adapter: Adapter, settings: tuple[Any, ...], first: bool) -> None:
        device = adapter.device
        with adapter.lock:
            if first:
                adapter.configure(lambda: device.uart_init(*settings), lambda: device.uart_set_parameters(*settings),
                                  f"UART at {settings[0].name}")
            else:
                adapter.configure(lambda: device.uart_set_parameters(*settings), None, f"UART at {settings[0].name}")

    def _receive(self, event: TrafficEvent) -> None:
        # On the adapter's reader thread: only the buffer is touched here.
        if event.kind != "uart" or event.direction != "rx":
            return
        with self._arrived:
            room = self._size - len(self._buffer)
            if room > 0:
                self._buffer += event.data[:room]
            self._arrived.notify_all()

    def deinit(self) -> None:
        """Stops receiving and releases the UART; closes the adapter when
        this object opened it and is its last user. Safe to call twice."""
        adapter, self._adapter = self._adapter, None
        if adapter is not None:
            adapter.device.remove_observer(self._receive)
            adapter.unclaim("uart", 0)
            adapter.release()

    def __enter__(self) -> "UART":
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.deinit()

    def __repr__(self) -> str:
        return f"<rirevovozo.busio.UART {self._baudrate} baud>"

    def try_lock(self) -> bool:
        """Always True: the UART is this object's alone (Blinka's UART is
        lockable, so drivers may ask)."""
        self._live()
        return True

    def unlock(self) -> None:
        """Nothing to release; see :meth:`try_lock`."""

    @property
    def baudrate(self) -> int:
        """The bit rate; setting it reconfigures the UART (one of the rates the adapter has)."""
        return self._baudrate

    @baudrate.setter
    def baudrate(self, value: int) -> None:
        adapter = self._live()
        settings = (self._settings(value, 8, None, 1)[0], *self._wire[1:])
        self._configure(adapter, settings, first=False)
        self._baudrate = value
        self._wire = settings

    @property
    def timeout(self) -> float:
        """How long reads wait, in seconds."""
        return self._timeout

    @timeout.setter
    def timeout(self, value: float) -> None:
        self._check_timeout(value)
        self._timeout = float(value)

    @property
    def in_waiting(self) -> int:
        """Bytes received and not read yet."""
        with self._arrived:
            return len(self._buffer)

    def reset_input_buffer(self) -> None:
        """Drops the bytes received and not read yet."""
        with self._arrived:
            self._buffer.clear()

    def _take(self, wanted: Optional[int], until: Optional[bytes] = None) -> Optional[bytes]:
        self._live()
        deadline = time.monotonic() + self._timeout
        with self._arrived:
            while True:
                if until is not None:
                    end = self._buffer.find(until)
                    if end >= 0:
                        wanted = end + len(until)
                        break
                elif wanted is not None and len(self._buffer) >= wanted:
                    break
                elif wanted is None and self._buffer:
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._arrived.wait(left)
            count = len(self._buffer) if wanted is None else min(wanted, len(self._buffer))
            if count == 0:
                return None
            data = bytes(self._buffer[:count])
            del self._buffer[:count]
            return data

    def read(self, nbytes: Optional[int] = None) -> Optional[bytes]:
        """Up to `nbytes` bytes, waiting up to the timeout for them all; with
        `nbytes` None, what has arrived once anything has. None when nothing
        arrived in time."""
        if nbytes is not None and (isinstance(nbytes, bool) or not isinstance(nbytes, int) or nbytes < 0):
            raise ValueError(f"nbytes must be an int >= 0 or None, not {nbytes!r}")
        if nbytes == 0:
            return b""
        return self._take(nbytes)

    def readinto(self, buf: WriteableBuffer, nbytes: Optional[int] = None) -> Optional[int]:
        """Reads into `buf` (at most `nbytes` bytes); the count, or None when
        nothing arrived in time."""
        target = _into(buf, 0, None)
        wanted = len(target) if nbytes is None else min(nbytes, len(target))
        data = self.read(wanted)
        if not data:
            return None
        target[:len(data)] = data
        return len(data)

    def readline(self) -> Optional[bytes]:
        """A line with its ``\\n``; what arrived when the timeout ends first;
        None when nothing did."""
        return self._take(None, until=b"\n")

    def write(self, buf: ReadableBuffer) -> int:
        """Sends `buf`; returns the number of bytes sent."""
        data = _bytes(buf, 0, None)
        adapter = self._live()
        with adapter.lock:
            try:
                for at in range(0, len(data), _UART_CHUNK):
                    adapter.device.uart_send_message(data[at:at + _UART_CHUNK])
            except VelmoError as error:
                raise os_error(error, "UART write") from error
        return len(data)
