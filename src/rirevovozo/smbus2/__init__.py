"""An ``smbus2``-compatible bus on the adapter's I2C buses.

::

    from rirevovozo.smbus2 import SMBus, i2c_msg

    with SMBus(0) as bus:                               # bus A of the default adapter
        celsius = bus.read_word_data(0x48, 0x00)
        bus.write_i2c_block_data(0x50, 0x00, [0x10, 1, 2, 3])
        write, read = i2c_msg.write(0x50, [0x00, 0x10]), i2c_msg.read(0x50, 3)
        bus.i2c_rdwr(write, read)                       # one transaction, repeated START
        print(list(read))

:class:`SMBus` has the methods of ``smbus2.SMBus``; :class:`i2c_msg` is
laid out like ``smbus2.i2c_msg`` (and ``i2c_rdwr`` takes smbus2's own
messages too). A NACK raises ``OSError`` with ``errno.EREMOTEIO``, as
Linux's i2c-dev reports it on common controllers; bad arguments raise what
smbus2 raises (an address above 0x7F is ``OSError(EINVAL)``, as the kernel
answers it; a value that does not fit its field is a ValueError), and
nothing is sent for them. Block reads and writes are not cut at 32 bytes:
only the count byte of an SMBus block limits them (255), and the adapter's
transfer (1024 bytes, 32768 over its bulk channel) limits I2C block calls.

Unmodified scripts run on the adapter with the drop-in::

    python3 -m rirevovozo.smbus2 run [--bus N=BUS]... -- PROGRAM [ARGS...]

which makes ``import smbus2`` and ``import smbus`` give PROGRAM this
SMBus, with the bus numbers it opens mapped onto the adapter's buses.
"""

from __future__ import annotations

import ctypes
import errno
import os
import re
from enum import IntFlag
from types import TracebackType
from typing import Any, ClassVar, Iterable, Iterator, Mapping, Optional, Sequence, SupportsBytes, Union

from .._ports import MAX_BULK, MAX_SUBADDRESS, MAX_TRANSFER, Adapter, DeviceLike, I2cOp, attach, bus_name

__all__ = [
    "BUSES_VARIABLE",
    "I2C_M_RD",
    "I2C_SMBUS_BLOCK_MAX",
    "I2cFunc",
    "SMBus",
    "i2c_msg",
]

#: The block size of SMBus 2.0, kept for scripts that use the constant; no
#: call here is cut to it.
I2C_SMBUS_BLOCK_MAX = 32
#: Flag of a read message (as in Linux's i2c.h).
I2C_M_RD = 0x0001
# Messages per i2c_rdwr call, as i2c-dev allows.
_RDWR_MAX_MESSAGES = 42
# What an SMBus block may hold: its count is one byte.
_BLOCK_COUNT_MAX = 255
#: Environment variable of the drop-in: the bus numbers a script opens and
#: the adapter buses they stand for ("1=0,3=1"; "*=0" maps every number).
BUSES_VARIABLE = "RIREVOVOZO_SMBUS_BUSES"
# The clock an SMBus sets up a bus with when nothing else on the adapter has.
_SMBUS_FREQUENCY = 100_000


class I2cFunc(IntFlag):
    """Functionality bits, as Linux's i2c.h numbers them."""

    I2C = 0x00000001
    ADDR_10BIT = 0x00000002
    PROTOCOL_MANGLING = 0x00000004
    SMBUS_PEC = 0x00000008
    NOSTART = 0x00000010
    SLAVE = 0x00000020
    SMBUS_BLOCK_PROC_CALL = 0x00008000
    SMBUS_QUICK = 0x00010000
    SMBUS_READ_BYTE = 0x00020000
    SMBUS_WRITE_BYTE = 0x00040000
    SMBUS_READ_BYTE_DATA = 0x00080000
    SMBUS_WRITE_BYTE_DATA = 0x00100000
    SMBUS_READ_WORD_DATA = 0x00200000
    SMBUS_WRITE_WORD_DATA = 0x00400000
    SMBUS_PROC_CALL = 0x00800000
    SMBUS_READ_BLOCK_DATA = 0x01000000
    SMBUS_WRITE_BLOCK_DATA = 0x02000000
    SMBUS_READ_I2C_BLOCK = 0x04000000
    SMBUS_WRITE_I2C_BLOCK = 0x08000000
    SMBUS_HOST_NOTIFY = 0x10000000
    SMBUS_BYTE = 0x00060000
    SMBUS_BYTE_DATA = 0x00180000
    SMBUS_WORD_DATA = 0x00600000
    SMBUS_BLOCK_DATA = 0x03000000
    SMBUS_I2C_BLOCK = 0x0C000000
    SMBUS_EMUL = 0x0EFF0008


_FUNCS = (I2cFunc.I2C | I2cFunc.SMBUS_PEC | I2cFunc.SMBUS_QUICK | I2cFunc.SMBUS_BYTE | I2cFunc.SMBUS_BYTE_DATA
          | I2cFunc.SMBUS_WORD_DATA | I2cFunc.SMBUS_PROC_CALL | I2cFunc.SMBUS_BLOCK_DATA
          | I2cFunc.SMBUS_BLOCK_PROC_CALL | I2cFunc.SMBUS_I2C_BLOCK)


class i2c_msg(ctypes.Structure):  # noqa: N801 - smbus2's name
    """One message of :meth:`SMBus.i2c_rdwr`, laid out as Linux's
    ``struct i2c_msg``: ``addr``, ``flags`` (``I2C_M_RD`` for a read), ``len``
    and ``buf``. Iterating gives the bytes as ints; ``bytes(msg)`` the bytes."""

    _fields_ = [
        ("addr", ctypes.c_uint16),
        ("flags", ctypes.c_uint16),
        ("len", ctypes.c_uint16),
        ("buf", ctypes.POINTER(ctypes.c_char)),
    ]
    addr: int
    flags: int
    len: int
    buf: Any

    @staticmethod
    def read(address: int, length: int) -> "i2c_msg":
        """A read of `length` bytes from `address`."""
        if isinstance(length, bool) or not isinstance(length, int) or not 0 <= length <= 0xFFFF:
            raise ValueError(f"read length {length!r} is out of range (0-65535)")
        return i2c_msg(addr=address, flags=I2C_M_RD, len=length, buf=ctypes.create_string_buffer(length))

    @staticmethod
    def write(address: int, buf: Union[str, bytes, Iterable[int], SupportsBytes]) -> "i2c_msg":
        """A write of `buf` (bytes, a list of ints, or a str of byte values) to `address`."""
        data = bytes(map(ord, buf)) if isinstance(buf, str) else bytes(buf)
        if len(data) > 0xFFFF:
            raise ValueError(f"a write of {len(data)} bytes is more than one message holds (65535)")
        return i2c_msg(addr=address, flags=0, len=len(data), buf=ctypes.create_string_buffer(data, len(data)))

    def __iter__(self) -> Iterator[int]:
        return iter(ctypes.string_at(self.buf, self.len))

    def __len__(self) -> int:
        return int(self.len)

    def __bytes__(self) -> bytes:
        return ctypes.string_at(self.buf, self.len)

    def __repr__(self) -> str:
        return f"i2c_msg({self.addr},{self.flags},{bytes(self)!r})"

    def __str__(self) -> str:
        return bytes(self).decode(errors="ignore")


def _crc8(data: bytes, crc: int = 0) -> int:
    """SMBus packet error code: CRC-8, polynomial x^8 + x^2 + x + 1."""
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def _byte(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 0xFF:
        raise ValueError(f"{what} {value!r} does not fit in a byte (0-255)")
    return value


def _word(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 0xFFFF:
        raise ValueError(f"word {value!r} does not fit in 16 bits (0-65535)")
    return value


def _data(data: object, most: int, what: str) -> bytes:
    try:
        values: bytes = bytes(data)  # type: ignore[call-overload]
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be a sequence of byte values (0-255)") from None
    if len(values) > most:
        raise ValueError(f"{what} of {len(values)} bytes is more than {most}")
    return values


def _address(address: object) -> int:
    # The kernel refuses such an address with EINVAL; smbus2 users see that.
    if isinstance(address, bool) or not isinstance(address, int) or not 0 <= address <= 0x7F:
        raise OSError(errno.EINVAL, f"Invalid argument: I2C address {address!r} is not a 7-bit address (0x00-0x7F)")
    return address


class SMBus:
    """An I2C bus of the adapter with the methods of ``smbus2.SMBus``.

    `bus` is the adapter's bus (0 = A, 1 = B, or an ``I2cBus`` member; a
    "/dev/i2c-N" path names bus N) unless :attr:`bus_map` maps it; None opens
    nothing until :meth:`open`. `device` is a :class:`rirevovozo.Device` or
    what :func:`rirevovozo.open` takes (None: ``RIREVOVOZO_DEVICE``, else the
    first adapter). A bus nothing on the adapter has set up yet is set up at
    100 kHz. `force` is accepted and means nothing here: no kernel driver
    owns addresses on the adapter. Every call is one I2C transaction.
    """

    #: Bus numbers as scripts open them -> the adapter's buses (the drop-in
    #: sets it); None: the number is the adapter's bus itself.
    bus_map: ClassVar[Optional[Mapping[int, int]]] = None
    #: The adapter bus of a number :attr:`bus_map` does not name (None: such
    #: a number does not exist).
    default_bus: ClassVar[Optional[int]] = None

    def __init__(self, bus: Union[int, str, None] = 0, force: bool = False, *, device: DeviceLike = None) -> None:
        self._adapter: Optional[Adapter] = None
        self._bus = 0
        self._device_argument = device
        self._pec = 0
        #: Always None: there is no i2c-dev file descriptor underneath.
        self.fd: Optional[int] = None
        self.funcs = I2cFunc(0)
        self.address: Optional[int] = None
        self.force = force
        if bus is not None:
            self.open(bus)

    # -- lifetime ------------------------------------------------------------------
    def open(self, bus: Union[int, str]) -> None:
        """Opens `bus` (closing the bus open before)."""
        number = self._adapter_bus(bus)
        self.close()
        adapter = attach(self._device_argument)
        try:
            adapter.i2c_setup(number, None, _SMBUS_FREQUENCY)
        except BaseException:
            adapter.release()
            raise
        self._adapter = adapter
        self._bus = number
        self.funcs = _FUNCS

    def close(self) -> None:
        """Closes the bus; the adapter too when this object opened it and is
        its last user. Safe to call twice."""
        adapter, self._adapter = self._adapter, None
        if adapter is not None:
            adapter.release()

    def __enter__(self) -> "SMBus":
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        state = f"bus {bus_name(self._bus)}" if self._adapter is not None else "closed"
        return f"<rirevovozo.smbus2.SMBus {state}>"

    @classmethod
    def _adapter_bus(cls, bus: object) -> int:
        """The adapter bus that `bus`, as the script gives it, stands for."""
        if isinstance(bus, str):
            match = re.fullmatch(r"(?:/dev/i2c-)?(\d+)", bus)
            if match is None:
                raise FileNotFoundError(errno.ENOENT, "No such file or directory", bus)
            number = int(match.group(1))
        else:
            value = getattr(bus, "value", bus)
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"Unexpected type(bus)={type(bus).__name__}: give a bus number or /dev/i2c-N path")
            number = value
        if cls.bus_map is not None:
            mapped = cls.bus_map.get(number, cls.default_bus)
            if mapped is None:
                names = ", ".join(f"{n} (bus {bus_name(b)})" for n, b in sorted(cls.bus_map.items()))
                raise FileNotFoundError(errno.ENOENT, f"No such file or directory: bus {number} is not mapped onto "
                                        f"the adapter (mapped: {names or 'none'}; add --bus {number}=A or =B)",
                                        f"/dev/i2c-{number}")
            number = mapped
        if number not in (0, 1):
            raise FileNotFoundError(errno.ENOENT, "No such file or directory: the adapter has buses 0 (A) and 1 (B)",
                                    f"/dev/i2c-{number}")
        return number

    def _live(self) -> Adapter:
        if self._adapter is None:
            raise OSError(errno.EBADF, "Bad file descriptor: the bus is not open")
        return self._adapter

    # -- packet error checking -------------------------------------------------------
    @property
    def pec(self) -> int:
        """1 when SMBus calls carry a packet error code (PEC), else 0."""
        return self._pec

    @pec.setter
    def pec(self, enable: int) -> None:
        self.enable_pec(bool(enable))

    def enable_pec(self, enable: bool = True) -> None:
        """Adds a PEC byte to the SMBus calls (not to the quick command or
        the I2C block calls, as Linux does) and checks the PEC of the
        answers: a wrong one is ``OSError(EBADMSG)``."""
        self._pec = int(bool(enable))

    # -- one SMBus transaction ---------------------------------------------------------
    def _run(self, ops: Sequence[I2cOp]) -> list[bytes]:
        adapter = self._live()
        return adapter.i2c_execute(self._bus, adapter.i2c_plan(ops))

    def _transact(self, address: int, write: Optional[bytes], read: int, *, smbus: bool = True) -> bytes:
        """A write of `write` and/or a read of `read` bytes, with the PEC
        when it is on and the call is an SMBus one."""
        self.address = address
        pec = bool(self._pec) and smbus
        if not pec and write is not None and 0 < len(write) <= MAX_SUBADDRESS and 0 < read <= MAX_TRANSFER:
            # The common register read: one adapter command.
            return self._live().i2c_register_read(self._bus, address, write, read)
        ops: list[I2cOp] = []
        if write is not None:
            trailer = bytes([_crc8(bytes([address << 1]) + write)]) if pec and not read else b""
            ops.append(I2cOp(address, write + trailer))
        if read:
            ops.append(I2cOp(address, None, read + (1 if pec else 0)))
        results = self._run(ops)
        if not read:
            return b""
        data = results[-1]
        if pec:
            data = self._checked(address, write, data)
        return data

    @staticmethod
    def _checked(address: int, write: Optional[bytes], data: bytes) -> bytes:
        covered = (bytes([address << 1]) + write if write is not None else b"") + bytes([(address << 1) | 1])
        expected = _crc8(covered + data[:-1])
        if data[-1] != expected:
            raise OSError(errno.EBADMSG, f"Bad message: PEC 0x{data[-1]:02X} from 0x{address:02X} does not match "
                                         f"the data (expected 0x{expected:02X})")
        return data[:-1]

    # -- the SMBus calls ---------------------------------------------------------------
    def write_quick(self, i2c_addr: int, force: Optional[bool] = None) -> None:
        """Addresses the target and stops (a write of no bytes)."""
        self._transact(_address(i2c_addr), b"", 0, smbus=False)

    def read_byte(self, i2c_addr: int, force: Optional[bool] = None) -> int:
        """One byte read without a register."""
        return self._transact(_address(i2c_addr), None, 1)[0]

    def write_byte(self, i2c_addr: int, value: int, force: Optional[bool] = None) -> None:
        """One byte written without a register."""
        address = _address(i2c_addr)
        self._transact(address, bytes([_byte(value, "value")]), 0)

    def read_byte_data(self, i2c_addr: int, register: int, force: Optional[bool] = None) -> int:
        """The byte at `register`."""
        address = _address(i2c_addr)
        return self._transact(address, bytes([_byte(register, "register")]), 1)[0]

    def write_byte_data(self, i2c_addr: int, register: int, value: int, force: Optional[bool] = None) -> None:
        """Writes one byte to `register`."""
        address = _address(i2c_addr)
        self._transact(address, bytes([_byte(register, "register"), _byte(value, "value")]), 0)

    def read_word_data(self, i2c_addr: int, register: int, force: Optional[bool] = None) -> int:
        """The 16-bit word at `register`, low byte first (as SMBus sends words)."""
        address = _address(i2c_addr)
        return int.from_bytes(self._transact(address, bytes([_byte(register, "register")]), 2), "little")

    def write_word_data(self, i2c_addr: int, register: int, value: int, force: Optional[bool] = None) -> None:
        """Writes a 16-bit word to `register`, low byte first."""
        address = _address(i2c_addr)
        word = _word(value).to_bytes(2, "little")
        self._transact(address, bytes([_byte(register, "register")]) + word, 0)

    def process_call(self, i2c_addr: int, register: int, value: int, force: Optional[bool] = None) -> int:
        """Writes a word to `register` and reads the word answered, in one transaction."""
        address = _address(i2c_addr)
        word = _word(value).to_bytes(2, "little")
        return int.from_bytes(self._transact(address, bytes([_byte(register, "register")]) + word, 2), "little")

    def read_block_data(self, i2c_addr: int, register: int, force: Optional[bool] = None) -> list[int]:
        """An SMBus block read: the target answers a count, then that many
        bytes (up to 255).

        The adapter needs the length of a read before it starts, so the
        transaction reads ahead 32 bytes (SMBus 2.0's largest block); a
        target that announces more is asked again, reading the whole block
        in a second transaction."""
        address = _address(i2c_addr)
        command = bytes([_byte(register, "register")])
        pec = self._pec
        answer = self._transact(address, command, 1 + I2C_SMBUS_BLOCK_MAX + pec, smbus=False)
        if 1 + answer[0] + pec > len(answer):
            answer = self._transact(address, command, 1 + answer[0] + pec, smbus=False)
        return self._block(address, command, answer)

    def write_block_data(self, i2c_addr: int, register: int, data: Sequence[int],
                         force: Optional[bool] = None) -> None:
        """An SMBus block write: `register`, a count, then `data` (up to 255 bytes)."""
        address = _address(i2c_addr)
        block = _data(data, _BLOCK_COUNT_MAX, "block")
        self._transact(address, bytes([_byte(register, "register"), len(block)]) + block, 0)

    def block_process_call(self, i2c_addr: int, register: int, data: Sequence[int],
                           force: Optional[bool] = None) -> list[int]:
        """Writes a block to `register`, then reads the block answered, in
        one transaction. The read covers the largest block (1 + 255 bytes),
        since its count arrives only with it."""
        address = _address(i2c_addr)
        block = _data(data, _BLOCK_COUNT_MAX, "block")
        command = bytes([_byte(register, "register"), len(block)]) + block
        answer = self._transact(address, command, 1 + _BLOCK_COUNT_MAX + self._pec, smbus=False)
        return self._block(address, command, answer)

    def _block(self, address: int, command: bytes, answer: bytes) -> list[int]:
        """The block of an answer (count, bytes, PEC when on)."""
        count = answer[0]
        if 1 + count + self._pec > len(answer):
            raise OSError(errno.EPROTO, f"Protocol error: 0x{address:02X} announced a block of {count} bytes, "
                                        f"more than it announced before")
        if self._pec:
            self._checked(address, command, answer[:2 + count])
        return list(answer[1:1 + count])

    def read_i2c_block_data(self, i2c_addr: int, register: int, length: int = I2C_SMBUS_BLOCK_MAX,
                            force: Optional[bool] = None) -> list[int]:
        """`length` bytes read from `register` on (an I2C read after a
        repeated START; not cut at 32 bytes)."""
        address = _address(i2c_addr)
        if isinstance(length, bool) or not isinstance(length, int) or not 0 <= length <= MAX_BULK:
            raise ValueError(f"length {length!r} is out of range (0-{MAX_BULK})")
        command = bytes([_byte(register, "register")])
        if length == 0:
            self._transact(address, command, 0, smbus=False)
            return []
        return list(self._transact(address, command, length, smbus=False))

    def write_i2c_block_data(self, i2c_addr: int, register: int, data: Sequence[int],
                             force: Optional[bool] = None) -> None:
        """Writes `register`, then `data`, in one I2C write (not cut at 32 bytes)."""
        address = _address(i2c_addr)
        block = _data(data, MAX_BULK - 1, "data")
        self._transact(address, bytes([_byte(register, "register")]) + block, 0, smbus=False)

    def i2c_rdwr(self, *i2c_msgs: Any) -> None:
        """Runs the messages (ours or smbus2's ``i2c_msg``) as one
        transaction: repeated STARTs between them, one STOP at the end. Read
        messages receive their data in their buffers."""
        if len(i2c_msgs) > _RDWR_MAX_MESSAGES:
            raise OSError(errno.EINVAL, f"Invalid argument: {len(i2c_msgs)} messages, more than "
                                        f"{_RDWR_MAX_MESSAGES} in one transaction")
        ops: list[I2cOp] = []
        for message in i2c_msgs:
            try:
                address, flags, length = int(message.addr), int(message.flags), int(message.len)
            except (AttributeError, TypeError):
                raise TypeError(f"expected i2c_msg objects, not {type(message).__name__}") from None
            _address(address)
            if flags & ~I2C_M_RD:
                raise OSError(errno.EOPNOTSUPP, f"Operation not supported: message flags 0x{flags:04X} "
                                                "(only reads and writes of 7-bit addresses)")
            if flags & I2C_M_RD:
                ops.append(I2cOp(address, None, length))
            else:
                ops.append(I2cOp(address, ctypes.string_at(message.buf, length)))
        results = iter(self._run(ops))
        for message in i2c_msgs:
            if int(message.flags) & I2C_M_RD:
                data = next(results)
                ctypes.memmove(message.buf, data, min(len(data), int(message.len)))


def _parse_buses(text: str) -> tuple[dict[int, int], Optional[int]]:
    """The drop-in's bus map from `text` ("1=0,3=1" or "*=0")."""
    mapping: dict[int, int] = {}
    default: Optional[int] = None
    for item in filter(None, (part.strip() for part in text.split(","))):
        number, _, bus = item.partition("=")
        target = {"A": 0, "B": 1, "0": 0, "1": 1}.get(bus.strip().upper())
        if target is None:
            raise ValueError(f"{BUSES_VARIABLE}: {item!r} does not map onto bus A or B")
        if number.strip() == "*":
            default = target
        elif number.strip().isdigit():
            mapping[int(number)] = target
        else:
            raise ValueError(f"{BUSES_VARIABLE}: {item!r} does not name a bus number")
    return mapping, default


def dropin_class() -> type[SMBus]:
    """The SMBus class the drop-in gives scripts: buses mapped as
    ``RIREVOVOZO_SMBUS_BUSES`` says, and no bus opened until named (as
    ``smbus2.SMBus()``)."""
    mapping, default = _parse_buses(os.environ.get(BUSES_VARIABLE, "*=0"))

    class DropInSMBus(SMBus):
        __doc__ = SMBus.__doc__
        bus_map = mapping
        default_bus = default

        def __init__(self, bus: Union[int, str, None] = None, force: bool = False, *,
                     device: DeviceLike = None) -> None:
            super().__init__(bus, force, device=device)

    DropInSMBus.__name__ = DropInSMBus.__qualname__ = "SMBus"
    return DropInSMBus
