"""list, info and udev: the adapters on the USB bus, one adapter's identity,
and the udev rule that lets users open them."""

from __future__ import annotations

import argparse

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable

from .. import DeviceFacade, errors
from ..device import UDEV_HINT, list_adapters, no_adapter_message
from .common import EXIT_OK, WITHOUT_HARDWARE, OpenError, Parser, Session, bus_failure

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

