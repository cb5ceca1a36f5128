"""serprog (flashrom's serial flasher protocol on the SPI controller) and
uart pty (the UART as a serial port): the commands that serve until stopped.

Both print what to open on standard output, notes on standard error, and
end with exit code 0 on Ctrl-C or SIGTERM, 2 when the adapter goes away.
"""

from __future__ import annotations

import re
import sys

from .. import errors
from .common import EXIT_OK, BusError, OpenError, Parser, Session, bus_failure, parse_int

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any, Callable

#: Called with the server or bridge once it serves (before the first wait):
#: the tests drive clients and unplug the adapter from here.
serving_started: Callable[[Any], None] = lambda server: None

#: The TCP port served unless --listen names another.
DEFAULT_PORT = 9410
GONE = "Error: the adapter went away (unplugged?)"

# --------------------------------------------------------------------------- serprog


def serprog_parser(sub: Callable[..., Parser]) -> Parser:
    p = sub("serprog", description="Serves flashrom's serial flasher protocol (serprog) on the SPI controller until "
                        "Ctrl-C: run the flashrom command it prints. It listens on 127.0.0.1; --listen on "
                        "another address lets anyone who can reach it rewrite the flash.")
    p.add_argument("-c", "--chip-select", default="0", metavar="CS", help="chip select 0-3 (default 0)")
    p.add_argument("-f", "--frequency", default=None, metavar="HZ",
                   help="SPI clock until flashrom sets one with spispeed= (default 10000000)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--listen", metavar="HOST:PORT", default=f"127.0.0.1:{DEFAULT_PORT}",
                       help=f"TCP address (default 127.0.0.1:{DEFAULT_PORT}; port 0: any free one)")
    where.add_argument("--pty", action="store_true", help="serve on a pseudo-terminal instead of TCP")
    p.add_argument("--link", metavar="PATH", help="with --pty: also make the symlink PATH to the terminal")
    return p


def parse_listen(text: str, parser: Parser) -> tuple[str, int]:
    """HOST:PORT (an IPv6 host in brackets) into (host, port)."""
    match = re.fullmatch(r"\[([^\]]+)\]:(\d+)|([^:\[\]]+):(\d+)", text.strip())
    if match is None:
        parser.usage_error(f"listen address {text!r} is invalid (HOST:PORT, e.g. 127.0.0.1:{DEFAULT_PORT})")
    host = match.group(1) or match.group(3)
    port = int(match.group(2) or match.group(4))
    if not 0 <= port <= 65535:
        parser.usage_error(f"port {port} is out of range (0-65535)")
    return host, port


def _is_loopback(host: str) -> bool:
    import ipaddress

    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def serprog(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    from ..serprog import DEFAULT_FREQUENCY_HZ, SerprogServer

    chip_select = _int_in(args.chip_select, "chip select", 0, 3, parser)
    frequency = DEFAULT_FREQUENCY_HZ if args.frequency is None else _int_in(
        args.frequency, "frequency", 1, 0xFFFFFFFF, parser)
    if args.link and not args.pty:
        parser.usage_error("--link goes with --pty")
    address = None if args.pty else parse_listen(args.listen, parser)
    device = session.device
    try:
        if address is None:
            server = SerprogServer.on_pty(device, args.link, chip_select=chip_select, frequency_hz=frequency)
        else:
            server = SerprogServer.listen(device, address, chip_select=chip_select, frequency_hz=frequency)
    except errors.VelmoError as error:
        raise bus_failure("SPI set-up", error) from error
    except OSError as error:
        where = args.link if address is None else args.listen
        raise OpenError(f"Error: cannot serve on {where}: {error.strerror or error}") from error
    with server:
        port = server.port
        print(f"flashrom -p {server.flashrom_argument()}", flush=True)
        limits = port.limits
        print(f"serprog: chip select {chip_select}, {frequency} Hz, operations of up to {limits.write} bytes out "
              f"and {limits.read} in; Ctrl-C stops", file=sys.stderr, flush=True)
        if address is not None and not _is_loopback(server.address[0]):
            print(f"serprog: warning: listening on {args.listen}: anyone who can reach this port can "
                  "read and rewrite the flash", file=sys.stderr, flush=True)
        return _serve(server, "serprog")


def _serve(server: Any, name: str) -> int:
    from ..bridge import AdapterGone, stop_on_signals

    with stop_on_signals(server.stop_flag):
        serving_started(server)
        try:
            server.serve()
        except AdapterGone:
            raise BusError(GONE) from None
        except KeyboardInterrupt:  # a second Ctrl-C, or one outside the handler
            pass
    reason = server.stop_flag.reason
    print(f"{name}: stopped" + (f" ({reason})" if reason else ""), file=sys.stderr, flush=True)
    return EXIT_OK


def _int_in(text: str, what: str, low: int, high: int, parser: Parser) -> int:
    value = parse_int(text)
    if value is None or not low <= value <= high:
        parser.usage_error(f"{what} {text!r} is invalid ({low}-{high})")
    return value


# --------------------------------------------------------------------------- uart pty


def add_uart_pty(actions: Any) -> Parser:
    """The ``uart pty`` action, added to the uart command's actions."""
    pty: Parser = actions.add_parser(
        "pty", help="a pseudo-terminal bridged to the UART, for serial terminals",
        usage="%(prog)s [-b BAUD] [--format 8N1] [--rtscts] [--link PATH] [OPTIONS]",
        description="Prints the path of a pseudo-terminal bridged to the UART: what is written to it is "
                    "sent, what the UART receives is written to it. Serves until Ctrl-C.")
    pty.add_argument("-b", "--baud", default="115200", help="baud rate (default 115200)")
    pty.add_argument("--format", default="8N1", help="data bits, parity, stop bits (default 8N1)")
    pty.add_argument("--rtscts", action="store_true", help="hardware handshake")
    pty.add_argument("--link", metavar="PATH", help="also make the symlink PATH to the terminal")
    pty.set_defaults(leaf_parser=pty)
    return pty


def uart_pty(args: argparse.Namespace, session: Session, settings: tuple[Any, ...]) -> int:
    from ..uart_bridge import UartBridge

    device = session.device
    try:
        bridge = UartBridge(device, settings, link=args.link)
    except errors.VelmoError as error:
        raise bus_failure("UART", error) from error
    except OSError as error:
        raise OpenError(f"Error: cannot make the terminal {args.link or ''}: {error.strerror or error}") from error
    with bridge:
        print(bridge.pty.path, flush=True)
        if bridge.pty.link is not None:
            print(f"uart pty: {bridge.pty.link} -> {bridge.pty.path}", file=sys.stderr, flush=True)
        print("uart pty: Ctrl-C stops", file=sys.stderr, flush=True)
        try:
            return _serve(bridge, "uart pty")
        except errors.VelmoError as error:
            raise bus_failure("UART send", error) from error
