"""gpioget, gpioset and gpiomon, after libgpiod's tools, on the adapter's six
GPIO lines."""

from __future__ import annotations

import argparse
import re

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable

from .. import GpioFunctionality, GpioTriggerType, errors
from .common import EXIT_OK, Monitor, Parser, Session, bus_failure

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
