"""rirevovozo.busio on the virtual adapter: I2C, SPI and UART as drivers use them."""

from __future__ import annotations

import errno
import shutil
import subprocess
import sys

import pytest

import rirevovozo
from rirevovozo import busio
from rirevovozo.virtual import parse_scene
from conftest import plug_virtual_adapter
from wire import dev, transfers, wire  # noqa: F401 - fixtures

EEPROM = 0x50  # bus A: 32 KiB, 64-byte pages, 2-byte addresses
SENSOR = 0x48  # bus A: LM75-style, 25.0 degrees
ABSENT = 0x33


@pytest.fixture
def i2c(dev):
    bus = busio.I2C(dev, 0)
    yield bus
    bus.deinit()


@pytest.fixture
def spi(dev):
    bus = busio.SPI(dev)
    yield bus
    bus.deinit()


def eeprom_write(i2c, address, data):
    i2c.writeto(EEPROM, address.to_bytes(2, "big") + bytes(data))


def eeprom_read(i2c, address, length):
    buffer = bytearray(length)
    i2c.writeto_then_readfrom(EEPROM, address.to_bytes(2, "big"), buffer)
    return bytes(buffer)


# --------------------------------------------------------------------------- I2C


def test_scan_lists_the_targets_of_the_bus(i2c):
    assert i2c.scan() == [SENSOR, EEPROM]


def test_bus_b_is_its_own_bus(dev):
    with busio.I2C(dev, rirevovozo.I2cBus.B, frequency=100_000) as bus_b:
        assert bus_b.scan() == [EEPROM]
        assert bus_b.frequency == 100_000


def test_writeto_then_readfrom_reads_after_a_repeated_start(i2c, wire):
    eeprom_write(i2c, 0x0100, b"\x11\x22\x33\x44")
    mark = wire.mark()
    assert eeprom_read(i2c, 0x0100, 4) == b"\x11\x22\x33\x44"
    assert wire.since(mark) == ["I2C_READ"]  # the write rides along as the subaddress


@pytest.mark.parametrize("out, expected_commands", [
    # More than four bytes: a write without STOP, then the read after a repeated START.
    (b"\x00\x00" + b"\x00" * 3, ["I2C_WRITE", "I2C_READ"]),
    (b"", ["I2C_READ"]),
])
def test_writeto_then_readfrom_of_other_writes(i2c, wire, out, expected_commands):
    mark = wire.mark()
    i2c.writeto_then_readfrom(SENSOR, out, bytearray(2))
    assert wire.since(mark) == expected_commands


@pytest.mark.parametrize("kwargs, expected", [
    ({}, bytearray(b"\xa1\xa2\xa3\xa4\xa5\xa6")),
    ({"in_start": 2}, bytearray(b"\x00\x00\xa1\xa2\xa3\xa4")),
    ({"in_start": 1, "in_end": 3}, bytearray(b"\x00\xa1\xa2\x00\x00\x00")),
    ({"out_start": 1, "out_end": 3}, bytearray(b"\xa1\xa2\xa3\xa4\xa5\xa6")),
    ({"in_end": -4}, bytearray(b"\xa1\xa2\x00\x00\x00\x00")),
])
def test_slices_of_the_buffers(i2c, kwargs, expected):
    eeprom_write(i2c, 0x0200, b"\xa1\xa2\xa3\xa4\xa5\xa6")
    out = b"\xff\x02\x00\xff" if "out_start" in kwargs else b"\x02\x00"
    buffer = bytearray(6)
    i2c.writeto_then_readfrom(EEPROM, out, buffer, **kwargs)
    assert buffer == expected


def test_writeto_slice_and_readfrom_into_slice(i2c):
    i2c.writeto(EEPROM, b"--\x03\x00xyz--", start=2, end=-2)
    i2c.writeto(EEPROM, b"\x03\x00")  # the pointer back to 0x0300
    buffer = bytearray(5)
    i2c.readfrom_into(EEPROM, buffer, start=1, end=4)
    assert buffer == bytearray(b"\x00xyz\x00")


@pytest.mark.parametrize("length", [1024, 1500, 4096])
def test_long_transfers_use_the_bulk_channel_when_needed(i2c, wire, length):
    data = bytes((i * 7) & 0xFF for i in range(length))
    # A 32 KiB part in 64-byte pages: write page by page, read in one go.
    for at in range(0, length, 64):
        eeprom_write(i2c, 0x1000 + at, data[at:at + 64])
    mark = wire.mark()
    assert eeprom_read(i2c, 0x1000, length) == data
    assert wire.since(mark) == ["I2C_READ_BULK" if length > 1024 else "I2C_READ"]


def test_a_long_write_goes_whole(i2c, wire):
    # The part wraps a write at its page end: 1500 bytes into one page leave its last 64.
    data = bytes(range(256)) * 5 + bytes(220)
    mark = wire.mark()
    eeprom_write(i2c, 0x2000, data)
    assert wire.since(mark) == ["I2C_WRITE_BULK"]
    start = (1500 // 64) * 64
    assert eeprom_read(i2c, 0x2000, 64) == data[start:] + data[start - (64 - (1500 - start)):start]


@pytest.mark.parametrize("call", [
    lambda bus: bus.writeto(ABSENT, b"\x00"),
    lambda bus: bus.writeto(ABSENT, b""),
    lambda bus: bus.readfrom_into(ABSENT, bytearray(1)),
    lambda bus: bus.writeto_then_readfrom(ABSENT, b"\x00", bytearray(1)),
    lambda bus: bus.writeto_then_readfrom(ABSENT, b"\x00" * 6, bytearray(1)),
], ids=["writeto", "probe", "readfrom_into", "register read", "long write then read"])
def test_a_nack_is_oserror_eremoteio(i2c, call):
    with pytest.raises(OSError) as caught:
        call(i2c)
    assert caught.value.errno == errno.EREMOTEIO
    assert "0x33" in str(caught.value)


def test_probe_with_an_empty_write_finds_present_targets(i2c):
    i2c.writeto(SENSOR, b"")


@pytest.fixture
def other(dev):
    holder = busio.I2C(dev, 0)
    yield holder
    holder.deinit()


@pytest.mark.parametrize("call, error, match", [
    (lambda bus, o: bus.writeto(0x80, b"\x00"), ValueError, "0x80 is out of range"),
    (lambda bus, o: bus.readfrom_into(-1, bytearray(1)), ValueError, "negative"),
    (lambda bus, o: bus.writeto("0x50", b"\x00"), ValueError, "must be an int"),
    (lambda bus, o: bus.writeto_then_readfrom(0x100, b"\x00", bytearray(1)), ValueError, "out of range"),
    (lambda bus, o: bus.writeto(EEPROM, bytes(40_000)), ValueError, "40000 bytes"),
    (lambda bus, o: bus.readfrom_into(EEPROM, bytearray(40_000)), ValueError, "40000 bytes"),
    (lambda bus, o: bus.readfrom_into(EEPROM, b"\x00"), TypeError, "read-only"),
    (lambda bus, o: bus.writeto(EEPROM, 5), TypeError, "expected a buffer"),
    (lambda bus, o: (o.try_lock(), bus.writeto(EEPROM, b"\x00")), RuntimeError, "locked by another holder"),
    (lambda bus, o: (o.try_lock(), bus.scan()), RuntimeError, "locked by another holder"),
    (lambda bus, o: (bus.deinit(), bus.writeto(EEPROM, b"\x00")), ValueError, "deinitialised"),
], ids=["address 0x80", "negative address", "address str", "address 0x100", "write too long",
        "read too long", "read into bytes", "not a buffer", "locked by other", "scan locked by other",
        "after deinit"])
def test_refused_calls_send_nothing(i2c, other, wire, call, error, match):
    mark = wire.mark()
    with pytest.raises(error, match=match):
        call(i2c, other)
    assert wire.since(mark) == []


@pytest.mark.parametrize("kwargs, match", [
    ({"bus": 2}, "I2C bus 2 does not exist"),
    ({"bus": "A"}, "does not exist"),
    ({"frequency": 0}, "frequency must be a positive int"),
])
def test_bad_bus_settings_are_refused(dev, wire, kwargs, match):
    mark = wire.mark()
    with pytest.raises(ValueError, match=match):
        busio.I2C(dev, **kwargs)
    assert wire.since(mark) == []


def test_a_frequency_the_adapter_refuses_is_a_value_error(dev):
    with pytest.raises(ValueError, match="refuses I2C bus A at 5000000 Hz"):
        busio.I2C(dev, 0, frequency=5_000_000)


def test_lock_protocol(i2c, dev):
    second = busio.I2C(dev, 0)
    try:
        assert i2c.try_lock()
        assert not i2c.try_lock()        # locked already, also for its holder
        assert not second.try_lock()
        i2c.scan()                       # the holder may use the bus
        second.unlock()                  # not its lock: nothing changes
        with pytest.raises(RuntimeError):
            second.scan()
        i2c.unlock()
        assert second.try_lock()
        second.deinit()                  # deinit gives the lock back
        assert i2c.try_lock()
    finally:
        second.deinit()


def test_objects_named_by_path_share_one_adapter_and_close_it_with_the_last(sim):
    first = busio.I2C(sim.path, 0)
    second = busio.I2C(sim.path, 1)
    device = first._device
    assert second._device is device
    first.deinit()
    assert not device.closed
    assert second.scan() == [EEPROM]
    second.deinit()
    assert device.closed


def test_a_device_given_stays_open(dev):
    with busio.I2C(dev, 0) as bus:
        bus.scan()
    assert not dev.closed


def test_a_device_argument_of_another_type_is_refused():
    with pytest.raises(TypeError, match="not int"):
        busio.I2C(5, 0)


# --------------------------------------------------------------------------- SPI


def test_spi_calls_outside_a_chip_select_hold_are_one_transfer_each(spi, transfers):
    answer = bytearray(4)
    spi.write_readinto(b"\x9f\x00\x00\x00", answer)
    assert answer == bytearray(b"\xff\xef\x40\x18")
    spi.write(b"\x9f")
    spi.readinto(answer)                 # a transfer of its own: no instruction
    assert answer == bytearray(b"\xff" * 4)
    assert [e.data for e in transfers.of("spi")] == [b"\x9f\x00\x00\x00", b"\x9f", b"\x00" * 4]


def test_configure_sets_mode_and_clock(spi, wire):
    spi.configure(baudrate=2_000_000, polarity=1, phase=1)
    assert spi.frequency == 2_000_000
    spi.write(b"\x05")
    spi.write(b"\x05")                   # the same settings are not sent again
    assert wire.sent()[-3:] == ["SPI_CONTROLLER_INIT", "SPI_TRANSFER", "SPI_TRANSFER"]


@pytest.mark.parametrize("call, error, match", [
    (lambda bus: bus.configure(baudrate=0), ValueError, "baudrate"),
    (lambda bus: bus.configure(polarity=2), ValueError, "polarity"),
    (lambda bus: bus.configure(phase=-1), ValueError, "phase"),
    (lambda bus: bus.configure(bits=9), ValueError, "bits must be 8"),
    (lambda bus: bus.write_readinto(b"\x00\x00", bytearray(3)), ValueError, "same length"),
    (lambda bus: bus.readinto(bytearray(2), write_value=256), ValueError, "write_value"),
    (lambda bus: bus.readinto(b"\x00\x00"), TypeError, "read-only"),
    (lambda bus: bus.write(bytes(40_000)), ValueError, "40000 bytes"),
    (lambda bus: bus.write_readinto(b"\x01" * 2000, bytearray(2000)), ValueError, "full-duplex"),
], ids=["baudrate", "polarity", "phase", "bits", "lengths differ", "write_value", "read-only",
        "too long", "long full duplex"])
def test_refused_spi_calls_send_nothing(spi, wire, call, error, match):
    mark = wire.mark()
    with pytest.raises(error, match=match):
        call(spi)
    assert wire.since(mark) == []


def test_spi_lock_held_by_another_object(dev, spi, wire):
    other = busio.SPI(dev)
    try:
        assert other.try_lock()
        assert not spi.try_lock()
        mark = wire.mark()
        with pytest.raises(RuntimeError, match="locked by another holder"):
            spi.write(b"\x06")
        assert wire.since(mark) == []
        other.unlock()
        assert spi.try_lock()
    finally:
        other.deinit()


def test_a_chip_select_that_does_not_exist(dev):
    with pytest.raises(ValueError, match="chip select 4 does not exist"):
        busio.SPI(dev, chip_select=4)


def test_long_transfers_need_the_bulk_channel(virtual_library, vusb_lib, wire):
    scene = parse_scene("[bulk]\nenabled = false\n[[spi.flash]]\nchip_select = 0\nsize = 65536\n", "no-bulk.toml")
    with plug_virtual_adapter(virtual_library, vusb_lib, scene=scene) as sim, rirevovozo.open(sim.path) as device:
        with busio.SPI(device) as bus:
            mark = wire.mark()
            with pytest.raises(ValueError, match="bulk channel, which takes more, is not available"):
                bus.readinto(bytearray(2000))
            assert wire.since(mark) == []
            buffer = bytearray(1024)
            bus.readinto(buffer)
            assert buffer == bytearray(b"\xff" * 1024)


# --------------------------------------------------------------------------- UART


@pytest.fixture
def uart(dev):
    port = busio.UART(dev, baudrate=115200, timeout=2.0)
    yield port
    port.deinit()


def test_uart_loopback(uart):
    assert uart.write(b"hello\nworld") == 11
    assert uart.readline() == b"hello\n"
    assert uart.read(5) == b"world"
    assert uart.in_waiting == 0


def test_uart_readinto_and_reset(uart):
    uart.write(b"abcdef")
    buffer = bytearray(4)
    assert uart.readinto(buffer) == 4
    assert buffer == bytearray(b"abcd")
    assert uart.read(2) == b"ef"
    uart.write(b"xyz")
    assert uart.read(3) == b"xyz"
    uart.write(b"!")
    assert uart.read(1) == b"!"
    uart.reset_input_buffer()
    assert uart.in_waiting == 0


def test_uart_read_of_nothing_is_none(dev):
    with busio.UART(dev, timeout=0) as port:
        assert port.read(1) is None
        assert port.readline() is None
        assert port.readinto(bytearray(1)) is None


def test_uart_drops_what_does_not_fit_its_buffer(dev):
    with busio.UART(dev, receiver_buffer_size=4, timeout=2.0) as port:
        port.write(b"123456")
        assert port.read(6) == b"1234"


def test_uart_write_longer_than_one_command(uart, wire):
    mark = wire.mark()
    data = bytes(range(256)) * 10
    uart.timeout = 2.0
    assert uart.write(data) == len(data)
    assert wire.since(mark) == ["UART_SEND_MESSAGE"] * 3


def test_uart_baudrate_change(uart, wire):
    uart.baudrate = 9600
    assert uart.baudrate == 9600
    assert wire.sent()[-1] == "UART_SET_PARAMETERS"


@pytest.mark.parametrize("kwargs, match", [
    ({"baudrate": 250_000}, "250000 is not one the adapter has"),
    ({"bits": 9}, "bits must be 7 or 8"),
    ({"parity": "odd"}, "parity must be"),
    ({"stop": 3}, "stop must be 1 or 2"),
    ({"timeout": -1}, "timeout"),
    ({"receiver_buffer_size": 0}, "receiver_buffer_size"),
])
def test_bad_uart_settings_send_nothing(dev, wire, kwargs, match):
    mark = wire.mark()
    with pytest.raises(ValueError, match=match):
        busio.UART(dev, **kwargs)
    assert wire.since(mark) == []


def test_the_uart_is_one(uart, dev):
    with pytest.raises(ValueError, match="UART is in use"):
        busio.UART(dev)
    uart.deinit()
    busio.UART(dev, parity=busio.UART.Parity.EVEN, bits=7, stop=2).deinit()


def test_deinit_stops_receiving(dev):
    port = busio.UART(dev, timeout=2.0)
    port.deinit()
    with busio.UART(dev, timeout=2.0) as again:
        again.write(b"k")
        assert again.read(1) == b"k"
    assert port.in_waiting == 0


@pytest.mark.skipif(shutil.which("mypy") is None and subprocess.run(
    [sys.executable, "-m", "mypy", "--version"], capture_output=True).returncode != 0, reason="mypy is not installed")
def test_the_driver_modules_pass_mypy_strict():
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-p", "rirevovozo.busio",
                             "-p", "rirevovozo.digitalio", "-p", "rirevovozo.smbus2"],
                            capture_output=True, text=True, cwd="/tmp")
    assert result.returncode == 0, result.stdout + result.stderr
