"""rirevovozo.digitalio on the virtual adapter: GPIO pins, and chip selects
whose holds join a driver's SPI calls into one transfer (default scene: NOR
flash on chip select 0, JEDEC id EF 40 18)."""

from __future__ import annotations

import pytest

import rirevovozo
from rirevovozo import GpioPinNumber, busio
from rirevovozo.digitalio import ChipSelect, DigitalInOut, Direction, DriveMode, Pull
from wire import dev, transfers, wire  # noqa: F401 - fixtures

JEDEC = bytes([0xEF, 0x40, 0x18])


# --------------------------------------------------------------------------- GPIO


@pytest.mark.parametrize("output, input_", [(0, 1), (GpioPinNumber.PIN_4, GpioPinNumber.PIN_3), ("GPIO5", "gpio6")])
def test_an_output_drives_its_partner_pin(dev, output, input_):
    with DigitalInOut(dev, output) as driver, DigitalInOut(dev, input_) as reader:
        assert reader.direction is Direction.INPUT
        driver.switch_to_output(value=True)
        assert reader.value is True
        driver.value = False
        assert reader.value is False
        assert driver.value is False      # an output reads back what it drives
        driver.direction = Direction.OUTPUT
        assert driver.drive_mode is DriveMode.PUSH_PULL
        assert reader.pull is None


@pytest.mark.parametrize("call, error, match", [
    (lambda pin: setattr(pin, "value", True), AttributeError, "it is an input"),
    (lambda pin: pin.switch_to_input(pull=Pull.UP), ValueError, "no pull resistors"),
    (lambda pin: setattr(pin, "pull", Pull.DOWN), ValueError, "no pull resistors"),
    (lambda pin: pin.switch_to_output(drive_mode=DriveMode.OPEN_DRAIN), ValueError, "push-pull only"),
    (lambda pin: setattr(pin, "direction", "out"), ValueError, "direction must be"),
    (lambda pin: pin.drive_mode, AttributeError, "is an input"),
    (lambda pin: (pin.deinit(), pin.value), ValueError, "deinitialised"),
], ids=["value of an input", "pull up", "pull down", "open drain", "bad direction", "drive mode of an input",
        "after deinit"])
def test_refused_pin_calls_send_nothing(dev, wire, call, error, match):
    pin = DigitalInOut(dev, 2)
    try:
        mark = wire.mark()
        with pytest.raises(error, match=match):
            call(pin)
        assert wire.since(mark) == []
    finally:
        pin.deinit()


@pytest.mark.parametrize("pin", [6, -1, "GPIO7", "D5", 2.0, True])
def test_a_pin_that_does_not_exist(dev, wire, pin):
    mark = wire.mark()
    with pytest.raises(ValueError, match="does not exist"):
        DigitalInOut(dev, pin)
    assert wire.since(mark) == []


def test_a_pin_is_one_objects_at_a_time(dev):
    first = DigitalInOut(dev, 4)
    with pytest.raises(ValueError, match="GPIO5 is in use"):
        DigitalInOut(dev, GpioPinNumber.PIN_5)
    first.deinit()
    DigitalInOut(dev, 4).deinit()


def test_deinit_makes_an_output_an_input_again(dev, wire):
    pin = DigitalInOut(dev, 0)
    pin.switch_to_output(True)
    mark = wire.mark()
    pin.deinit()
    pin.deinit()
    assert wire.since(mark) == ["GPIO_CONFIGURE_PIN"]


# --------------------------------------------------------------------------- chip selects


@pytest.fixture
def spi(dev):
    bus = busio.SPI(dev)
    yield bus
    bus.deinit()


@pytest.fixture
def SPIDevice():  # noqa: N802 - the class, as drivers name it
    return pytest.importorskip("adafruit_bus_device.spi_device").SPIDevice


@pytest.fixture
def flash(dev, spi, SPIDevice):  # noqa: N803
    """The flash as a driver sees it: SPIDevice over our SPI and ChipSelect."""
    chip_select = ChipSelect(dev, 0)
    yield SPIDevice(spi, chip_select, baudrate=1_000_000)
    chip_select.deinit()


def test_command_and_answer_share_one_assertion(flash, transfers):
    jedec = bytearray(3)
    with flash as bus:
        bus.write(b"\x9f")
        bus.readinto(jedec)
    assert bytes(jedec) == JEDEC
    spi = transfers.of("spi")
    assert [(e.port, e.data) for e in spi] == [(0, b"\x9f\x00\x00\x00")]


def flash_command(flash, command, answer_length=0):
    answer = bytearray(answer_length)
    with flash as bus:
        bus.write(command)
        if answer_length:
            bus.readinto(answer)
    return bytes(answer)


def test_a_driver_programs_and_reads_a_page(flash, transfers):
    # As a flash driver does it: write enable, page program in two writes
    # (instruction and address, then the data), status poll, read.
    data = bytes(range(256))
    flash_command(flash, b"\x06")
    with flash as bus:
        bus.write(b"\x02\x00\x10\x00")
        bus.write(data)
    status = flash_command(flash, b"\x05", 1)
    assert status[0] & 0x01 == 0          # not busy
    assert flash_command(flash, b"\x03\x00\x10\x00", 256) == data
    spi = transfers.of("spi")
    assert [e.data[:4] for e in spi] == [b"\x06", b"\x02\x00\x10\x00", b"\x05\x00", b"\x03\x00\x10\x00"]
    assert len(spi[1].data) == 4 + 256    # both writes in one assertion


def test_a_long_read_in_a_hold_uses_the_bulk_channel(flash, transfers):
    flash_command(flash, b"\x06")
    flash_command(flash, b"\x02\x00\x20\x00" + b"\x5a" * 16)
    answer = flash_command(flash, b"\x03\x00\x20\x00", 3000)
    assert answer == b"\x5a" * 16 + b"\xff" * (3000 - 16)
    assert transfers.of("spi")[-1].direction == "read"


def test_nothing_joins_after_the_read(flash, wire):
    with flash as bus:
        bus.write(b"\x03\x00\x00\x00")
        bus.readinto(bytearray(4))
        mark = wire.mark()
        with pytest.raises(RuntimeError, match="ended that chip-select assertion with the read"):
            bus.readinto(bytearray(4))
        with pytest.raises(RuntimeError, match="nothing more can join it"):
            bus.write(b"\x00")
        assert wire.since(mark) == []
    # The next hold is a new assertion.
    assert flash_command(flash, b"\x9f", 3) == JEDEC


def test_the_writes_of_a_hold_go_when_it_ends(dev, spi, transfers):
    chip_select = ChipSelect(dev, 0)
    try:
        chip_select.value = False
        spi.write(b"\x06")
        assert transfers.of("spi") == []  # collected, not sent
        chip_select.value = False          # still held: nothing changes
        chip_select.value = True
        assert [e.data for e in transfers.of("spi")] == [b"\x06"]
        chip_select.value = True           # not held: nothing to send
        assert len(transfers.of("spi")) == 1
    finally:
        chip_select.deinit()


def test_a_pin_change_sends_the_collected_writes_first(dev, spi, wire, transfers):
    # A display driver: command byte with D/C low, data with D/C high, one hold.
    chip_select = ChipSelect(dev, 1)
    data_command = DigitalInOut(dev, 0)
    try:
        data_command.switch_to_output(False)
        mark = wire.mark()
        chip_select.value = False
        spi.write(b"\xaf")
        data_command.value = True
        spi.write(b"\x01\x02")
        chip_select.value = True
        assert wire.since(mark) == ["SPI_CONTROLLER_INIT", "SPI_TRANSFER", "GPIO_DIGITAL_WRITE", "SPI_TRANSFER"]
        assert [(e.port, e.data) for e in transfers.of("spi")] == [(1, b"\xaf"), (1, b"\x01\x02")]
    finally:
        data_command.deinit()
        chip_select.deinit()


def test_new_settings_in_a_hold_send_the_collected_writes_first(dev, spi, transfers, wire):
    fast = busio.SPI(dev)
    fast.configure(baudrate=8_000_000)
    chip_select = ChipSelect(dev, 0)
    try:
        chip_select.value = False
        spi.write(b"\x06")
        mark = wire.mark()
        with pytest.raises(ValueError, match="40000 bytes"):
            fast.write(bytes(40_000))
        assert wire.since(mark) == []     # refused: the collected write is still waiting
        fast.write(b"\x9f")
        chip_select.value = True
        assert [e.data for e in transfers.of("spi")] == [b"\x06", b"\x9f"]
        assert wire.since(mark) == ["SPI_CONTROLLER_INIT", "SPI_TRANSFER", "SPI_SET_PARAMETERS", "SPI_TRANSFER"]
    finally:
        chip_select.deinit()
        fast.deinit()


def test_deinit_of_a_held_chip_select_sends_what_it_collected(dev, spi, transfers):
    chip_select = ChipSelect(dev, 0)
    chip_select.value = False
    spi.write(b"\x04")
    chip_select.deinit()
    assert [e.data for e in transfers.of("spi")] == [b"\x04"]


def test_an_active_high_chip_select(dev, spi, wire, SPIDevice):  # noqa: N803
    chip_select = ChipSelect(dev, 2, active_high=True)
    try:
        device = SPIDevice(spi, chip_select, cs_active_value=True)
        with device as bus:
            assert chip_select.value is True
            bus.write(b"\x9f")
        assert chip_select.value is False
        init = [r for r in wire.sent() if r.startswith("SPI_")]
        assert init == ["SPI_CONTROLLER_INIT", "SPI_TRANSFER"]
    finally:
        chip_select.deinit()


def test_one_chip_select_asserted_at_a_time(dev, spi, wire):
    first, second = ChipSelect(dev, 0), ChipSelect(dev, 1)
    try:
        first.value = False
        spi.write(b"\x06")
        mark = wire.mark()
        with pytest.raises(RuntimeError, match="chip select 0 is still asserted"):
            second.value = False
        assert wire.since(mark) == []
        first.value = True
        second.value = False
        second.value = True
    finally:
        first.deinit()
        second.deinit()


@pytest.mark.parametrize("call, error, match", [
    (lambda cs: cs.switch_to_input(), ValueError, "output only"),
    (lambda cs: setattr(cs, "direction", Direction.INPUT), ValueError, "output only"),
    (lambda cs: cs.switch_to_output(drive_mode=DriveMode.OPEN_DRAIN), ValueError, "push-pull only"),
    (lambda cs: (cs.deinit(), setattr(cs, "value", False)), ValueError, "deinitialised"),
])
def test_refused_chip_select_calls(dev, wire, call, error, match):
    chip_select = ChipSelect(dev, 3)
    try:
        mark = wire.mark()
        with pytest.raises(error, match=match):
            call(chip_select)
        assert wire.since(mark) == []
    finally:
        chip_select.deinit()


@pytest.mark.parametrize("number", [4, -1, "0", None])
def test_a_chip_select_that_does_not_exist(dev, number):
    with pytest.raises(ValueError, match="does not exist"):
        ChipSelect(dev, number)


def test_a_chip_select_is_one_objects_at_a_time(dev):
    with ChipSelect(dev, rirevovozo.SpiChipSelect.CS_1):
        with pytest.raises(ValueError, match="chip select 1 is in use"):
            ChipSelect(dev, 1)


def test_digitalio_names_match_circuitpython():
    assert {d.name for d in Direction} == {"INPUT", "OUTPUT"}
    assert {p.name for p in Pull} == {"UP", "DOWN"}
    assert {m.name for m in DriveMode} == {"PUSH_PULL", "OPEN_DRAIN"}
