"""i2cdetect, i2cget, i2cset and i2ctransfer after i2c-tools."""

from __future__ import annotations

import argparse
import re

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Optional

from .. import I2cPullUp, errors
from ..device import I2cMessage
from .common import EXIT_OK, Parser, Session, bus_failure, confirm, number, parse_int

BUS_HELP = "I2C bus: 0 or A, 1 or B"
DEFAULT_FREQUENCY_HZ = 100_000
MAX_TRANSFER = 1024  # the largest transfer the adapter takes on the command path


def add_bus_options(parser: Parser) -> None:
    parser.add_argument("-y", action="store_true", help="do not ask for confirmation")
    parser.add_argument("-f", action="store_true", help="accepted for i2c-tools compatibility (no effect)")
    parser.add_argument("-a", action="store_true", help="allow addresses 0x00-0x07 and 0x78-0x7f")
    parser.add_argument("--frequency", type=int, default=DEFAULT_FREQUENCY_HZ, metavar="HZ",
                        help=f"bus clock (default {DEFAULT_FREQUENCY_HZ})")


def parse_bus(text: str, parser: Parser) -> int:
    name = text.strip().lower().removeprefix("i2c-")
    if name in ("a", "b"):
        return "ab".index(name)
    value = parse_int(name)
    if value not in (0, 1):
        parser.usage_error(f"I2C bus {text!r} is out of range ({BUS_HELP})")
    return value


def parse_chip(text: str, all_addresses: bool, parser: Parser) -> int:
    low, high = (0x00, 0x7F) if all_addresses else (0x08, 0x77)
    value = parse_int(text)
    if value is None or not low <= value <= high:
        parser.usage_error(f"chip address {text!r} is out of range (0x{low:02x}-0x{high:02x})")
    return value


def init_bus(session: Session, bus: int) -> None:
    try:
        session.device.i2c_controller_init(bus, session.args.frequency, I2cPullUp.KOHM_4_7)
    except errors.VelmoError as error:
        raise bus_failure("Bus setup", error) from error


def _go(args: argparse.Namespace, text: str, default: bool = True) -> bool:
    return bool(args.y) or confirm(text + ("Continue? [Y/n] " if default else "Continue? [y/N] "), default)


_WARNING = "WARNING! This program can confuse your I2C bus, cause data loss and worse!\n"


# --------------------------------------------------------------------------- i2cdetect


def i2cdetect_parser(sub: Callable[..., Parser]) -> Parser:
    p = sub("i2cdetect", description="Scans an I2C bus; prints the grid of i2cdetect.")
    add_bus_options(p)
    p.add_argument("-r", action="store_true", help="probe with a one-byte read instead of the adapter's scan")
    p.add_argument("-q", action="store_true", help="probe with the adapter's scan (the default)")
    p.add_argument("bus", metavar="BUS", help=BUS_HELP)
    p.add_argument("range", nargs="*", metavar="FIRST LAST", help="address range (default 0x08 0x77)")
    return p


def i2cdetect(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    bus = parse_bus(args.bus, parser)
    first, last = (0x00, 0x7F) if args.a else (0x08, 0x77)
    if args.range:
        if len(args.range) != 2:
            parser.usage_error("give both FIRST and LAST")
        first = number(args.range[0], "FIRST", 0x00, 0x7F, parser)
        last = number(args.range[1], "LAST", first, 0x7F, parser)
    if not _go(args, _WARNING + f"I will probe bus {'AB'[bus]}, address range 0x{first:02x}-0x{last:02x}.\n"):
        print("Aborting on user request.")
        return EXIT_OK
    init_bus(session, bus)
    device = session.device
    found: set[int] = set()
    try:
        if args.r:
            for address in range(first, last + 1):
                try:
                    device.i2c_read(bus, address, b"", 1, False)
                    found.add(address)
                except errors.I2cError:
                    pass
        else:
            found = set(device.i2c_scan_bus(bus).addresses_7bit)
    except errors.VelmoError as error:
        raise bus_failure("Scan", error) from error
    print("     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f")
    for row in range(0, 0x80, 0x10):
        cells = []
        for address in range(row, row + 16):
            if address < first or address > last:
                cells.append("   ")
            elif address in found:
                cells.append(f"{address:02x} ")
            else:
                cells.append("-- ")
        print(f"{row:02x}: " + "".join(cells))
    return EXIT_OK


# --------------------------------------------------------------------------- i2cget


def i2cget_parser(sub: Callable[..., Parser]) -> Parser:
    p = sub("i2cget",
            description="Reads a byte (b, default), a word (w) or a block (i, LENGTH bytes, default 32).")
    add_bus_options(p)
    p.add_argument("bus", metavar="BUS", help=BUS_HELP)
    p.add_argument("chip", metavar="CHIP-ADDRESS")
    p.add_argument("rest", nargs="*", metavar="DATA-ADDRESS [MODE [LENGTH]]")
    return p


def i2cget(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    bus = parse_bus(args.bus, parser)
    chip = parse_chip(args.chip, args.a, parser)
    if len(args.rest) > 3:
        parser.usage_error("too many arguments")
    register: Optional[int] = None
    mode = "b"
    length = 1
    if args.rest:
        register = number(args.rest[0], "data address", 0x00, 0xFF, parser)
    if len(args.rest) >= 2:
        mode = args.rest[1]
        if mode not in ("b", "w", "c", "i"):
            parser.usage_error(f"mode {mode!r} is invalid (b, w, c or i)")
    if mode == "i":
        length = 32
    if len(args.rest) == 3:
        if mode != "i":
            parser.usage_error("a length is only valid with mode i")
        length = number(args.rest[2], "length", 1, 32, parser)
    elif mode == "w":
        length = 2
    what = f"data address 0x{register:02x}" if register is not None else "current data address"
    if not _go(args, _WARNING + f"I will read from bus {'AB'[bus]}, chip address 0x{chip:02x}, {what}.\n"):
        print("Aborting on user request.")
        return EXIT_OK
    init_bus(session, bus)
    device = session.device
    try:
        if register is None:
            data = device.i2c_read(bus, chip, b"", 1, False)
        elif mode == "c":
            device.i2c_write(bus, chip, b"", bytes([register]), False)
            data = device.i2c_read(bus, chip, b"", 1, False)
        else:
            data = device.read_register(bus, chip, register, length)
    except errors.VelmoError as error:
        raise bus_failure("Read", error) from error
    if mode == "w":
        print(f"0x{int.from_bytes(data[:2], 'little'):04x}")
    elif mode == "i":
        print(" ".join(f"0x{b:02x}" for b in data))
    else:
        print(f"0x{data[0]:02x}")
    return EXIT_OK


# --------------------------------------------------------------------------- i2cset


def i2cset_parser(sub: Callable[..., Parser]) -> Parser:
    p = sub("i2cset",
            description="Writes a byte (b, default), a word (w) or a block (i) to a data address.")
    add_bus_options(p)
    p.add_argument("-r", action="store_true", help="read back the value and compare")
    p.add_argument("bus", metavar="BUS", help=BUS_HELP)
    p.add_argument("chip", metavar="CHIP-ADDRESS")
    p.add_argument("register", metavar="DATA-ADDRESS")
    p.add_argument("rest", nargs="*", metavar="VALUE... [MODE]")
    return p


def i2cset(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    bus = parse_bus(args.bus, parser)
    chip = parse_chip(args.chip, args.a, parser)
    register = number(args.register, "data address", 0x00, 0xFF, parser)
    values = list(args.rest)
    mode = None
    if values and values[-1] in ("b", "w", "i", "c"):
        mode = values.pop()
    if mode is None:
        mode = "c" if not values else ("b" if len(values) == 1 else "")
    if not mode:
        parser.usage_error("several values need mode i")
    if mode == "c" and values:
        parser.usage_error("mode c takes no value")
    if mode in ("b", "w") and len(values) != 1:
        parser.usage_error(f"mode {mode} takes exactly one value")
    if mode == "i" and not 1 <= len(values) <= 32:
        parser.usage_error("mode i takes 1 to 32 values")
    high = 0xFFFF if mode == "w" else 0xFF
    numbers = [number(v, "value", 0, high, parser) for v in values]
    if mode == "w":
        payload = numbers[0].to_bytes(2, "little")
    else:
        payload = bytes(numbers)
    if not _go(args, _WARNING + f"I will write to bus {'AB'[bus]}, chip address 0x{chip:02x}, "
                                f"data address 0x{register:02x}.\n"):
        print("Aborting on user request.")
        return EXIT_OK
    init_bus(session, bus)
    device = session.device
    try:
        if mode == "c":
            device.i2c_write(bus, chip, b"", bytes([register]), False)
        else:
            device.write_register(bus, chip, register, payload)
    except errors.VelmoError as error:
        raise bus_failure("Write", error) from error
    if args.r and mode in ("b", "w"):
        try:
            back = device.read_register(bus, chip, register, len(payload))
        except errors.VelmoError as error:
            raise bus_failure("Readback", error) from error
        width = 2 * len(payload)
        wrote, got = int.from_bytes(payload, "little"), int.from_bytes(back, "little")
        if back == payload:
            print(f"Value 0x{wrote:0{width}x} written, readback matched")
        else:
            print(f"Warning - data mismatch - wrote 0x{wrote:0{width}x}, read back 0x{got:0{width}x}")
    return EXIT_OK


# --------------------------------------------------------------------------- i2ctransfer

_DESC = re.compile(r"([rw])(\d+)(?:@(\S+))?")


def parse_messages(words: list[str], all_addresses: bool, parser: Parser) -> list[I2cMessage]:
    """i2ctransfer's message list: {r|w}LENGTH[@ADDRESS] and, for writes,
    LENGTH values; a value may end in = (repeat), + (increment), - (decrement)
    or p (pseudo-random) to fill the rest of the message."""
    messages: list[I2cMessage] = []
    address: Optional[int] = None
    index = 0
    while index < len(words):
        word = words[index]
        match = _DESC.fullmatch(word)
        if match is None:
            parser.usage_error(f"invalid message description {word!r} (expected {{r|w}}LENGTH[@ADDRESS])")
        kind, length_text, address_text = match.groups()
        length = int(length_text)
        if not 0 < length <= MAX_TRANSFER:
            parser.usage_error(f"invalid length in {word!r} (1-{MAX_TRANSFER})")
        if address_text is not None:
            address = parse_chip(address_text, all_addresses, parser)
        if address is None:
            parser.usage_error(f"no address given for {word!r}")
        index += 1
        if kind == "r":
            messages.append(I2cMessage(address, length=length, is_read=True))
            continue
        data = bytearray()
        while len(data) < length:
            if index >= len(words):
                parser.usage_error(f"message {word!r} needs {length} data bytes")
            text = words[index]
            index += 1
            suffix = text[-1] if text and text[-1] in "=+-p" else ""
            value = parse_int(text[:-1] if suffix else text)
            if value is None or not 0 <= value <= 0xFF:
                parser.usage_error(f"invalid data byte {text!r}")
            if not suffix:
                data.append(value)
                continue
            while len(data) < length:
                data.append(value)
                value = _next_fill(value, suffix)
        messages.append(I2cMessage(address, bytes(data)))
    if not messages:
        parser.usage_error("no messages given")
    return messages


def _next_fill(value: int, suffix: str) -> int:
    """The byte after `value` in a fill: + and - step with 8-bit wrap-around,
    = repeats, p is i2ctransfer's pseudo-random sequence (XOR 27, add 13,
    rotate left by one bit, all in 8 bits), so the same seed gives the same
    bytes as there."""
    if suffix == "+":
        return (value + 1) & 0xFF
    if suffix == "-":
        return (value - 1) & 0xFF
    if suffix == "p":
        value = ((value ^ 27) + 13) & 0xFF
        return ((value << 1) | (value >> 7)) & 0xFF
    return value


def i2ctransfer_parser(sub: Callable[..., Parser]) -> Parser:
    p = sub("i2ctransfer",
            description="Sends messages in one transfer, e.g. w2@0x50 0x00 0x10 r8. "
                        "Prints the data of each read message on a line.")
    add_bus_options(p)
    p.add_argument("-v", action="store_true", help="print every message")
    p.add_argument("bus", metavar="BUS", help=BUS_HELP)
    p.add_argument("messages", nargs="+", metavar="DESC [DATA]")
    return p


def _describe_message(index: int, message: I2cMessage, data: Optional[bytes] = None) -> str:
    kind = "read" if message.is_read else "write"
    length = message.length if message.is_read else len(message.data)
    text = f"msg {index}: addr 0x{message.address:02x}, {kind}, len {length}"
    shown = message.data if not message.is_read else data
    if shown:
        text += ", buf " + " ".join(f"0x{b:02x}" for b in shown)
    return text


def i2ctransfer(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    bus = parse_bus(args.bus, parser)
    messages = parse_messages(args.messages, args.a, parser)
    listing = "".join(_describe_message(i, m) + "\n" for i, m in enumerate(messages))
    if not _go(args, _WARNING + f"I will send the following messages on bus {'AB'[bus]}:\n\n{listing}\n",
               default=False):
        print("Aborting on user request.")
        return EXIT_OK
    init_bus(session, bus)
    try:
        results = session.device.transfer(bus, messages)
    except errors.VelmoError as error:
        raise bus_failure("Sending messages", error) from error
    reads = iter(results)
    for index, message in enumerate(messages):
        if args.v:
            print(_describe_message(index, message, next(reads) if message.is_read else None))
        elif message.is_read:
            print(" ".join(f"0x{b:02x}" for b in next(reads)))
    return EXIT_OK

