"""I3C: i3c daa, i3c list, i3c ccc, i3ctransfer (after i3c-tools) and i3cmon."""

from __future__ import annotations

import argparse

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Optional

from .. import I3cHotJoinNotification, I3cIbiNotification, I3cPushPullRate, errors
from .common import EXIT_OK, BusError, Monitor, Parser, Session, bus_failure, describe, parse_int

# The CCCs of DeviceFacade (i3c_ccc_NAME): the arguments each takes after the
# name on the command line. Kinds: "addr" a 7-bit address, "u8", "u16",
# "u8?" an optional byte, "bytes*" the remaining bytes (optional),
# "addrs+" one or more addresses.
CCCS: dict[str, tuple[tuple[str, str], ...]] = {
    "rstdaa": (),
    "entdaa": (),
    "setdasa": (("STATIC", "addr"), ("DYNAMIC", "addr")),
    "setaasa": (("STATIC...", "addrs+"),),
    "setnewda": (("OLD", "addr"), ("NEW", "addr")),
    "getpid": (("TARGET", "addr"),),
    "getbcr": (("TARGET", "addr"),),
    "getdcr": (("TARGET", "addr"),),
    "getstatus": (("TARGET", "addr"), ("DEFBYTE", "u8?")),
    "getcaps": (("TARGET", "addr"), ("DEFBYTE", "u8?")),
    "getmxds": (("TARGET", "addr"),),
    "getxtime": (("TARGET", "addr"),),
    "getmwl": (("TARGET", "addr"),),
    "getmrl": (("TARGET", "addr"),),
    "setmwl_broadcast": (("MWL", "u16"),),
    "setmwl_direct": (("TARGET", "addr"), ("MWL", "u16")),
    "setmrl_broadcast": (("MRL", "u16"), ("IBILEN", "u8?")),
    "setmrl_direct": (("TARGET", "addr"), ("MRL", "u16"), ("IBILEN", "u8?")),
    "rstact_broadcast": (("DEFBYTE", "u8"),),
    "rstact_direct": (("TARGET", "addr"), ("DEFBYTE", "u8"), ("DIRECTION", "u8")),
    "rstgrpa_broadcast": (),
    "rstgrpa_direct": (("TARGET", "addr"),),
    "setgrpa_direct": (("TARGET", "addr"), ("GRPA", "addr")),
    "enec_broadcast": (("EVENTS", "u8"),),
    "disec_broadcast": (("EVENTS", "u8"),),
    "enec_direct": (("TARGET", "addr"), ("EVENTS", "u8")),
    "disec_direct": (("TARGET", "addr"), ("EVENTS", "u8")),
    "setxtime_broadcast": (("SUBCMD", "u8"), ("DATA...", "bytes*")),
    "setxtime_direct": (("TARGET", "addr"), ("SUBCMD", "u8"), ("DATA...", "bytes*")),
    "setbuscon_broadcast": (("CONTEXT", "u8"), ("DATA...", "bytes*")),
    **{f"entas{n}_broadcast": () for n in range(4)},
    **{f"entas{n}_direct": (("TARGET", "addr"),) for n in range(4)},
}

# The most bytes the adapter writes ahead of a read in one transfer.
MAX_SUBADDRESS = 4

_LIMITS = {"addr": 0x7F, "addrs+": 0x7F, "u8": 0xFF, "u8?": 0xFF, "bytes*": 0xFF, "u16": 0xFFFF}


def ccc_usage() -> str:
    return "; ".join(f"{name} {' '.join(a for a, _ in spec)}".strip() for name, spec in sorted(CCCS.items()))


def parse_ccc(name: str, words: list[str], parser: Parser) -> tuple[str, list[Any]]:
    key = name.lower().removeprefix("i3c_ccc_")
    spec = CCCS.get(key)
    if spec is None:
        parser.usage_error(f"unknown CCC {name!r}; known: {', '.join(sorted(CCCS))}")
    values: list[Any] = []
    rest = list(words)
    for arg, kind in spec:
        limit = _LIMITS[kind]
        if kind in ("addrs+", "bytes*"):
            items = [_value(w, arg, limit, parser) for w in rest]
            rest = []
            if kind == "addrs+":
                if not items:
                    parser.usage_error(f"{key} needs {arg}")
                values.append(items)
            else:
                values.append(bytes(items) if items else None)
            continue
        if not rest:
            if kind == "u8?":
                values.append(None)
                continue
            parser.usage_error(f"{key} needs {' '.join(a for a, _ in spec)}")
        values.append(_value(rest.pop(0), arg, limit, parser))
    if rest:
        parser.usage_error(f"too many arguments for {key} (takes {' '.join(a for a, _ in spec) or 'none'})")
    return key, values


def _value(text: str, what: str, limit: int, parser: Parser) -> int:
    value = parse_int(text)
    if value is None or not 0 <= value <= limit:
        parser.usage_error(f"{what.rstrip('.')} {text!r} is invalid (0-0x{limit:X})")
    return value


def _pid(pid: bytes) -> str:
    return bytes(pid).hex(":")


def print_table(table: list[dict[str, Any]]) -> None:
    print(f"{'STATIC':<7} {'DYNAMIC':<8} {'PID':<18} {'BCR':<5} {'DCR':<5} {'MWL':>5} {'MRL':>5} {'IBI':>4}")
    for t in table:
        static = f"0x{t['static_address']:02x}" if t["static_address"] else "-"
        dynamic = f"0x{t['dynamic_address']:02x}" if t["dynamic_address"] else "-"
        print(f"{static:<7} {dynamic:<8} {_pid(t['pid']):<18} 0x{t['bcr']:02x}  0x{t['dcr']:02x}  "
              f"{t['mwl']:>5} {t['mrl']:>5} {t['max_ibi_payload_length']:>4}")


# --------------------------------------------------------------------------- parsers


def i3c_parser(sub: Callable[..., Parser]) -> Parser:
    p = sub("i3c")
    actions = p.add_subparsers(dest="i3c_action", required=True, parser_class=Parser, prog="rirevovozo i3c",
                              metavar="ACTION")
    daa = actions.add_parser("daa", help="initialise the controller, assign dynamic addresses, print the table",
                             usage="%(prog)s [--rate RATE] [OPTIONS]")
    daa.add_argument("--rate", default="PUSH_PULL_12_5_MHZ_DC_50", help="push-pull rate (I3cPushPullRate name)")
    actions.add_parser("list", help="the target table: addresses, PID, BCR, DCR, MWL, MRL, IBI payload size",
                       usage="%(prog)s [OPTIONS]")
    ccc = actions.add_parser("ccc", help="send a CCC", description="Known CCCs and their arguments: " + ccc_usage(),
                             usage="%(prog)s [--flags FLAGS] [OPTIONS] NAME [TARGET] [ARGS]...")
    ccc.add_argument("--flags", default="0", help="I3cTransferFlags value (default 0)")
    ccc.add_argument("name", metavar="NAME")
    ccc.add_argument("args", nargs="*", metavar="ARG")
    for leaf in (daa, ccc):
        leaf.set_defaults(leaf_parser=leaf)
    actions.choices["list"].set_defaults(leaf_parser=actions.choices["list"])
    return p


def i3ctransfer_parser(sub: Callable[..., Parser]) -> Parser:
    p = sub("i3ctransfer",
            description="Sends -w and -r messages in order (a write of up to 4 bytes then a read: one "
                        "transfer with a repeated START; a longer write goes first, on its own); prints the "
                        "data read as i3ctransfer does.")
    p.add_argument("-a", "--address", required=True, metavar="ADDR", help="dynamic address of the target")
    p.add_argument("-w", "--write", action="append", dest="messages", type=lambda s: ("w", s), metavar="DATA",
                   help="comma-separated bytes, e.g. 0xde,0xad")
    p.add_argument("-r", "--read", action="append", dest="messages", type=lambda s: ("r", s), metavar="LEN",
                   help="number of bytes to read")
    return p


def i3cmon_parser(sub: Callable[..., Parser]) -> Parser:
    p = sub("i3cmon", description="One line per event: timestamp, "
            "ibi ADDRESS [payload], or hot-join PID bcr dcr address.")
    p.add_argument("-n", "--num-events", type=int, metavar="NUM", help="exit after NUM events")
    p.add_argument("--idle-timeout", type=int, metavar="MS", help="exit after MS without events")
    return p


# --------------------------------------------------------------------------- commands


def i3c(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    leaf: Parser = args.leaf_parser
    if args.i3c_action == "daa":
        rate = getattr(I3cPushPullRate, args.rate.upper(), None)
        if rate is None:
            leaf.usage_error(f"unknown rate {args.rate!r}")
        device = session.device
        try:
            device.i3c_controller_init(rate, 1, 1, 0)
            device.i3c_init_bus([])
            table = device.i3c_get_device_table()
        except errors.VelmoError as error:
            raise bus_failure("DAA", error) from error
        print_table(table)
        return EXIT_OK
    if args.i3c_action == "list":
        try:
            table = session.device.i3c_get_device_table()
        except errors.VelmoError as error:
            raise bus_failure("Reading the target table", error) from error
        print_table(table)
        return EXIT_OK
    flags = _value(args.flags, "flags", 0xFF, leaf)
    key, values = parse_ccc(args.name, args.args, leaf)
    method = getattr(session.device, f"i3c_ccc_{key}")
    try:
        result = method(*values) if key == "entdaa" else method(*values, flags)
    except errors.VelmoError as error:
        raise bus_failure(key.upper().split("_")[0], error) from error
    _print_result(key, result)
    return EXIT_OK


def _print_result(key: str, result: Any) -> None:
    if result is None:
        return
    if key == "getpid":
        print(_pid(result))
    elif isinstance(result, (bytes, bytearray)):
        print(" ".join(f"0x{b:02x}" for b in result))
    elif key == "getmrl":
        mrl, ibi = result
        print(f"{mrl}" + (f" {ibi}" if ibi is not None else ""))
    elif key in ("getbcr", "getdcr", "rstact_direct"):
        print(f"0x{result:02x}")
    else:
        print(result)


def i3ctransfer(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    address = _value(args.address, "address", 0x7F, parser)
    plan: list[tuple[str, Any]] = []
    for kind, text in args.messages or []:
        if kind == "r":
            plan.append(("r", _value(text, "read length", 0xFFFF, parser)))
        else:
            items = [w for w in text.replace(" ", ",").split(",") if w]
            if not items:
                parser.usage_error("empty write")
            plan.append(("w", bytes(_value(w, "data byte", 0xFF, parser) for w in items)))
    if not plan:
        parser.usage_error("give at least one -w or -r")
    device = session.device
    received: list[Optional[bytes]] = []
    index = 0
    try:
        while index < len(plan):
            kind, value = plan[index]
            following = plan[index + 1] if index + 1 < len(plan) else None
            if kind == "w" and following is not None and following[0] == "r" and len(value) <= MAX_SUBADDRESS:
                # A short write and a read: the adapter's subaddress read,
                # one transfer with a repeated START. A longer write goes as
                # a transfer of its own, the read after it.
                received += [None, device.i3c_sdr_read(address, value, following[1])]
                index += 2
            elif kind == "w":
                device.i3c_sdr_write(address, b"", value)
                received.append(None)
                index += 1
            else:
                received.append(device.i3c_sdr_read(address, b"", value))
                index += 1
    except errors.VelmoError as error:
        raise BusError(f"Error: transfer failed on message {len(received)}: {describe(error)}") from error
    for number, data in enumerate(received):
        print(f"Success on message {number}")
        if data is not None:
            print("  received data:")
            for byte in data:
                print(f"    0x{byte:02x}")
    return EXIT_OK


def i3cmon(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    device = session.device
    monitor = Monitor(device)
    device.on_notification(monitor)
    seen = 0
    for stamp, note in monitor.events(args.idle_timeout):
        if isinstance(note, I3cIbiNotification):
            payload = bytes(note.payload).hex(" ")
            line = f"{stamp:.9f}\tibi\t0x{note.address:02x}" + (f"\t{payload}" if payload else "")
        elif isinstance(note, I3cHotJoinNotification):
            line = (f"{stamp:.9f}\thot-join\t{_pid(note.pid)}\tbcr 0x{note.bcr:02x}\tdcr 0x{note.dcr:02x}"
                    f"\taddress 0x{note.dynamic_address:02x}")
        else:
            continue
        print(line, flush=True)
        seen += 1
        if args.num_events is not None and seen >= args.num_events:
            break
    return EXIT_OK
