"""list, info, spi transfer, uart send/monitor, gpioget/gpioset/gpiomon and udev."""

from __future__ import annotations

import argparse
import re

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable

from .. import (
    DeviceFacade,
    GpioFunctionality,
    GpioTriggerType,
    UartBaudRate,
    UartDataSize,
    UartHwHandshake,
    UartParity,
    UartStopBit,
    errors,
)
from ..device import UDEV_HINT, list_adapters, no_adapter_message
from .common import EXIT_OK, WITHOUT_HARDWARE, Monitor, OpenError, Parser, Session, bus_failure, parse_int

#: The most bytes one SPI transfer clocks, and the most data bytes it takes.
SPI_MAX_TRANSFER = 1024

# --------------------------------------------------------------------------- list and info


def list_parser(sub: Callable[..., Parser]) -> Parser:
    return sub("list", description="One line per adapter: path, serial number, "
               "model, and whether it can be opened (and why not).")


def list_command(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    adapters = list_adapters()
    if not adapters:
        # As a failed open: the same words, and the exit code that scripts test.
        raise OpenError(f"Error: {no_adapter_message(WITHOUT_HARDWARE)}")
    missing_permission = False
    for adapter in adapters:
        if adapter.problem:
            state = f"cannot be opened: {adapter.problem}"
            missing_permission = True
        elif not _opens(adapter.path, args.timeout):
            state = "cannot be opened: in use by another program, or not answering"
        else:
            state = "ok"
        product = adapter.product_name or "?"
        print(f"{adapter.path}\t{adapter.serial_number or '-'}\t{adapter.model} ({product})\t{state}")
    if missing_permission:
        print(f"to fix the permissions: {UDEV_HINT}")
    return EXIT_OK


def _opens(path: str, timeout_ms: int) -> bool:
    """Whether the adapter at `path` can be opened now (it is closed again)."""
    probe = DeviceFacade(timeout_ms=timeout_ms)
    try:
        return bool(probe.connect(path))
    finally:
        probe.disconnect()


def info_parser(sub: Callable[..., Parser]) -> Parser:
    return sub("info")


def info(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    from .. import make_device_info

    device = session.device
    # What the USB bus already told about the adapter is not asked again:
    # one round trip per string, per configuration and per measurement.
    known = next((record for record in list_adapters() if record.path == device.path), None)
    try:
        if known is not None:
            manufacturer, product, serial = known.manufacturer, known.product_name, known.serial_number
        else:
            manufacturer, product, serial = (device.get_usb_string(index) for index in (1, 2, 3))
        firmware = device.get_usb_string(4)
        hardware = device.get_usb_string(5)
        webusb, cdc, cdc_mode = device.get_usb_config()
        # I2C, UART, SPI and GPIO share one supply: one measurement for all four.
        shared = device.i2c_get_bus_voltage()
        i3c = device.i3c_get_bus_voltage()
    except errors.VelmoError as error:
        raise bus_failure(f"{error.operation or 'Query'}", error) from error
    rows = [
        ("path", device.path),
        ("manufacturer", manufacturer),
        ("product", product),
        ("model", make_device_info(manufacturer, product, serial, hardware, firmware).model.name),
        ("serial", serial),
        ("hardware", hardware),
        ("firmware", firmware),
        ("library", device.get_version()),
        ("usb", f"webusb {webusb}, cdc {cdc}, cdc mode {cdc_mode}"),
        ("bulk", "available" if device.is_bulk_transport_available() else "not available"),
    ]
    rows += [(f"{name} voltage", f"{shared} mV") for name in ("I2C", "UART", "SPI", "GPIO")]
    rows.append(("I3C voltage", f"{i3c[0]} mV, {i3c[1]} mV"))
    for key, value in rows:
        print(f"{key + ':':<15}{value}")
    return EXIT_OK


# --------------------------------------------------------------------------- SPI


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
    chip_select = _int_in(args.chip_select, "chip select", 0, 3, sub)
    mode = _int_in(args.mode, "SPI mode", 0, 3, sub)
    frequency = _int_in(args.frequency, "frequency", 1, 0xFFFFFFFF, sub)
    extra = _int_in(args.read, "read length", 0, 0xFFFF, sub)
    data = bytes(_int_in(b, "byte", 0, 0xFF, sub) for b in args.data)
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


def _int_in(text: str, what: str, low: int, high: int, parser: Parser) -> int:
    value = parse_int(text)
    if value is None or not low <= value <= high:
        parser.usage_error(f"{what} {text!r} is invalid ({low}-{high})")
    return value


# --------------------------------------------------------------------------- UART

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


def _uart_settings(args: argparse.Namespace, parser: Parser) -> tuple[object, ...]:
    baud = getattr(UartBaudRate, f"BAUD_{args.baud}", None)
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
        return bytes(_int_in(w, "byte", 0, 0xFF, parser) for w in words)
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


# --------------------------------------------------------------------------- GPIO

_LINE = re.compile(r"(?:gpio[_-]?)?([1-6])", re.IGNORECASE)
_VALUES = {"1": 1, "active": 1, "on": 1, "true": 1, "0": 0, "inactive": 0, "off": 0, "false": 0}


def parse_line(text: str, parser: Parser) -> int:
    """The pin index (0-5) of a line given as 1-6 or GPIO1-GPIO6."""
    match = _LINE.fullmatch(text.strip())
    if match is None:
        parser.usage_error(f"unknown line {text!r} (1-6 or GPIO1-GPIO6)")
    return int(match.group(1)) - 1


def _gpio_common(p: Parser) -> None:
    p.add_argument("-l", "--active-low", action="store_true", help="treat the lines as active low")


def gpioget_parser(sub: Callable[..., Parser]) -> Parser:
    get = sub("gpioget", description="Prints \"LINE\"=active|inactive per line.")
    _gpio_common(get)
    get.add_argument("-a", "--as-is", action="store_true", help="do not switch the lines to input")
    get.add_argument("--numeric", action="store_true", help="print 1 and 0")
    get.add_argument("-u", "--unquoted", action="store_true", help="do not quote the line names")
    get.add_argument("lines", nargs="+", metavar="LINE")
    return get


def gpioset_parser(sub: Callable[..., Parser]) -> Parser:
    put = sub("gpioset", description="Drives each LINE=VALUE (1/0, active/inactive, "
              "on/off, true/false); the adapter keeps the level after the command ends.")
    _gpio_common(put)
    put.add_argument("assignments", nargs="+", metavar="LINE=VALUE")
    return put


def gpiomon_parser(sub: Callable[..., Parser]) -> Parser:
    mon = sub("gpiomon", description="One line per edge: timestamp, edge, line.")
    _gpio_common(mon)
    mon.add_argument("-e", "--edges", choices=("rising", "falling", "both"), default="both")
    mon.add_argument("-n", "--num-events", type=int, metavar="NUM", help="exit after NUM events")
    mon.add_argument("--idle-timeout", type=int, metavar="MS", help="exit after MS without events")
    mon.add_argument("-u", "--unquoted", action="store_true", help="do not quote the line names")
    mon.add_argument("lines", nargs="+", metavar="LINE")
    return mon


def _label(text: str, unquoted: bool) -> str:
    return text if unquoted else f'"{text}"'


def gpioget(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    pins = [parse_line(t, parser) for t in args.lines]
    device = session.device
    levels = []
    try:
        for pin in pins:
            if not args.as_is:
                device.gpio_configure_pin(pin, GpioFunctionality.DIGITAL_INPUT)
            levels.append(int(device.gpio_digital_read(pin)) ^ int(args.active_low))
    except errors.VelmoError as error:
        raise bus_failure("GPIO read", error) from error
    if args.numeric:
        print(" ".join(str(level) for level in levels))
    else:
        print(" ".join(f"{_label(t, args.unquoted)}={'active' if level else 'inactive'}"
                       for t, level in zip(args.lines, levels)))
    return EXIT_OK


def gpioset(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    plan = []
    for assignment in args.assignments:
        line, sep, value = assignment.partition("=")
        if not sep or value.lower() not in _VALUES:
            parser.usage_error(f"invalid assignment {assignment!r} (LINE=VALUE, VALUE 1/0/active/inactive)")
        plan.append((parse_line(line, parser), _VALUES[value.lower()] ^ int(args.active_low)))
    device = session.device
    try:
        for pin, level in plan:
            device.gpio_configure_pin(pin, GpioFunctionality.DIGITAL_OUTPUT, level)
            device.gpio_digital_write(pin, level)
    except errors.VelmoError as error:
        raise bus_failure("GPIO write", error) from error
    return EXIT_OK


def gpiomon(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    pins = {parse_line(t, parser): t for t in args.lines}
    trigger = {"rising": GpioTriggerType.RISING_EDGE, "falling": GpioTriggerType.FALLING_EDGE,
               "both": GpioTriggerType.BOTH_EDGES}[args.edges]
    if args.active_low and args.edges != "both":
        # Active low swaps what rising and falling mean on the wire.
        trigger = GpioTriggerType.FALLING_EDGE if args.edges == "rising" else GpioTriggerType.RISING_EDGE
    device = session.device
    monitor = Monitor(device)
    try:
        device.on_notification(monitor)
        for pin in pins:
            device.gpio_configure_pin(pin, GpioFunctionality.DIGITAL_INPUT)
            device.gpio_configure_interrupt(pin, trigger)
    except errors.VelmoError as error:
        raise bus_failure("GPIO setup", error) from error
    from .. import GpioInterruptNotification

    seen = 0
    try:
        for stamp, note in monitor.events(args.idle_timeout):
            if not isinstance(note, GpioInterruptNotification) or note.pin_number not in pins:
                continue
            rising = (note.triggered_edge == int(GpioTriggerType.RISING_EDGE)) ^ bool(args.active_low)
            print(f"{stamp:.9f}\t{'rising' if rising else 'falling'}\t{_label(pins[note.pin_number], args.unquoted)}",
                  flush=True)
            seen += 1
            if args.num_events is not None and seen >= args.num_events:
                break
    finally:
        for pin in pins:
            try:
                device.gpio_disable_interrupt(pin)
            except errors.VelmoError:
                pass
    return EXIT_OK


# --------------------------------------------------------------------------- udev


def udev_parser(sub: Callable[..., Parser]) -> Parser:
    p = sub("udev")
    p.add_argument("action", choices=("print", "install"), nargs="?", default="print")
    p.add_argument("--plugdev", action="store_true",
                   help="also let the plugdev group in (SSH sessions, CI runners: no local seat)")
    p.add_argument("--rules-dir", default="/etc/udev/rules.d", help=argparse.SUPPRESS)
    return p


def udev(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    from .. import udev as rules

    if args.action == "print":
        print(rules.rule_text(plugdev=args.plugdev), end="")
        return EXIT_OK
    try:
        target = rules.install(args.rules_dir, plugdev=args.plugdev)
    except OSError as error:
        raise OpenError(f"Error: cannot install the udev rule: {error} (run it with sudo)") from error
    print(f"installed {target}; unplug and replug the adapter")
    return EXIT_OK

