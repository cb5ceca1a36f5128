"""A tour of the SDK: one short step per port, each with its timing.

Without hardware, run it on the virtual adapter's default scene:

    python3 -m rirevovozo.virtual run -- python3 examples/tour.py

On a scene with USB timing (examples/scenes/full_speed.toml or
high_speed.toml) the virtual adapter answers no earlier than a real one on
that USB speed could, and each step also shows the time the real adapter
needs at least for it (USB frames and bus time, from the adapter's model):

    python3 -m rirevovozo.virtual run --scene examples/scenes/full_speed.toml -- python3 examples/tour.py

With a real adapter plugged in, run it directly (python3 examples/tour.py):
the same steps drive the real adapter. The scene it expects there: a 24xx
EEPROM (2-byte addresses) at 0x50 and an LM75 at 0x48 on bus A, a 25-series
NOR flash on chip select 0, UART TX wired to RX, GPIO 1 wired to GPIO 2, and
I3C targets on the I3C port. It writes the EEPROM and the flash as a careful
script does on hardware: it waits out the EEPROM's write cycle by polling its
address, and the flash's program and erase by polling WIP
(``Device.eeprom_write``, ``Device.flash_program``).
"""

from __future__ import annotations

import queue
import signal
import sys
import time
from typing import Any, Callable, Optional, TypeVar

import rirevovozo
from rirevovozo import (
    GpioFunctionality,
    GpioInterruptNotification,
    GpioLogicLevel,
    GpioPinNumber,
    GpioTriggerType,
    I2cBus,
    I2cOpenDrainRate,
    I2cPullUp,
    I3cDriveStrength,
    I3cIbiNotification,
    I3cOpenDrainRate,
    I3cPushPullRate,
    SpiBitOrder,
    SpiChipSelect,
    SpiChipSelectPolarity,
    SpiDataWidth,
    SpiMode,
    UartBaudRate,
    UartDataSize,
    UartHwHandshake,
    UartParity,
    UartRxNotification,
    UartStopBit,
)

try:  # only inside `python3 -m rirevovozo.virtual run`
    from rirevovozo import virtual

    SIM = virtual.adapter() if virtual.is_running() else None
except ImportError:
    SIM = None

EEPROM, SENSOR = 0x50, 0x48
PAGE = 0x0100  # a 64-byte page of the EEPROM, 2-byte memory addresses
EEPROM_PAGE_SIZE = 64
FLASH_AT = 0x1000  # a 4 KiB sector of the flash
WAIT_S = 2.0

N = TypeVar("N")
Result = tuple[str, list[str]]

notes: "queue.Queue[rirevovozo.Notification]" = queue.Queue()


def usb_timing() -> str:
    """The USB speed the virtual adapter times its answers by ("" when it
    answers at once, or on hardware)."""
    frame_ns = SIM.stats()["usb_frame_ns"] if SIM else 0
    return {1_000_000: "full-speed", 125_000: "high-speed"}.get(frame_ns, "")


def modelled_ms() -> float:
    """The time a real adapter needs at least for the answers so far (USB
    frames, bus time), as the virtual adapter models it."""
    return SIM.stats()["modelled_ns"] / 1e6 if SIM else 0.0


class Steps:
    """Runs each decorated function as one numbered step and prints its
    timing; with USB timing, also what the real adapter needs at least."""

    def __init__(self) -> None:
        self.number = 1
        self.failures = 0
        self.timed = bool(usb_timing())

    def __call__(self, title: str) -> Callable[[Callable[[], Result]], Callable[[], Result]]:
        def run(function: Callable[[], Result]) -> Callable[[], Result]:
            modelled = modelled_ms() if self.timed else 0.0
            started = time.perf_counter()
            try:
                summary, details = function()
                status = "ok"
            except Exception as error:  # noqa: BLE001 - the tour reports and goes on
                summary, details, status = f"{type(error).__name__}: {error}", [], "FAILED"
                self.failures += 1
            elapsed_ms = (time.perf_counter() - started) * 1000
            flag = "" if status == "ok" else f"  {status}"
            real = f"  (real adapter >= {modelled_ms() - modelled:7.2f} ms)" if self.timed else ""
            print(f"{self.number:2d}  {title:<15} {summary:<62} {elapsed_ms:7.2f} ms{real}{flag}")
            for line in details:
                print(f"    {line}")
            self.number += 1
            return function

        return run


def wait_for(kind: type[N], timeout: float = WAIT_S) -> Optional[N]:
    """The next notification of `kind`, or None."""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        try:
            note = notes.get(timeout=left)
        except queue.Empty:
            break
        if isinstance(note, kind):
            return note
    return None


def grid(found_a: list[int], found_b: list[int]) -> list[str]:
    """i2cdetect-style grids of both buses, side by side."""
    header = "     " + " ".join(f"{c:x} " for c in range(16))
    lines = [f"{'bus A':<53}  bus B", f"{header}  {header}"]
    for row in range(0, 0x80, 0x10):
        cells = []
        for found in (found_a, found_b):
            text = f"{row:02x}: " + " ".join(
                f"{a:02x}" if a in found else ("  " if a < 0x08 or a > 0x77 else "--") for a in range(row, row + 16)
            )
            cells.append(f"{text:<53}")
        lines.append("  ".join(cells).rstrip())
    return lines


def main() -> int:
    timing = usb_timing()
    mode = (f"virtual adapter, {timing} USB timing" if timing else "virtual adapter, default scene") if SIM \
        else "first adapter found"
    print(f"rirevovozo {rirevovozo.__version__} tour ({mode})")
    print(f"{'':4}{'step':<15} {'result':<62} {'time':>10}")
    try:
        # Inside a virtual run its adapter, whatever RIREVOVOZO_DEVICE names.
        dev = rirevovozo.open(SIM.path if SIM else None, timeout_ms=2000)
    except (ConnectionError, PermissionError) as error:
        print(error)
        if isinstance(error, rirevovozo.NoAdapterError):
            print("the tour without hardware: python3 -m rirevovozo.virtual run -- python3 examples/tour.py")
        return 2
    with dev:
        dev.on_notification(notes.put)
        failures = tour(dev)
        dev.on_notification(None)
    print("tour finished" + (f" with {failures} failed step(s)" if failures else ""))
    return 1 if failures else 0


def tour(dev: rirevovozo.Device) -> int:
    """Runs every step on `dev`; returns the number that failed."""
    step = Steps()

    @step("device")
    def _() -> Result:
        # The USB bus told the product and serial number already; only the
        # firmware and hardware versions take a round trip each.
        known = next((a for a in rirevovozo.list_adapters() if a.path == dev.path), None)
        product, serial = (known.product_name, known.serial_number) if known else (dev.get_usb_string(2),
                                                                                   dev.get_usb_string(3))
        firmware, hardware = dev.get_usb_string(4), dev.get_usb_string(5)
        model = rirevovozo.make_device_info("", product, serial, hardware, firmware).model
        return f"{product}, serial {serial}", [f"firmware {firmware}, hardware {hardware}, model {model.name}"]

    @step("I2C scan")
    def _() -> Result:
        for bus in I2cBus:
            dev.i2c_controller_init(bus, 400_000, I2cPullUp.KOHM_4_7)
        found_a, found_b = (sorted(dev.i2c_scan_bus(bus).addresses_7bit) for bus in I2cBus)
        text = "; ".join(f"bus {bus.name}: " + " ".join(f"0x{a:02X}" for a in found)
                         for bus, found in zip(I2cBus, (found_a, found_b)))
        return text, grid(found_a, found_b)

    page = bytes((i * 5 + 1) & 0xFF for i in range(64))

    @step("EEPROM page")
    def _() -> Result:
        # One page write, then polling the address until the write cycle ended.
        dev.eeprom_write(I2cBus.A, EEPROM, PAGE, page, page_size=EEPROM_PAGE_SIZE, address_bytes=2)
        back = dev.read_register(I2cBus.A, EEPROM, PAGE, 64, register_bytes=2)
        assert back == page, "read back differs"
        return f"64 bytes written at 0x{PAGE:04X} and read back: {back[:6].hex(' ')} ...", []

    @step("temperature")
    def _() -> Result:
        raw = dev.read_register(I2cBus.A, SENSOR, 0x00, 2)
        return f"LM75 at 0x{SENSOR:02X}: {(int.from_bytes(raw, 'big', signed=True) >> 7) / 2:.1f} °C", []

    @step("SPI flash")
    def _() -> Result:
        dev.spi_controller_init(SpiBitOrder.MSB, SpiMode.MODE_0, SpiDataWidth.BITS_8, SpiChipSelect.CS_0,
                                SpiChipSelectPolarity.ACTIVE_LOW, 10_000_000)

        jedec = dev.spi_transfer(b"\x9f", 4)[1:]
        data = b"hello from the tour! " * 12
        # Erases the sector when it must, programs page by page, polls WIP
        # after each, and reads the bytes back.
        dev.flash_program(FLASH_AT, data)
        back = dev.flash_read(FLASH_AT, len(data))
        assert back == data, "read back differs"
        return f"JEDEC id {jedec.hex(' ')}; page programmed, {len(data)} bytes read back", []

    targets: list[dict[str, Any]] = []

    @step("I3C bus")
    def _() -> Result:
        dev.i3c_controller_init(I3cPushPullRate.PUSH_PULL_12_5_MHZ_DC_50, I3cOpenDrainRate.OPEN_DRAIN_400_KHZ,
                                I2cOpenDrainRate.FAST_MODE, I3cDriveStrength.STANDARD)
        dev.i3c_init_bus([])
        targets.extend(dev.i3c_get_device_table())
        lines = [f"0x{t['dynamic_address']:02X}: PID {bytes(t['pid']).hex(' ')}, BCR 0x{t['bcr']:02X}"
                 for t in targets]
        return f"{len(targets)} target(s) addressed by DAA", lines

    @step("IBI")
    def _() -> Result:
        capable = [t for t in targets if t["bcr"] & 0x02]
        if SIM and capable:
            SIM.ibi(bytes(capable[0]["pid"]), b"\x2a")
        ibi = wait_for(I3cIbiNotification, WAIT_S if SIM else 1.0)
        if ibi is None:
            return "no IBI arrived", []
        return f"from 0x{ibi.address:02X}, payload {ibi.payload.hex(' ') or '(none)'}", []

    @step("UART echo")
    def _() -> Result:
        dev.uart_init(UartBaudRate.BAUD_115200, UartHwHandshake.DISABLED, UartParity.NONE,
                      UartDataSize.BITS_8, UartStopBit.ONE)
        dev.uart_send_message(b"ping")
        rx = wait_for(UartRxNotification)
        return (f"sent b'ping', received {rx.data!r}" if rx else "nothing received (TX wired to RX?)"), []

    @step("GPIO interrupt")
    def _() -> Result:
        dev.gpio_configure_pin(GpioPinNumber.PIN_2, GpioFunctionality.DIGITAL_INPUT)
        dev.gpio_configure_interrupt(GpioPinNumber.PIN_2, GpioTriggerType.RISING_EDGE)
        dev.gpio_configure_pin(GpioPinNumber.PIN_1, GpioFunctionality.DIGITAL_OUTPUT, GpioLogicLevel.LOW)
        dev.gpio_digital_write(GpioPinNumber.PIN_1, GpioLogicLevel.HIGH)
        irq = wait_for(GpioInterruptNotification)
        if irq is None:
            return "no interrupt (GPIO 1 wired to GPIO 2?)", []
        pin = GpioPinNumber(irq.pin_number).name.removeprefix("PIN_")
        return f"GPIO {pin} rose to {irq.logic_level} after GPIO 1 was driven high", []

    if hasattr(dev, "i2c_read_bulk") and dev.is_bulk_transport_available():

        @step("bulk 32 KiB")
        def _() -> Result:
            data = dev.i2c_read_bulk(I2cBus.A, EEPROM, b"\x00\x00", 32768, False)
            assert data[PAGE:PAGE + 64] == page, "EEPROM page differs"
            return f"the whole 32 KiB EEPROM read over the bulk pipe ({len(data)} bytes)", []

    return step.failures


if __name__ == "__main__":
    # Piped into head: end quietly once the reader is gone, as the shell's
    # own tools do, instead of with a BrokenPipeError.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
