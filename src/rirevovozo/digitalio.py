"""CircuitPython's ``digitalio`` on the adapter: its GPIO pins, and its SPI chip selects.

::

    import rirevovozo
    from rirevovozo import busio, digitalio
    from rirevovozo.digitalio import Direction
    from adafruit_bus_device.spi_device import SPIDevice

    with rirevovozo.open() as dev:
        led = digitalio.DigitalInOut(dev, 0)           # GPIO1 (a GpioPinNumber member works too)
        led.direction = Direction.OUTPUT
        led.value = True

        flash = SPIDevice(busio.SPI(dev), digitalio.ChipSelect(dev, 0), baudrate=1_000_000)
        jedec = bytearray(3)
        with flash as spi:                             # chip select 0 held ...
            spi.write(b"\\x9f")
            spi.readinto(jedec)                        # ... command and answer in one assertion

:class:`DigitalInOut` is a GPIO pin (push-pull output or input; the pins
have no pull resistors). :class:`ChipSelect` stands for one of the
adapter's SPI chip selects, which the adapter drives itself for each
transfer: while a driver holds it at its active level, the calls it makes on
a :class:`rirevovozo.busio.SPI` of the same adapter join into one transfer
(see there for what can join and what cannot).
"""

from __future__ import annotations

from enum import Enum
from types import TracebackType
from typing import Optional, Union

from ._cpp._rirevovozo_cpp import GpioFunctionality, GpioLogicLevel, SpiChipSelect, SpiChipSelectPolarity
from ._ports import Adapter, DeviceLike, attach, chip_select_number

__all__ = ["ChipSelect", "DigitalInOut", "Direction", "DriveMode", "Pull"]


class Direction(Enum):
    """Direction of a pin."""

    INPUT = "input"
    OUTPUT = "output"


class DriveMode(Enum):
    """How an output drives its pin."""

    PUSH_PULL = "push_pull"
    OPEN_DRAIN = "open_drain"


class Pull(Enum):
    """Pull resistor of an input."""

    UP = "up"
    DOWN = "down"


def _pin_number(pin: object) -> int:
    """The pin index 0-5 of `pin`: a GpioPinNumber member, its value, or
    "GPIO1" to "GPIO6"."""
    if isinstance(pin, str):
        name = pin.strip().upper()
        if name.startswith("GPIO") and name[4:].isdigit() and 1 <= int(name[4:]) <= 6:
            return int(name[4:]) - 1
        raise ValueError(f"GPIO pin {pin!r} does not exist (GPIO1-GPIO6)")
    if isinstance(pin, bool) or not isinstance(pin, int) or not 0 <= pin <= 5:
        raise ValueError(f"GPIO pin {pin!r} does not exist (0-5 as GpioPinNumber.PIN_1-PIN_6, or 'GPIO1'-'GPIO6')")
    return int(pin)


def _check_drive_mode(drive_mode: object) -> None:
    if drive_mode is DriveMode.OPEN_DRAIN:
        raise ValueError("the adapter's pins drive push-pull only (DriveMode.OPEN_DRAIN is not available)")
    if drive_mode is not DriveMode.PUSH_PULL:
        raise ValueError(f"drive_mode must be a DriveMode, not {drive_mode!r}")


def _check_pull(pull: object) -> None:
    if isinstance(pull, Pull):
        raise ValueError(f"the adapter's pins have no pull resistors ({pull} is not available); "
                         "use an external resistor and pull=None")
    if pull is not None:
        raise ValueError(f"pull must be None or a Pull, not {pull!r}")


class DigitalInOut:
    """GPIO pin `pin` of an adapter (0-5 or a ``GpioPinNumber`` member, or
    "GPIO1"-"GPIO6"); an input until switched. `device` is a
    :class:`rirevovozo.Device` or what :func:`rirevovozo.open` takes."""

    def __init__(self, device: DeviceLike, pin: Union[int, str]) -> None:
        self._adapter: Optional[Adapter] = None
        number = self._pin = _pin_number(pin)
        self._direction = Direction.INPUT
        adapter = attach(device)
        try:
            adapter.claim("gpio", number, f"GPIO{number + 1}", repr(self))
            try:
                adapter.gpio(lambda: adapter.device.gpio_configure_pin(number, GpioFunctionality.DIGITAL_INPUT),
                             f"configuring GPIO{number + 1}")
            except BaseException:
                adapter.unclaim("gpio", number)
                raise
        except BaseException:
            adapter.release()
            raise
        self._adapter = adapter

    def _live(self) -> Adapter:
        if self._adapter is None:
            raise ValueError(f"GPIO{self._pin + 1} has been deinitialised")
        return self._adapter

    def deinit(self) -> None:
        """Turns the pin back into an input and releases it; closes the
        adapter when this object opened it and is its last user."""
        adapter, self._adapter = self._adapter, None
        if adapter is None:
            return
        try:
            if self._direction is Direction.OUTPUT and not adapter.device.closed:
                adapter.gpio(lambda: adapter.device.gpio_configure_pin(self._pin, GpioFunctionality.DIGITAL_INPUT),
                             f"releasing GPIO{self._pin + 1}")
        except OSError:
            pass  # the adapter is gone: the pin is released with it
        finally:
            adapter.unclaim("gpio", self._pin)
            adapter.release()

    def __enter__(self) -> "DigitalInOut":
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.deinit()

    def __repr__(self) -> str:
        return f"<rirevovozo.digitalio.DigitalInOut GPIO{self._pin + 1}>"

    def switch_to_output(self, value: bool = False, drive_mode: DriveMode = DriveMode.PUSH_PULL) -> None:
        """Makes the pin an output at `value`."""
        _check_drive_mode(drive_mode)
        adapter = self._live()
        level = GpioLogicLevel.HIGH if value else GpioLogicLevel.LOW
        adapter.gpio(lambda: adapter.device.gpio_configure_pin(self._pin, GpioFunctionality.DIGITAL_OUTPUT, level),
                     f"configuring GPIO{self._pin + 1}")
        self._direction = Direction.OUTPUT

    def switch_to_input(self, pull: Optional[Pull] = None) -> None:
        """Makes the pin an input (`pull` must be None: there are no pull resistors)."""
        _check_pull(pull)
        adapter = self._live()
        adapter.gpio(lambda: adapter.device.gpio_configure_pin(self._pin, GpioFunctionality.DIGITAL_INPUT),
                     f"configuring GPIO{self._pin + 1}")
        self._direction = Direction.INPUT

    @property
    def direction(self) -> Direction:
        return self._direction

    @direction.setter
    def direction(self, direction: Direction) -> None:
        if direction is Direction.OUTPUT:
            self.switch_to_output()
        elif direction is Direction.INPUT:
            self.switch_to_input()
        else:
            raise ValueError(f"direction must be Direction.INPUT or Direction.OUTPUT, not {direction!r}")

    @property
    def value(self) -> bool:
        """The level on the pin (an output reads back what it drives)."""
        adapter = self._live()
        level = adapter.gpio(lambda: adapter.device.gpio_digital_read(self._pin), f"reading GPIO{self._pin + 1}")
        return bool(int(level))

    @value.setter
    def value(self, value: bool) -> None:
        if self._direction is not Direction.OUTPUT:
            raise AttributeError(f"cannot set the value of GPIO{self._pin + 1}: it is an input")
        adapter = self._live()
        level = GpioLogicLevel.HIGH if value else GpioLogicLevel.LOW
        adapter.gpio(lambda: adapter.device.gpio_digital_write(self._pin, level), f"writing GPIO{self._pin + 1}")

    @property
    def pull(self) -> Optional[Pull]:
        if self._direction is not Direction.INPUT:
            raise AttributeError(f"GPIO{self._pin + 1} is an output: it has no pull")
        return None

    @pull.setter
    def pull(self, pull: Optional[Pull]) -> None:
        if self._direction is not Direction.INPUT:
            raise AttributeError(f"cannot set the pull of GPIO{self._pin + 1}: it is an output")
        _check_pull(pull)

    @property
    def drive_mode(self) -> DriveMode:
        if self._direction is not Direction.OUTPUT:
            raise AttributeError(f"GPIO{self._pin + 1} is an input: it has no drive mode")
        return DriveMode.PUSH_PULL

    @drive_mode.setter
    def drive_mode(self, drive_mode: DriveMode) -> None:
        if self._direction is not Direction.OUTPUT:
            raise AttributeError(f"cannot set the drive mode of GPIO{self._pin + 1}: it is an input")
        _check_drive_mode(drive_mode)


class ChipSelect:
    """SPI chip select `chip_select` (0-3 or a ``SpiChipSelect`` member) of
    an adapter, as a ``DigitalInOut``-like output for drivers
    (``adafruit_bus_device.spi_device.SPIDevice`` takes it as its
    ``chip_select``).

    The adapter asserts the line itself during each transfer; this object
    tells when the driver holds it: from setting ``value`` to the active
    level (low, or high with `active_high`) until setting it back, the SPI
    calls of the same adapter join into one transfer with this chip select.
    The line itself only moves during transfers."""

    def __init__(self, device: DeviceLike, chip_select: Union[int, SpiChipSelect], *,
                 active_high: bool = False) -> None:
        self._adapter: Optional[Adapter] = None
        number = self._number = chip_select_number(chip_select)
        adapter = attach(device)
        try:
            adapter.claim("chip select", number, f"chip select {number}", repr(self))
        except BaseException:
            adapter.release()
            raise
        self._adapter = adapter
        self._active = bool(active_high)
        self._value = not self._active

    def _live(self) -> Adapter:
        if self._adapter is None:
            raise ValueError(f"chip select {self._number} has been deinitialised")
        return self._adapter

    def deinit(self) -> None:
        """Releases the chip select (sending what a hold collected); closes
        the adapter when this object opened it and is its last user."""
        adapter, self._adapter = self._adapter, None
        if adapter is None:
            return
        try:
            with adapter.lock:
                adapter.spi.end(self._number)
        finally:
            adapter.unclaim("chip select", self._number)
            adapter.release()

    def __enter__(self) -> "ChipSelect":
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.deinit()

    def __repr__(self) -> str:
        return f"<rirevovozo.digitalio.ChipSelect {self._number}>"

    @property
    def chip_select(self) -> int:
        return self._number

    @property
    def direction(self) -> Direction:
        return Direction.OUTPUT

    @direction.setter
    def direction(self, direction: Direction) -> None:
        if direction is not Direction.OUTPUT:
            raise ValueError(f"chip select {self._number} is an output only")

    @property
    def drive_mode(self) -> DriveMode:
        return DriveMode.PUSH_PULL

    @drive_mode.setter
    def drive_mode(self, drive_mode: DriveMode) -> None:
        _check_drive_mode(drive_mode)

    def switch_to_output(self, value: bool = True, drive_mode: DriveMode = DriveMode.PUSH_PULL) -> None:
        """Sets the level, as ``value`` does (the line is always an output)."""
        _check_drive_mode(drive_mode)
        self.value = value

    def switch_to_input(self, pull: Optional[Pull] = None) -> None:
        raise ValueError(f"chip select {self._number} is an output only")

    @property
    def value(self) -> bool:
        """The level the driver set: True is high."""
        return self._value

    @value.setter
    def value(self, value: bool) -> None:
        adapter = self._live()
        level = bool(value)
        with adapter.lock:
            if level == self._active:
                polarity = SpiChipSelectPolarity.ACTIVE_HIGH if self._active else SpiChipSelectPolarity.ACTIVE_LOW
                adapter.spi.begin(self._number, polarity.value)
                self._value = level
                return
            try:
                adapter.spi.end(self._number)
            finally:
                # Released even when sending what it collected failed.
                self._value = level
