"""A tour of the SDK: one short step per port, each with its timing.

Without hardware, run it on the virtual adapter's default scene::

    python3 -m rirevovozo.virtual run -- python3 examples/tour.py

With a real adapter plugged in, run it directly (``python3 examples/tour.py``):
the same steps drive the real adapter. The scene it expects there: a 24xx
EEPROM (2-byte addresses) at 0x50 and an LM75 at 0x48 on bus A, a 25-series
NOR flash on chip select 0, UART TX wired to RX, GPIO 1 wired to GPIO 2, and
I3C targets on the I3C port.
"""

from __future__ import annotations

import queue
import sys
import time

import rirevovozo
from rirevovozo import GpioTriggerType

try:  # only inside `python3 -m rirevovozo.virtual run`
    from rirevovozo import virtual

    SIM = virtual.adapter() if virtual.is_running() else None
except ImportError:
    SIM = None

EEPROM, SENSOR = 0x50, 0x48
PAGE_ADDRESS = b"\x01\x00"
WAIT_S = 2.0

notes: "queue.Queue[rirevovozo.Notification]" = queue.Queue()
failures = 0


def step(title):
    """Runs the decorated function as one numbered step and prints its timing."""

    def run(function):
        global failures
        started = time.perf_counter()
        try:
            summary, details = function()
            status = "ok"
        except Exception as error:  # noqa: BLE001 - the tour reports and goes on
            summary, details, status = f"{type(error).__name__}: {error}", [], "FAILED"
            failures += 1
        elapsed_ms = (time.perf_counter() - started) * 1000
        flag = "" if status == "ok" else f"  {status}"
        print(f"{step.number:2d}  {title:<15} {summary:<62} {elapsed_ms:7.2f} ms{flag}")
        for line in details:
            print(f"    {line}")
        step.number += 1
        return function

    return run


step.number = 1


def wait_for(kind, timeout=WAIT_S):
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


def grid(found_a, found_b):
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
    mode = "virtual adapter, default scene" if SIM else "first adapter found"
    print(f"rirevovozo {rirevovozo.__version__} tour ({mode})")
    print(f"{'':4}{'step':<15} {'result':<62} {'time':>10}")
    dev = rirevovozo.DeviceFacade(timeout_ms=2000)
    if not dev.connect(SIM.path if SIM else ""):
        print("no adapter found: plug one in, or run: python3 -m rirevovozo.virtual run -- python3 examples/tour.py")
        return 2
    dev.on_notification(notes.put)

    @step("device")
    def _():
        info = dev.get_device_info()
        return (f"{info.product_name}, serial {info.serial_number}",
                [f"firmware {info.fw_version}, hardware {info.hw_version}, model {info.model.name}"])

    @step("I2C scan")
    def _():
        dev.i2c_controller_init(0, 400_000, rirevovozo.I2cPullUp.KOHM_4_7.value)
        dev.i2c_controller_init(1, 400_000, rirevovozo.I2cPullUp.KOHM_4_7.value)
        found = [sorted(dev.i2c_scan_bus(bus).addresses_7bit) for bus in (0, 1)]
        text = "; ".join(f"bus {'AB'[b]}: " + " ".join(f"0x{a:02X}" for a in found[b]) for b in (0, 1))
        return text, grid(*found)

    page = bytes((i * 5 + 1) & 0xFF for i in range(64))

    @step("EEPROM page")
    def _():
        dev.i2c_write(0, EEPROM, PAGE_ADDRESS, page, False)
        back = dev.i2c_read(0, EEPROM, PAGE_ADDRESS, 64, False)
        assert back == page, "read back differs"
        return f"64 bytes written at 0x0100 and read back: {back[:6].hex(' ')} ...", []

    @step("temperature")
    def _():
        raw = dev.i2c_read(0, SENSOR, b"\x00", 2, False)
        return f"LM75 at 0x{SENSOR:02X}: {(int.from_bytes(raw, 'big', signed=True) >> 7) / 2:.1f} °C", []

    @step("SPI flash")
    def _():
        dev.spi_controller_init(0, 0, 0, 0, 0, 10_000_000)
        jedec = dev.spi_transfer(b"\x9f", 4)[1:]
        dev.spi_transfer(b"\x06", 1)
        dev.spi_transfer(b"\x20\x00\x10\x00", 4)  # erase the 4 KiB sector at 0x1000
        while dev.spi_transfer(b"\x05", 2)[1] & 1:
            pass
        data = b"hello from the tour! " * 12
        dev.spi_transfer(b"\x06", 1)
        dev.spi_transfer(b"\x02\x00\x10\x00" + data, 4 + len(data))
        while dev.spi_transfer(b"\x05", 2)[1] & 1:
            pass
        back = dev.spi_transfer(b"\x03\x00\x10\x00", 4 + len(data))[4:]
        assert back == data, "read back differs"
        return f"JEDEC id {jedec.hex(' ')}; page programmed, {len(data)} bytes read back", []

    targets = []

    @step("I3C bus")
    def _():
        dev.i3c_controller_init(rirevovozo.I3cPushPullRate.PUSH_PULL_12_5_MHZ_DC_50.value, 1, 1, 0)
        dev.i3c_init_bus([])
        targets.extend(dev.i3c_get_device_table())
        lines = [f"0x{t['dynamic_address']:02X}: PID {dev.i3c_ccc_getpid(t['dynamic_address']).hex(' ')}, "
                 f"BCR 0x{t['bcr']:02X}" for t in targets]
        return f"{len(targets)} target(s) addressed by DAA", lines

    @step("IBI")
    def _():
        capable = [t for t in targets if t["bcr"] & 0x02]
        if SIM and capable:
            SIM.ibi(bytes(capable[0]["pid"]), b"\x2a")
        ibi = wait_for(rirevovozo.I3cIbiNotification, WAIT_S if SIM else 1.0)
        if ibi is None:
            return "no IBI arrived", []
        return f"from 0x{ibi.address:02X}, payload {ibi.payload.hex(' ') or '(none)'}", []

    @step("UART echo")
    def _():
        u = rirevovozo
        dev.uart_init(u.UartBaudRate.BAUD_115200, u.UartHwHandshake.DISABLED, u.UartParity.NONE,
                      u.UartDataSize.BITS_8, u.UartStopBit.ONE)
        dev.uart_send_message(b"ping")
        rx = wait_for(rirevovozo.UartRxNotification)
        return (f"sent b'ping', received {rx.data!r}" if rx else "nothing received (TX wired to RX?)"), []

    @step("GPIO interrupt")
    def _():
        dev.gpio_configure_pin(1, rirevovozo.GpioFunctionality.DIGITAL_INPUT)
        dev.gpio_configure_interrupt(1, GpioTriggerType.RISING_EDGE)
        dev.gpio_configure_pin(0, rirevovozo.GpioFunctionality.DIGITAL_OUTPUT, 0)
        dev.gpio_digital_write(0, 1)
        irq = wait_for(rirevovozo.GpioInterruptNotification)
        if irq is None:
            return "no interrupt (GPIO 1 wired to GPIO 2?)", []
        return f"GPIO {irq.pin_number + 1} rose to {irq.logic_level} after GPIO 1 was driven high", []

    if hasattr(dev, "i2c_read_bulk") and dev.is_bulk_transport_available():

        @step("bulk 32 KiB")
        def _():
            data = dev.i2c_read_bulk(0, EEPROM, b"\x00\x00", 32768, False)
            assert data[0x100:0x140] == page, "EEPROM page differs"
            return f"the whole 32 KiB EEPROM read over the bulk pipe ({len(data)} bytes)", []

    dev.on_notification(None)
    dev.disconnect()
    print("tour finished" + (f" with {failures} failed step(s)" if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
