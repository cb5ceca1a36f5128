"""uart send and uart monitor (uart pty, which serves the UART as a terminal,
is in serve)."""

from __future__ import annotations

import argparse
import re

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Optional

    #: The arguments of ``uart_init``, in its order.
    UartSettings = tuple[UartBaudRate, UartHwHandshake, UartParity, UartDataSize, UartStopBit]

from .. import UartBaudRate, UartDataSize, UartHwHandshake, UartParity, UartStopBit, errors
from .common import EXIT_OK, Monitor, Parser, Session, bus_failure, int_in

_FRAME = re.compile(r"([78])([NEO])([12])", re.IGNORECASE)


def uart_parser(sub: Callable[..., Parser]) -> Parser:
    p = sub("uart")
    actions = p.add_subparsers(dest="uart_action", required=True, parser_class=Parser, prog="rirevovozo uart",
                              metavar="ACTION")
    send = actions.add_parser("send", help="send text (or --hex bytes)",
                              usage="%(prog)s [-b BAUD] [--format 8N1] [--rtscts] [--hex] [OPTIONS] DATA...")
    monitor = actions.add_parser("monitor", help="print what arrives, one line per chunk",
                                 usage="%(prog)s [-n NUM] [--idle-timeout MS] [--send DATA] [-b BAUD] "
                                       "[--format 8N1] [--hex] [OPTIONS]")
    for q in (send, monitor):
        q.add_argument("-b", "--baud", default="115200", help="baud rate (default 115200)")
        q.add_argument("--format", default="8N1", help="data bits, parity, stop bits (default 8N1)")
        q.add_argument("--rtscts", action="store_true", help="hardware handshake")
        q.add_argument("--hex", action="store_true", help="DATA are byte values, not text")
    send.add_argument("data", nargs="+", metavar="DATA")
    monitor.add_argument("-n", "--num-events", type=int, metavar="NUM", help="exit after NUM chunks")
    monitor.add_argument("--idle-timeout", type=int, metavar="MS", help="exit after MS without data")
    monitor.add_argument("--send", metavar="DATA", help="send DATA once listening (loopback checks, probes)")
    send.set_defaults(leaf_parser=send)
    monitor.set_defaults(leaf_parser=monitor)
    from . import serve

    serve.add_uart_pty(actions)
    return p


def _uart_settings(args: argparse.Namespace, parser: Parser) -> UartSettings:
    baud: Optional[UartBaudRate] = getattr(UartBaudRate, f"BAUD_{args.baud}", None)
    if baud is None:
        rates = ", ".join(m.name.removeprefix("BAUD_") for m in UartBaudRate)
        parser.usage_error(f"baud rate {args.baud!r} is not supported ({rates})")
    frame = _FRAME.fullmatch(args.format)
    if frame is None:
        parser.usage_error(f"format {args.format!r} is invalid (e.g. 8N1, 7E2)")
    bits, parity, stop = frame.groups()
    return (baud, UartHwHandshake.ENABLED if args.rtscts else UartHwHandshake.DISABLED,
            {"n": UartParity.NONE, "e": UartParity.EVEN, "o": UartParity.ODD}[parity.lower()],
            UartDataSize.BITS_8 if bits == "8" else UartDataSize.BITS_7,
            UartStopBit.ONE if stop == "1" else UartStopBit.TWO)


def _uart_payload(words: list[str], as_hex: bool, parser: Parser) -> bytes:
    if as_hex:
        return bytes(int_in(w, "byte", 0, 0xFF, parser) for w in words)
    return " ".join(words).encode()


def uart(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    parser = args.leaf_parser
    settings = _uart_settings(args, parser)
    if args.uart_action == "pty":
        from . import serve

        return serve.uart_pty(args, session, settings)
    if args.uart_action == "send":
        payload = _uart_payload(args.data, args.hex, parser)
    else:
        payload = _uart_payload([args.send], args.hex, parser) if args.send else b""
    device = session.device
    monitor = Monitor(device)
    try:
        if args.uart_action == "monitor":
            device.on_notification(monitor)
        device.uart_init(*settings)
        if payload:
            device.uart_send_message(payload)
    except errors.VelmoError as error:
        raise bus_failure("UART", error) from error
    if args.uart_action == "send":
        return EXIT_OK
    from .. import UartRxNotification

    seen = 0
    for stamp, note in monitor.events(args.idle_timeout):
        if not isinstance(note, UartRxNotification):
            continue
        data = bytes(note.data)
        text = data.decode("ascii", "backslashreplace") if not args.hex else ""
        print(f"{stamp:.9f}\t{data.hex(' ')}" + (f"\t{text!r}" if text else ""), flush=True)
        seen += 1
        if args.num_events is not None and seen >= args.num_events:
            break
    return EXIT_OK
