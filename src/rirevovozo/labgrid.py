"""The adapter in labgrid: a resource and drivers for places on this machine,
and through labgrid's coordinator from others.

labgrid imports this module when an environment file names it::

    imports:
      - rirevovozo.labgrid
    targets:
      main:
        resources:
          RirevovozoAdapter:
            serial: "SN1234"         # or path: the HID path, or the USB port (sysfs name or udev ID_PATH)
        drivers:
          RirevovozoDriver: {}       # .device: the open rirevovozo.Device
          RirevovozoGpioDriver:      # DigitalOutputProtocol on one pin
            name: reset
            pin: 1                   # 1-6 or GPIO1-GPIO6
          RirevovozoConsoleDriver: {}  # ConsoleProtocol on the UART (speed: 115200)

:class:`RirevovozoAdapter` is available while an adapter matching it is on
the USB bus (looked for through hidapi, as :func:`rirevovozo.list_adapters`
does, and through udev for the USB port). On another machine, the exporter
of ``rirevovozo-labgrid-exporter`` publishes it as
:class:`NetworkRirevovozoAdapter`, and the same drivers reach the adapter
through the service it runs for the acquired place (:mod:`rirevovozo.remote`).
That resource is also a ``NetworkSerialPort`` (the UART), so
``labgrid-client console`` and labgrid's ``SerialDriver`` reach the UART too.

Errors: while the adapter is away, activating a driver raises labgrid's
``NoResourceFoundError``; a driver call that finds it gone raises it too,
other failures of the adapter raise labgrid's ``ExecutionError``. Nothing
waits longer than the adapter's timeout (or the resource's, to appear).
"""

from __future__ import annotations

import os
import re
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional, TypeVar

import attr
from labgrid.binding import StateError
from labgrid.driver.common import Driver
from labgrid.driver.consoleexpectmixin import ConsoleExpectMixin
from labgrid.driver.exception import ExecutionError
from labgrid.exceptions import NoResourceFoundError
from labgrid.factory import target_factory
from labgrid.protocol import ConsoleProtocol, DigitalOutputProtocol
from labgrid.resource.common import ManagedResource, ResourceManager
from labgrid.resource.remote import RemotePlaceManager
from labgrid.resource.serialport import NetworkSerialPort
from labgrid.step import step
from labgrid.util.proxy import proxymanager
from pexpect import TIMEOUT

from . import errors
from .bridge import PRESENCE_CHECK_S, is_disconnect

__all__ = [
    "FoundAdapter",
    "NetworkRirevovozoAdapter",
    "RirevovozoAdapter",
    "RirevovozoConsoleDriver",
    "RirevovozoDriver",
    "RirevovozoGpioDriver",
    "discover",
]

#: How often the adapters on the bus are looked at, at most.
LOOK_INTERVAL_S = 0.25
#: The most bytes one UART send carries.
UART_CHUNK = 1024

_T = TypeVar("_T")


def _optional_text(value: Any) -> Optional[str]:
    # YAML makes a number of a serial number such as 1234.
    return None if value is None else str(value)


# --------------------------------------------------------------------------- discovery


@dataclass(frozen=True)
class FoundAdapter:
    """An adapter on this machine's USB bus: its HID path and serial number
    (hidapi's), model, why it cannot be opened (None: nothing known), and what
    udev tells of its USB device (None where udev has nothing)."""

    path: str
    serial: str
    model: str
    problem: Optional[str] = None
    usb_port: Optional[str] = None  # sysfs name of the USB device, e.g. "1-4.2"
    id_path: Optional[str] = None  # udev's ID_PATH of the USB device
    busnum: Optional[int] = None
    devnum: Optional[int] = None

    def places(self) -> tuple[str, ...]:
        """The names a resource's `path` may give for it."""
        return tuple(name for name in (self.path, self.usb_port, self.id_path) if name)


# hidapi's libusb paths: "1-4.2:1.0" (USB port : configuration.interface), or
# "0001:0004:00" (bus : device : interface, hexadecimal) from older hidapi.
_PORT_PATH = re.compile(r"(\d+-[\d.]+):\d+\.\d+")
_BUS_PATH = re.compile(r"([0-9a-fA-F]{4}):([0-9a-fA-F]{4}):[0-9a-fA-F]{2}")


@dataclass(frozen=True)
class _UsbDevice:
    usb_port: str
    id_path: Optional[str]
    busnum: Optional[int]
    devnum: Optional[int]


def _number(text: Any) -> Optional[int]:
    try:
        return int(str(text).strip())
    except (TypeError, ValueError):
        return None


def _ids(device: Any) -> tuple[Optional[int], Optional[int]]:
    """The vendor and product id of a udev USB device: its attributes, else
    its device descriptor (the start of the binary `descriptors` file, which
    libudev would cut at the first zero byte)."""
    attributes = device.attributes
    try:
        return int(attributes.asstring("idVendor"), 16), int(attributes.asstring("idProduct"), 16)
    except (KeyError, ValueError, UnicodeDecodeError):
        pass
    try:
        with open(os.path.join(device.sys_path, "descriptors"), "rb") as descriptors:
            descriptor = descriptors.read(18)
    except OSError:
        return None, None
    if len(descriptor) < 12:
        return None, None
    return int.from_bytes(descriptor[8:10], "little"), int.from_bytes(descriptor[10:12], "little")


def _udev_devices() -> list[_UsbDevice]:
    """The adapters' USB devices as udev knows them (by the vendor and
    product ids); none where udev cannot be asked."""
    from .device import PRODUCT_IDS, VENDOR_ID

    try:
        import pyudev

        context = pyudev.Context()
        devices = list(context.list_devices(subsystem="usb", DEVTYPE="usb_device"))
    except Exception:  # noqa: BLE001 - no udev here (a container, another system): hidapi alone
        return []
    found = []
    for device in devices:
        vendor, product = _ids(device)
        if vendor != VENDOR_ID or product not in PRODUCT_IDS:
            continue
        properties = device.properties
        found.append(_UsbDevice(usb_port=device.sys_name, id_path=properties.get("ID_PATH"),
                                busnum=_number(properties.get("BUSNUM") or device.attributes.get("busnum")),
                                devnum=_number(properties.get("DEVNUM") or device.attributes.get("devnum"))))
    return found


def _usb_device(path: str, devices: list[_UsbDevice]) -> Optional[_UsbDevice]:
    """The udev device behind a hidapi path."""
    match = _PORT_PATH.fullmatch(path)
    if match:
        return next((device for device in devices if device.usb_port == match.group(1)), None)
    match = _BUS_PATH.fullmatch(path)
    if match:
        bus, number = int(match.group(1), 16), int(match.group(2), 16)
        return next((device for device in devices if (device.busnum, device.devnum) == (bus, number)), None)
    return None


def discover() -> list[FoundAdapter]:
    """The adapters on this machine's USB bus, as hidapi lists them, with
    their USB device's place from udev where udev knows it."""
    from .device import list_adapters

    records = list_adapters()
    devices = _udev_devices() if records else []
    found = []
    for record in records:
        usb = _usb_device(record.path, devices)
        found.append(FoundAdapter(path=record.path, serial=record.serial_number, model=record.model,
                                  problem=record.problem, usb_port=usb.usb_port if usb else None,
                                  id_path=usb.id_path if usb else None, busnum=usb.busnum if usb else None,
                                  devnum=usb.devnum if usb else None))
    return found


# --------------------------------------------------------------------------- resources


@attr.s(eq=False)
class RirevovozoAdapterManager(ResourceManager):  # type: ignore[misc]
    """Looks at the adapters on the bus for every :class:`RirevovozoAdapter`
    (at most every :data:`LOOK_INTERVAL_S`: labgrid polls often)."""

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self._next_look = 0.0

    def on_resource_added(self, resource: Any) -> None:
        self._next_look = 0.0
        self.poll()

    def poll(self) -> None:
        now = time.monotonic()
        if now < self._next_look:
            return
        self._next_look = now + LOOK_INTERVAL_S
        try:
            found = discover()
        except Exception:  # noqa: BLE001 - a failed look leaves nothing available, and says why
            self.logger.exception("cannot list the adapters")
            found = []
        for resource in self.resources:
            resource.take(found)


@target_factory.reg_resource
@attr.s(eq=False)
class RirevovozoAdapter(ManagedResource):  # type: ignore[misc]
    """An adapter on this machine, matched by its USB serial number `serial`
    and/or `path` (the HID path ``rirevovozo list`` shows, or the USB port:
    its sysfs name such as ``1-4.2``, or udev's ID_PATH); with neither, the
    first adapter found. Available while it is on the USB bus."""

    manager_cls = RirevovozoAdapterManager

    serial: Optional[str] = attr.ib(default=None, converter=_optional_text)
    path: Optional[str] = attr.ib(default=None, converter=_optional_text)

    def __attrs_post_init__(self) -> None:
        #: The adapter this resource stands for while available.
        self.found: Optional[FoundAdapter] = None
        super().__attrs_post_init__()

    def matches(self, adapter: FoundAdapter) -> bool:
        if self.serial is not None and adapter.serial != self.serial:
            return False
        return self.path is None or self.path in adapter.places()

    def take(self, adapters: list[FoundAdapter]) -> None:
        """Updates the resource from the adapters now on the bus."""
        self.found = next((adapter for adapter in adapters if self.matches(adapter)), None)
        self.avail = self.found is not None

    def describe(self) -> str:
        wanted = [f"{name} {value!r}" for name, value in (("serial", self.serial), ("path", self.path)) if value]
        return f"the adapter with {' and '.join(wanted)}" if wanted else "the adapter"


@target_factory.reg_resource
@attr.s(eq=False)
class NetworkRirevovozoAdapter(NetworkSerialPort, ManagedResource):  # type: ignore[misc]
    """An adapter exported from another machine by ``rirevovozo-labgrid-exporter``.
    As a ``NetworkSerialPort`` it is the adapter's UART (``port`` and
    ``speed``, RFC 2217); ``calls_port`` and ``token`` reach the service that
    carries the calls of :class:`RirevovozoDriver`'s device. The other
    fields say which adapter it is."""

    manager_cls = RemotePlaceManager

    calls_port = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(int)))
    token = attr.ib(default="", converter=str)
    serial: Optional[str] = attr.ib(default=None, converter=_optional_text)
    path: Optional[str] = attr.ib(default=None, converter=_optional_text)
    model: Optional[str] = attr.ib(default=None, converter=_optional_text)
    usb_port: Optional[str] = attr.ib(default=None, converter=_optional_text)

    def describe(self) -> str:
        name = self.serial or self.path
        return f"the adapter {name} on {self.host}" if name else f"the adapter on {self.host}"


# --------------------------------------------------------------------------- drivers


@target_factory.reg_driver
@attr.s(eq=False)
class RirevovozoDriver(Driver):  # type: ignore[misc]
    """Opens the adapter while active: :attr:`device` is a
    :class:`rirevovozo.Device` (on a remote place, one served from the
    exporter's machine with the same methods). `timeout_ms` is the adapter's
    answer timeout."""

    bindings = {"adapter": {"RirevovozoAdapter", "NetworkRirevovozoAdapter"}}

    timeout_ms = attr.ib(default=2000, converter=int)

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self._device: Any = None

    @property
    def remote(self) -> bool:
        return isinstance(self.adapter, NetworkRirevovozoAdapter)

    def on_activate(self) -> None:
        if self.remote:
            from .remote import RemoteDevice

            if self.adapter.calls_port is None:
                raise NoResourceFoundError(f"{self.adapter.describe()} is not served (is the place acquired?)",
                                           filter={self.adapter})
            host, port = proxymanager.get_host_and_port(self.adapter, force_port=self.adapter.calls_port)
            try:
                self._device = RemoteDevice(host, port, token=self.adapter.token,
                                            timeout=max(10.0, 4 * self.timeout_ms / 1000))
            except ConnectionError as error:
                raise NoResourceFoundError(f"{self.adapter.describe()}: {error}", filter={self.adapter}) from None
            except OSError as error:
                raise ExecutionError(f"{self.adapter.describe()}: {error}") from None
            return
        from .device import AdapterNotFoundError
        from .device import open as open_adapter

        found = self.adapter.found
        if found is None:
            raise NoResourceFoundError(f"{self.adapter.describe()} is not on the USB bus", filter={self.adapter})
        try:
            self._device = open_adapter(found.path, timeout_ms=self.timeout_ms)
        except AdapterNotFoundError as error:
            raise NoResourceFoundError(f"{self.adapter.describe()}: {error}", filter={self.adapter}) from None
        except OSError as error:  # PermissionError with the udev hint, among others
            raise ExecutionError(f"{self.adapter.describe()}: {error}") from None

    def on_deactivate(self) -> None:
        device, self._device = self._device, None
        if device is not None:
            device.close()

    @property
    def device(self) -> Any:
        """The open adapter (a :class:`rirevovozo.Device`); only while the driver is active."""
        if self._device is None:
            raise StateError(f"{self} is not active: activate it (target.activate) to open the adapter")
        return self._device

    def run(self, what: str, call: Callable[[], _T]) -> _T:
        """Runs `call` on the adapter, raising labgrid's errors: NoResourceFoundError
        when the adapter is gone, ExecutionError when it failed otherwise."""
        try:
            return call()
        except Exception as error:
            if self.gone(error):
                raise self.unavailable(what) from error
            if isinstance(error, (errors.VelmoError, OSError, ValueError)):
                raise ExecutionError(f"{what}: {error}") from error
            raise

    def gone(self, error: BaseException) -> bool:
        """Whether a failure of the adapter says it went away."""
        if is_disconnect(error):
            return True
        if isinstance(error, errors.VelmoError) and self._device is not None:
            try:
                return not self._device.is_present()
            except Exception:  # noqa: BLE001 - not even that can be asked
                return True
        return False

    def unavailable(self, what: str) -> NoResourceFoundError:
        return NoResourceFoundError(f"{what}: {self.adapter.describe()} went away (unplugged?)",
                                    filter={self.adapter})


def _gpio_pin(value: Any) -> int:
    """The pin index (0-5) of a pin given as 1-6 or GPIO1-GPIO6."""
    text = str(value).strip().upper()
    number = text[4:] if text.startswith("GPIO") else text
    if not number.isdigit() or not 1 <= int(number) <= 6:
        raise ValueError(f"pin {value!r}: the adapter's pins are 1-6 (or GPIO1-GPIO6)")
    return int(number) - 1


@target_factory.reg_driver
@attr.s(eq=False)
class RirevovozoGpioDriver(Driver, DigitalOutputProtocol):  # type: ignore[misc]
    """One GPIO pin (`pin`: 1-6 or GPIO1-GPIO6) as labgrid's digital output;
    `invert` for an active-low line. :meth:`set` makes the pin an output at
    that level (the adapter keeps it after the driver and the program are
    gone); :meth:`get` reads the pin's level without changing an output (a
    pin nobody set up is read as an input, so it reads a line driven from
    elsewhere, such as the partner pin on the virtual adapter)."""

    bindings = {"adapter": "RirevovozoDriver"}

    pin: int = attr.ib(converter=_gpio_pin)
    invert = attr.ib(default=False, validator=attr.validators.instance_of(bool))

    @Driver.check_active
    @step(args=["status"])
    def set(self, status: bool) -> None:
        level = int(bool(status) != self.invert)
        self.adapter.run(f"GPIO{self.pin + 1} {'high' if level else 'low'}", lambda: self._drive(level))

    def _drive(self, level: int) -> None:
        from . import GpioFunctionality

        device = self.adapter.device
        try:
            device.gpio_digital_write(self.pin, level)
        except errors.GpioError:
            # Not an output yet (or not set up at all): make it one, at the level.
            device.gpio_configure_pin(self.pin, GpioFunctionality.DIGITAL_OUTPUT, level)

    @Driver.check_active
    @step(result=True)
    def get(self) -> bool:
        level = self.adapter.run(f"reading GPIO{self.pin + 1}", self._read)
        return bool(level) != self.invert

    def _read(self) -> int:
        from . import GpioFunctionality

        device = self.adapter.device
        try:
            return int(device.gpio_digital_read(self.pin))
        except errors.GpioError:
            device.gpio_configure_pin(self.pin, GpioFunctionality.DIGITAL_INPUT)
            return int(device.gpio_digital_read(self.pin))


class _LocalUart:
    """The UART of an adapter on this machine: received bytes are collected
    from the device's traffic observers (which leave its notification
    callback to the test)."""

    def __init__(self, driver: RirevovozoDriver, speed: int) -> None:
        self._driver = driver
        self._device = driver.device
        self._buffer = bytearray()
        self._arrived = threading.Condition()
        driver.run("opening the UART", lambda: self._device.uart_init(*_uart_settings(speed)))
        self._device.add_observer(self._observe)

    def _observe(self, event: Any) -> None:
        if event.kind == "uart" and event.direction == "rx":
            with self._arrived:
                self._buffer += event.data
                self._arrived.notify_all()

    def read(self, size: int, timeout: float, max_size: Optional[int]) -> bytes:
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len(self._buffer) < size:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                # An unplugged adapter sends nothing more: look for it now and then.
                if not self._arrived.wait(min(left, PRESENCE_CHECK_S)) and not self._present():
                    raise self._driver.unavailable("reading the console")
            count = len(self._buffer) if not max_size else min(len(self._buffer), max_size)
            data = bytes(self._buffer[:count])
            del self._buffer[:count]
        return data

    def _present(self) -> bool:
        try:
            return bool(self._device.is_present())
        except Exception:  # noqa: BLE001
            return False

    def write(self, data: bytes) -> int:
        for start in range(0, len(data), UART_CHUNK):
            chunk = data[start:start + UART_CHUNK]
            self._driver.run("writing to the console", lambda: self._device.uart_send_message(chunk))
        return len(data)

    def close(self) -> None:
        if not self._device.closed:
            self._device.remove_observer(self._observe)


class _RemoteUart:
    """The UART of an adapter on another machine: the exporter's Telnet
    serial port (RFC 2217), as labgrid's SerialDriver reaches one."""

    def __init__(self, driver: RirevovozoDriver, speed: int, timeout: float) -> None:
        import serial
        import serial.rfc2217

        self._driver = driver
        self._errors = (serial.SerialException, OSError)
        resource = driver.adapter
        if resource.port is None:
            raise NoResourceFoundError(f"{resource.describe()} is not served (is the place acquired?)",
                                       filter={resource})
        host, port = proxymanager.get_host_and_port(resource)
        self._serial = serial.rfc2217.Serial()
        self._serial.port = f"rfc2217://{host}:{port}?ign_set_control&timeout={timeout}"
        self._serial.baudrate = speed
        try:
            self._serial.open()
        except self._errors as error:
            raise NoResourceFoundError(f"opening the console of {resource.describe()}: {error}",
                                       filter={resource}) from None

    def read(self, size: int, timeout: float, max_size: Optional[int]) -> bytes:
        try:
            reading = max(size, self._serial.in_waiting)
            if max_size:
                reading = min(reading, max_size)
            self._serial.timeout = timeout
            data: bytes = self._serial.read(reading)
        except self._errors as error:
            raise self._driver.unavailable(f"reading the console ({error})") from error
        # Nothing within the time, or the service closed the port (it does
        # when the adapter goes away): ask the service.
        if not data and not self._driver.run("reading the console", self._driver.device.is_present):
            raise self._driver.unavailable("reading the console")
        return data

    def write(self, data: bytes) -> int:
        try:
            return int(self._serial.write(data))
        except self._errors as error:
            raise self._driver.unavailable(f"writing to the console ({error})") from error

    def close(self) -> None:
        self._serial.close()


def _uart_settings(speed: int) -> tuple[Any, ...]:
    from . import UartBaudRate, UartDataSize, UartHwHandshake, UartParity, UartStopBit

    try:
        rate = UartBaudRate[f"BAUD_{speed}"]
    except KeyError:
        rates = ", ".join(member.name[5:] for member in UartBaudRate)
        raise ExecutionError(f"speed {speed}: the adapter's UART runs at {rates}") from None
    return rate, UartHwHandshake.DISABLED, UartParity.NONE, UartDataSize.BITS_8, UartStopBit.ONE


@target_factory.reg_driver
@attr.s(eq=False)
class RirevovozoConsoleDriver(ConsoleExpectMixin, Driver, ConsoleProtocol):  # type: ignore[misc]
    """labgrid's console over the adapter's UART, opened at `speed` (8N1)
    while active: ShellDriver, expect() and sendline() work on it. On a
    remote place it goes through the exporter's Telnet serial port.
    `txdelay`/`txchunk` pace writing as for labgrid's SerialDriver."""

    bindings = {"adapter": "RirevovozoDriver"}

    speed = attr.ib(default=115200, converter=int)
    txdelay = attr.ib(default=0.0, validator=attr.validators.instance_of(float))
    txchunk = attr.ib(default=1, validator=attr.validators.instance_of(int))
    timeout = attr.ib(default=3.0, validator=attr.validators.instance_of(float))

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self._uart: Any = None

    def on_activate(self) -> None:
        if self.adapter.remote:
            _uart_settings(self.speed)  # a speed the UART lacks is refused here as locally
            self._uart = _RemoteUart(self.adapter, self.speed, self.timeout)
        else:
            self._uart = _LocalUart(self.adapter, self.speed)

    def on_deactivate(self) -> None:
        uart, self._uart = self._uart, None
        if uart is not None:
            uart.close()

    def _read(self, size: int = 1, timeout: float = 0.0, max_size: Optional[int] = None) -> bytes:
        data: bytes = self._uart.read(size, timeout, max_size)
        if not data:
            raise TIMEOUT(f"Timeout of {timeout:.2f} seconds exceeded")
        return data

    def _write(self, data: bytes) -> int:
        return int(self._uart.write(data))
