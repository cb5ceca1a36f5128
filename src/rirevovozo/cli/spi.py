"""spi transfer: bytes clocked through the SPI controller."""

from __future__ import annotations

import argparse

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable

from .. import errors
from .common import EXIT_OK, Parser, Session, bus_failure, int_in

#: The most bytes one SPI transfer clocks, and the most data bytes it takes.
SPI_MAX_TRANSFER = 1024


def spi_parser(sub: Callable[..., Parser]) -> Parser:
    p = sub("spi")
    actions = p.add_subparsers(dest="spi_action", required=True, parser_class=Parser, prog="rirevovozo spi",
                              metavar="ACTION")
    t = actions.add_parser("transfer", help="clock bytes out and print the bytes read",
                           usage="%(prog)s [-c CS] [-m MODE] [-f HZ] [-r N] [--lsb-first] [--cs-active-high] "
                                 "[OPTIONS] BYTE...",
                           description="Sends BYTEs (then -r more zero bytes) and prints every byte read.")
    t.add_argument("-c", "--chip-select", default="0", metavar="CS", help="chip select 0-3 (default 0)")
    t.add_argument("-m", "--mode", default="0", metavar="MODE", help="SPI mode 0-3 (default 0)")
    t.add_argument("-f", "--frequency", default="1000000", metavar="HZ", help="clock (default 1000000)")
    t.add_argument("--lsb-first", action="store_true", help="least significant bit first")
    t.add_argument("--cs-active-high", action="store_true", help="chip select active high")
    t.add_argument("-r", "--read", default="0", metavar="N", help="clock N more bytes after BYTEs")
    t.add_argument("data", nargs="*", metavar="BYTE")
    t.set_defaults(leaf_parser=t)
    return p


def spi(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    sub = args.leaf_parser
    chip_select = int_in(args.chip_select, "chip select", 0, 3, sub)
    mode = int_in(args.mode, "SPI mode", 0, 3, sub)
    frequency = int_in(args.frequency, "frequency", 1, 0xFFFFFFFF, sub)
    extra = int_in(args.read, "read length", 0, 0xFFFF, sub)
    data = bytes(int_in(b, "byte", 0, 0xFF, sub) for b in args.data)
    total = len(data) + extra
    if total == 0:
        sub.usage_error("nothing to transfer")
    if total > SPI_MAX_TRANSFER:
        sub.usage_error(f"transfer of {total} bytes is too long ({len(data)} BYTEs and -r {extra}): "
                        f"the adapter clocks at most {SPI_MAX_TRANSFER} bytes per transfer")
    device = session.device
    try:
        device.spi_controller_init(1 if args.lsb_first else 0, mode, 0, chip_select,
                                   1 if args.cs_active_high else 0, frequency)
        reply = device.spi_transfer(data, total, chip_select=chip_select)
    except errors.VelmoError as error:
        raise bus_failure("SPI transfer", error) from error
    print(" ".join(f"0x{b:02x}" for b in reply))
    return EXIT_OK
