"""rirevovozo.open(): the wrapper over DeviceFacade, on the virtual adapter."""

from __future__ import annotations

import logging
import operator
import os
import re
import shutil
import subprocess
import sys
from enum import Enum
from pathlib import Path

import pytest

import rirevovozo
import rirevovozo.cli
from rirevovozo import (
    GpioFunctionality,
    GpioLogicLevel,
    GpioPinNumber,
    I2cBus,
    I2cPullUp,
    SpiBitOrder,
    SpiChipSelect,
    SpiChipSelectPolarity,
    SpiDataWidth,
    SpiMode,
    i2c,
)
from rirevovozo import device as device_module
from rirevovozo.errors import DisconnectError, I2cError

from commands import CMD
from conftest import unique_path

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def dev(sim):
    with rirevovozo.open(sim.path) as opened:
        opened.i2c_controller_init(I2cBus.A, 400_000, I2cPullUp.KOHM_4_7)
        opened.i2c_controller_init(I2cBus.B, 400_000, I2cPullUp.KOHM_4_7)
        yield opened


def test_context_manager_closes_and_close_twice_is_harmless(sim):
    with rirevovozo.open(sim.path) as dev:
        assert dev.get_device_info().serial_number == "VIRTUAL-0001"
    assert dev.closed
    dev.close()
    with pytest.raises(DisconnectError):
        dev.get_device_info()


def test_close_works_after_unplug(sim):
    dev = rirevovozo.open(sim.path, timeout_ms=300)
    sim.unplug()
    with pytest.raises(DisconnectError):
        dev.gpio_digital_read(0)
    dev.close()
    assert dev.closed


@pytest.mark.parametrize("selector", ["path", "serial", "environment", "first"])
def test_device_selection(sim, monkeypatch, selector):
    monkeypatch.delenv(device_module.DEVICE_VARIABLE, raising=False)
    argument = {"path": sim.path, "serial": "VIRTUAL-0001"}.get(selector)
    if selector == "environment":
        monkeypatch.setenv(device_module.DEVICE_VARIABLE, "VIRTUAL-0001")
    with rirevovozo.open(argument) as dev:
        assert dev.path == sim.path


def test_unknown_device_is_not_found(sim):
    with pytest.raises(rirevovozo.AdapterNotFoundError, match="'NOPE'"):
        rirevovozo.open("NOPE")


def test_no_adapter_says_what_to_do(virtual_usb, monkeypatch):
    monkeypatch.delenv(device_module.DEVICE_VARIABLE, raising=False)
    with pytest.raises(device_module.NoAdapterError) as caught:
        rirevovozo.open()
    assert isinstance(caught.value, rirevovozo.AdapterNotFoundError)
    message = str(caught.value)
    assert message.startswith("no adapter found")
    for hint in ("sudo rirevovozo udev install", "python3 -m rirevovozo.virtual run -- PROGRAM",
                 "rirevovozo.open(virtual=True)"):
        assert hint in message


@pytest.mark.parametrize("choice, variable, found", [
    ("VIRTUAL-0001", False, True),
    ("VIRTUAL-0001", True, True),
    ("PATH", False, True),
    ("PATH", True, True),
    ("NOPE", False, False),
    ("NOPE", True, False),
])
def test_virtual_honours_the_device_choice(sim, monkeypatch, choice, variable, found):
    # The adapter of a virtual run, as open(virtual=True) finds it there.
    monkeypatch.setattr(device_module, "_virtual_adapter", lambda virtual: (None, sim.path))
    monkeypatch.delenv(device_module.DEVICE_VARIABLE, raising=False)
    choice = sim.path if choice == "PATH" else choice
    if variable:
        monkeypatch.setenv(device_module.DEVICE_VARIABLE, choice)
    argument = None if variable else choice
    if not found:
        with pytest.raises(rirevovozo.AdapterNotFoundError, match="no adapter with serial number or path 'NOPE' "
                           r"\(the virtual adapter has serial number 'VIRTUAL-0001'"):
            rirevovozo.open(argument, virtual=True)
        return
    with rirevovozo.open(argument, virtual=True) as dev:
        assert dev.path == sim.path
        assert dev.get_device_info().serial_number == "VIRTUAL-0001"


def test_a_virtual_adapter_not_chosen_is_unplugged_again(virtual_library, vusb_lib):
    vusb_lib.vusb_reset()
    with pytest.raises(rirevovozo.AdapterNotFoundError):
        rirevovozo.open("NOPE", virtual=True)
    assert rirevovozo.list_adapters() == []


def test_is_present_follows_the_adapter(sim):
    dev = rirevovozo.open(sim.path)
    try:
        assert dev.is_present()
        sim.unplug()
        assert not dev.is_present()
    finally:
        dev.close()
    assert not dev.is_present()


def test_enumeration_members_where_the_raw_class_takes_ints(dev):
    dev.gpio_configure_pin(GpioPinNumber.PIN_1, GpioFunctionality.DIGITAL_OUTPUT, GpioLogicLevel.HIGH)
    dev.gpio_configure_pin(GpioPinNumber.PIN_2, GpioFunctionality.DIGITAL_INPUT)
    assert dev.gpio_digital_read(GpioPinNumber.PIN_2) == 1
    # The UART methods of the raw class take the members themselves; still fine.
    u = rirevovozo
    dev.uart_init(u.UartBaudRate.BAUD_9600, u.UartHwHandshake.DISABLED, u.UartParity.NONE,
                  u.UartDataSize.BITS_8, u.UartStopBit.ONE)


class _OwnBus(Enum):
    """A caller's own enumeration: its members have no __index__."""
    B = 1


def _commands_sent(frames):
    return [command for from_adapter, command, _, _ in frames if not from_adapter]


def test_the_raw_class_takes_the_extensions_plain_members_as_their_integers(dev):
    assert operator.index(I2cBus.B) == 1 and I2cBus.B != 1 and not isinstance(I2cBus.B, int)
    dev.raw.i2c_write(I2cBus.B, 0x50, b"\x00", b"\x5a", False)
    assert dev.raw.i2c_read(1, 0x50, b"\x00", 1, False) == b"\x5a"


def test_members_of_another_enumeration_are_sent_once_as_their_integers(dev):
    frames = []
    dev.add_frame_observer(frames.append)
    dev.i2c_write(_OwnBus.B, 0x50, b"\x00", b"\x33")
    dev.i2c_set_pull_up_resistors(_OwnBus.B, I2cPullUp.KOHM_4_7)
    assert dev.i2c_read(_OwnBus.B, 0x50, b"\x00", 1) == b"\x33"
    dev.remove_frame_observer(frames.append)
    assert _commands_sent(frames) == ["I2C_WRITE", "I2C_SET_PULL_UP_RESISTORS", "I2C_READ"]


@pytest.mark.parametrize("call", [
    lambda dev: dev.i2c_write("B", 0x50, b"\x00", b"\x33"),
    lambda dev: dev.i2c_read(I2cBus.B, 0x50, b"\x00", "one"),
    lambda dev: dev.i2c_set_pull_up_resistors(I2cBus.B, "4k7"),
    lambda dev: dev.i2c_set_pull_up_resistors(_OwnBus.B, "4k7"),
], ids=["hand-written", "hand-written-read", "generated", "generated-with-another-enumeration"])
def test_a_refused_argument_raises_one_type_error_and_sends_nothing(dev, call):
    frames = []
    dev.add_frame_observer(frames.append)
    with pytest.raises(TypeError) as raised:
        call(dev)
    dev.remove_frame_observer(frames.append)
    # The binding's own message, not one raised while handling another.
    assert "incompatible function arguments" in str(raised.value)
    assert raised.value.__context__ is None
    assert frames == []


@pytest.mark.parametrize("bus, chip, register, width, data", [
    (I2cBus.B, 0x50, 0x10, 1, b"\x01\x02\x03"),
    (I2cBus.A, 0x50, 0x0123, 2, b"\xaa\xbb"),
    (1, 0x50, 0x20, 1, 0x5A),
])
def test_register_helpers(dev, bus, chip, register, width, data):
    dev.write_register(bus, chip, register, data, register_bytes=width)
    expected = bytes([data]) if isinstance(data, int) else data
    assert dev.read_register(bus, chip, register, len(expected), register_bytes=width) == expected


def test_read_register_of_the_sensor(dev):
    assert dev.read_register(I2cBus.A, 0x48, 0x00, 2) == b"\x19\x00"


@pytest.mark.parametrize("messages, expected", [
    ([i2c.write(0x50, b"\x00\x40\x11\x22"), ], []),
    ([i2c.write(0x50, b"\x00\x40"), i2c.read(0x50, 2)], [b"\x11\x22"]),
    ([i2c.read(0x48, 2)], [b"\x19\x00"]),
    ([i2c.write(0x48, b"\x00"), i2c.read(0x48, 1), i2c.write(0x50, b"\x00\x41"), i2c.read(0x50, 1)],
     [b"\x19", b"\x22"]),
    ([i2c.write(0x50, b"\x00\x40"), i2c.read(0x50, 1), i2c.read(0x50, 1)], [b"\x11", b"\x22"]),
])
def test_transfer(dev, messages, expected):
    dev.i2c_write(I2cBus.A, 0x50, b"\x00\x40", b"\x11\x22", False)
    assert dev.transfer(I2cBus.A, messages) == expected


def test_transfer_failure_raises_the_bus_error(dev):
    with pytest.raises(I2cError) as caught:
        dev.transfer(I2cBus.A, [i2c.write(0x51, b"\x00"), i2c.read(0x51, 1)])
    assert caught.value.status_code == rirevovozo.StatusCode.FW_I2C_NACK_ADDRESS


@pytest.mark.parametrize("make", [lambda: i2c.read(0x80, 1), lambda: i2c.write(-1, b""),
                                  lambda: i2c.read(0x50, 0x10000)])
def test_bad_messages_are_refused(make):
    with pytest.raises(ValueError):
        make()


def test_open_virtual_plugs_an_adapter_of_its_own(virtual_library, vusb_lib):
    vusb_lib.vusb_reset()
    with rirevovozo.open(virtual=True) as dev:
        assert dev.get_device_info().model == rirevovozo.DeviceModel.TREVET
    vusb_lib.vusb_reset()


# --------------------------------------------------------------------------- SPI chip selects

JEDEC = {0: b"\xef\x40\x18", 1: b"\xc2\x20\x14"}


@pytest.fixture
def two_flashes(sim):
    """The default scene's flash on chip select 0 and another on 1."""
    sim.attach("[[spi.flash]]\nchip_select = 1\nsize = 1048576\njedec_id = [0xC2, 0x20, 0x14]\n")
    with rirevovozo.open(sim.path) as opened:
        yield opened


def spi_settings(chip_select):
    return (SpiBitOrder.MSB, SpiMode.MODE_0, SpiDataWidth.BITS_8, chip_select, SpiChipSelectPolarity.ACTIVE_LOW,
            1_000_000)


@pytest.mark.parametrize("configure, configured, selects, expected", [
    ("spi_controller_init", 0, [None], [0]),
    ("spi_controller_init", 0, [1], [1]),
    ("spi_controller_init", 0, [1, None], [1, 1]),
    ("spi_controller_init", SpiChipSelect.CS_1, [None, SpiChipSelect.CS_0, None], [1, 0, 0]),
    ("spi_set_parameters", 1, [0, 1, 1], [0, 1, 1]),
])
def test_spi_transfer_goes_to_the_chip_select_named(two_flashes, configure, configured, selects, expected):
    dev = two_flashes
    events = []
    dev.add_observer(events.append)
    if configure == "spi_set_parameters":
        dev.spi_controller_init(*spi_settings(0))
    getattr(dev, configure)(*spi_settings(configured))
    ids = [dev.spi_transfer(b"\x9f", 4, chip_select=cs)[1:] for cs in selects]
    assert ids == [JEDEC[cs] for cs in expected]
    assert [event.port for event in events if event.kind == "spi"] == expected


@pytest.mark.parametrize("configured, chip_select, message", [
    (False, 1, "chip select 1 named before any SPI settings"),
    (False, SpiChipSelect.CS_0, "chip select 0 named before any SPI settings"),
    (True, 4, "chip select 4 is out of range (0-3)"),
    (True, -1, "chip select -1 is out of range (0-3)"),
    (True, "1", "chip select '1' is out of range (0-3)"),
    (True, True, "chip select True is out of range (0-3)"),
])
def test_spi_chip_select_refused_before_anything_is_sent(sim, two_flashes, configured, chip_select, message):
    dev = two_flashes
    if configured:
        dev.spi_controller_init(*spi_settings(0))
    before = sim.stats()["frames_received"]
    with pytest.raises(ValueError) as caught:
        dev.spi_transfer(b"\x9f", 4, chip_select=chip_select)
    assert message in str(caught.value)
    assert sim.stats()["frames_received"] == before


def test_raw_spi_settings_are_not_known_to_the_wrapper(two_flashes):
    # Settings given past the wrapper: it cannot switch from them.
    two_flashes.raw.spi_controller_init(0, 0, 0, 0, 0, 1_000_000)
    with pytest.raises(ValueError, match="before any SPI settings"):
        two_flashes.spi_transfer(b"\x9f", 4, chip_select=1)
    assert two_flashes.spi_transfer(b"\x9f", 4)[1:] == JEDEC[0]


# --------------------------------------------------------------------------- permissions

NODE = "0001:0009:00"


def _refused_record() -> device_module.AdapterRecord:
    return device_module.AdapterRecord(path=NODE, serial_number="DESK-1", product_name="Halberd", manufacturer="Acme",
                                       product_id=1, problem="no permission to open /dev/bus/usb/001/009")


def test_permission_error_with_the_udev_hint(monkeypatch, caplog):
    monkeypatch.setattr(device_module, "list_adapters", lambda: [_refused_record()])
    with caplog.at_level(logging.ERROR, logger="rirevovozo"), pytest.raises(PermissionError) as caught:
        rirevovozo.open()
    assert "no permission to open /dev/bus/usb/001/009" in str(caught.value)
    assert "sudo rirevovozo udev install" in str(caught.value)
    assert any("udev" in record.getMessage() for record in caplog.records)


def test_list_says_when_an_adapter_cannot_be_opened(sim, vusb_lib, capsys):
    import vusb

    # As when another program holds the adapter.
    vusb_lib.vusb_set_hid_fault(sim.device_id, vusb.FAULT_HID_OPEN, 1)
    try:
        assert rirevovozo.cli.main(["list"]) == 0
        assert rirevovozo.cli.main(["info"]) == 1
    finally:
        vusb_lib.vusb_set_hid_fault(sim.device_id, vusb.FAULT_HID_OPEN, 0)
    out, err = capsys.readouterr()
    assert err == f"Error: cannot open the adapter: cannot open the adapter at {sim.path} " \
                  "(in use by another program, or unplugged?)\n"
    assert out == f"{sim.path}\tVIRTUAL-0001\tTREVET (Trevet virtual adapter)\t" \
                  "cannot be opened: in use by another program, or not answering\n"


def test_list_says_what_is_missing(monkeypatch, capsys):
    from rirevovozo.cli import adapters

    monkeypatch.setattr(adapters, "list_adapters", lambda: [_refused_record()])
    assert rirevovozo.cli.main(["list"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"{NODE}\tDESK-1\tHALBERD (Halberd)\tcannot be opened: no permission to open /dev/bus/usb/001/009"
    assert out[1].startswith("to fix the permissions: install the udev rule with 'sudo rirevovozo udev install'")


@pytest.mark.parametrize("path, exists, allowed, expected", [
    ("0001:0009:00", True, False, "no permission to open /dev/bus/usb/001/009"),
    ("0003:0010:01", True, False, "no permission to open /dev/bus/usb/003/016"),
    ("0001:0009:00", True, True, None),
    ("0001:0009:00", False, False, None),
    ("/dev/hidraw0", True, False, None),
])
def test_permission_problem_of_a_hid_path(monkeypatch, path, exists, allowed, expected):
    monkeypatch.setattr(os.path, "exists", lambda node: exists)
    monkeypatch.setattr(os, "access", lambda node, mode: allowed)
    assert device_module.permission_problem(path) == expected


# --------------------------------------------------------------------------- the command log


def _trace_lines(caplog):
    """The trace records without their leading time stamp."""
    return [r.getMessage().split(" ", 1)[1] for r in caplog.records if r.name == "rirevovozo.trace"]


def test_trace_log_shows_every_frame_with_its_names(dev, caplog):
    with caplog.at_level(logging.DEBUG, logger="rirevovozo.trace"):
        dev.read_register(I2cBus.A, 0x48, 0x00, 2)
        with pytest.raises(I2cError):
            dev.i2c_read(I2cBus.A, 0x51, b"", 1, False)
    # The fixture's two bus set-ups drew ids 1 and 2 before the log was on.
    # Requests: id, code, group, bus, length (16 bits), address, subaddress
    # length, subaddress, non-stop; answers: id, command, status, three
    # reserved bytes and the data (the LM75 reads 25.0 degrees).
    nack = rirevovozo.StatusCode.FW_I2C_NACK_ADDRESS.value.to_bytes(2, "little").hex(" ")
    assert _trace_lines(caplog) == [
        "> tid 3 I2C_READ 03 00 05 09 00 02 00 48 01 00 00 00 00 00",
        "< tid 3 I2C_READ SUCCESS 03 00 05 09 00 00 00 02 00 19 00",
        "> tid 4 I2C_READ 04 00 05 09 00 01 00 51 00 00 00 00 00 00",
        f"< tid 4 I2C_READ FW_I2C_NACK_ADDRESS 04 00 05 09 {nack} 00 00 00",
    ]


def test_trace_log_follows_every_frame_of_a_multi_frame_call(dev, caplog):
    with caplog.at_level(logging.DEBUG, logger="rirevovozo.trace"):
        dev.get_device_info()
        dev.read_register(I2cBus.A, 0x48, 0x00, 2)
    sent = [line.split()[2] for line in _trace_lines(caplog) if line.startswith(">")]
    answered = [line.split()[2] for line in _trace_lines(caplog) if line.startswith("<")]
    # Five USB strings, one frame each, then the read: the ids the log shows
    # are the wire's, not a count of Python calls.
    assert sent == ["3", "4", "5", "6", "7", "8"]
    assert answered == sent


def test_trace_log_shows_notifications(dev, caplog):
    received = []
    dev.on_notification(received.append)
    with caplog.at_level(logging.DEBUG, logger="rirevovozo.trace"):
        dev.gpio_configure_pin(1, GpioFunctionality.DIGITAL_INPUT)
        dev.gpio_configure_interrupt(1, rirevovozo.GpioTriggerType.RISING_EDGE)
        dev.gpio_configure_pin(0, GpioFunctionality.DIGITAL_OUTPUT, 0)
        dev.gpio_digital_write(0, 1)
        for _ in range(500):
            if received:
                break
            import time

            time.sleep(0.01)
    assert received and isinstance(received[0], rirevovozo.GpioInterruptNotification)
    payload = bytes(received[0].payload).hex(" ")
    assert f"! tid 0 NOTIF_GPIO {payload}" in _trace_lines(caplog)


def test_trace_log_names_what_it_does_not_know_by_number(adapter, adapter_device, caplog):
    import vusb

    _, path = adapter_device
    read = CMD.I2C_READ
    # An answer with a status no table knows.
    adapter.expect_command(read, vusb.reply(read, 0x7777, b"\x00\x00\x00\x00"))
    with rirevovozo.open(path, timeout_ms=1000) as dev, caplog.at_level(logging.DEBUG, logger="rirevovozo.trace"):
        with pytest.raises(rirevovozo.errors.VelmoError):
            dev.i2c_read(0, 0x50, b"", 1, False)
    assert _trace_lines(caplog)[1].startswith("< tid 1 I2C_READ 0x7777 01 00 05 09 77 77")


def test_trace_log_follows_the_level_from_one_call_to_the_next(dev, caplog):
    caplog.set_level(logging.DEBUG, logger="rirevovozo.trace")
    dev.read_register(I2cBus.A, 0x48, 0x00, 2)
    caplog.set_level(logging.INFO, logger="rirevovozo.trace")
    dev.read_register(I2cBus.A, 0x48, 0x00, 2)
    dev.read_register(I2cBus.A, 0x48, 0x00, 2)
    assert [line.split()[:3] for line in _trace_lines(caplog)] == [[">", "tid", "3"], ["<", "tid", "3"]]


def test_trace_log_follows_a_change_of_level_on_each_device(sim, virtual_library, caplog):
    other = virtual_library.plug(path=unique_path("virtual-adapter"), time_scale=0)
    try:
        with rirevovozo.open(sim.path) as first, rirevovozo.open(other.path) as second:
            def read_both():
                for dev in (first, second):
                    dev.i2c_controller_init(I2cBus.A, 400_000, I2cPullUp.KOHM_4_7)

            caplog.set_level(logging.DEBUG, logger="rirevovozo.trace")
            read_both()
            assert len(_trace_lines(caplog)) == 4
            # One device follows a change first; the other must still see it.
            caplog.set_level(logging.INFO, logger="rirevovozo.trace")
            first.i2c_controller_init(I2cBus.A, 400_000, I2cPullUp.KOHM_4_7)
            read_both()
            caplog.set_level(logging.DEBUG, logger="rirevovozo.trace")
            second.i2c_controller_init(I2cBus.A, 400_000, I2cPullUp.KOHM_4_7)
            read_both()
            assert len(_trace_lines(caplog)) == 4 + 2 + 4
    finally:
        other.close()


def test_a_failing_frame_observer_is_logged_and_the_call_goes_on(dev, caplog):
    from rirevovozo._cpp import _rirevovozo_cpp as native

    seen = []

    def observer(record):
        seen.append(record)
        raise ValueError("observer broke")

    native._trace_frames(dev.raw, observer)
    try:
        with caplog.at_level(logging.ERROR, logger="rirevovozo.backend"):
            assert dev.raw.i2c_read(0, 0x48, b"\x00", 2, False) == b"\x19\x00"
    finally:
        native._trace_frames(dev.raw, None)
    assert [(from_adapter, command, status) for from_adapter, command, status, _ in seen] == [
        (False, "I2C_READ", ""), (True, "I2C_READ", "SUCCESS")]
    assert sum("observer broke" in r.getMessage() or (r.exc_info and "observer broke" in str(r.exc_info[1]))
               for r in caplog.records if r.name == "rirevovozo.backend") == 2
    dev.raw.i2c_read(0, 0x48, b"\x00", 2, False)
    assert len(seen) == 2


def test_a_traced_device_is_collected_with_its_observer(sim, caplog):
    import gc
    import weakref

    caplog.set_level(logging.DEBUG, logger="rirevovozo.trace")
    dev = rirevovozo.open(sim.path)
    dev.get_version()
    gone = weakref.ref(dev)
    dev.close()
    del dev
    gc.collect()
    assert gone() is None


def test_frame_observers_see_frames_and_only_when_asked_bulk_payloads(dev, caplog):
    frames_only, with_payloads = [], []

    def broken(record):
        raise ValueError("observer broke")

    dev.add_frame_observer(broken)
    dev.add_frame_observer(frames_only.append)
    dev.add_frame_observer(with_payloads.append, payloads=True)
    caplog.set_level(logging.DEBUG, logger="rirevovozo.trace")
    dev.i2c_write_bulk(I2cBus.B, 0x50, b"\x00", b"abc")
    assert dev.i2c_read_bulk(I2cBus.B, 0x50, b"\x00", 3) == b"abc"
    assert [(f, c, s) for f, c, s, _ in with_payloads] == [
        (False, "GET_BULK_CAPABILITIES", ""), (True, "GET_BULK_CAPABILITIES", "SUCCESS"),
        (False, "I2C_WRITE_BULK", ""), (False, None, None), (True, "I2C_WRITE_BULK", "SUCCESS"),
        (False, "I2C_READ_BULK", ""), (True, "I2C_READ_BULK", "SUCCESS"), (True, None, None)]
    assert [r[3] for r in with_payloads if r[1] is None] == [b"abc", b"abc"]
    assert frames_only == [r for r in with_payloads if r[1] is not None]
    assert sum("frame observer" in r.getMessage() for r in caplog.records if r.name == "rirevovozo.backend") == 6
    # The trace log goes on beside them, frames only.
    assert len(_trace_lines(caplog)) == 6

    for observer in (broken, frames_only.append, with_payloads.append):
        dev.remove_frame_observer(observer)
    dev.read_register(I2cBus.A, 0x48, 0x00, 2)
    assert len(with_payloads) == 8 and len(frames_only) == 6


def test_trace_log_is_silent_when_off(dev, caplog):
    with caplog.at_level(logging.INFO, logger="rirevovozo.trace"):
        dev.read_register(I2cBus.A, 0x48, 0x00, 2)
    assert not [r for r in caplog.records if r.name == "rirevovozo.trace"]


# --------------------------------------------------------------------------- typing


@pytest.mark.skipif(shutil.which("mypy") is None and subprocess.run(
    [sys.executable, "-m", "mypy", "--version"], capture_output=True).returncode != 0, reason="mypy is not installed")
def test_examples_pass_mypy_strict():
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             *(str(ROOT / "examples" / name) for name in ("quickstart.py", "scan_i2c.py", "tour.py"))],
                            capture_output=True, text=True, cwd="/tmp")
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("example", ["tour.py", "scan_i2c.py", "quickstart.py"])
def test_examples_end_quietly_when_their_output_is_closed(virtual_library, example):
    # As when piped into head: the reader is gone before the first line.
    from conftest import environment_without_simulator

    reader, writer = os.pipe()
    os.close(reader)
    try:
        result = subprocess.run([sys.executable, "-m", "rirevovozo.virtual", "run", "--", sys.executable,
                                 str(ROOT / "examples" / example)], env=environment_without_simulator(),
                                stdout=writer, stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(writer)
    assert result.stderr == ""
    assert result.returncode != 0  # like the shell's own tools: ended by SIGPIPE


def test_api_reference_is_generated_from_the_stubs(tmp_path):
    out = tmp_path / "api.md"
    result = subprocess.run([sys.executable, str(ROOT / "scripts" / "api_docs.py"), "--out", str(out)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    text = out.read_text()
    for heading in ("### class `Device`", "### `open(device: Optional[str]=None, *, virtual: Any=None, "
                    "timeout_ms: int=2000) -> Device`", "### class `DeviceFacade`", "### class `StatusCode`",
                    "## rirevovozo.trace", "### class `I2cError`", "### class `VirtualAdapter`",
                    "### `rirevovozo_device(", "- `NO_ANSWER = 1`: the command is swallowed"):
        assert heading in text
    # Every public module has a section, and none is empty: something follows
    # its heading and summary before the next section.
    package = ROOT / "src" / "rirevovozo"
    public = {"cli"}  # the command's subcommand modules are its own; its interface is the command line
    for path in package.rglob("*.py"):
        parts = path.relative_to(package).with_suffix("").parts
        parts = parts[:-1] if parts[-1] == "__init__" else parts
        if parts and parts[0] != "cli" and not any(part.startswith("_") for part in parts):
            public.add(".".join(parts))
    sections = re.split(r"^## ", text, flags=re.M)[1:]
    titles = {section.split("\n", 1)[0] for section in sections}
    assert {f"rirevovozo.{name}" for name in public} <= titles, sorted(public)
    for section in sections:
        assert re.search(r"^(### |- `|From `)", section, flags=re.M), section.split("\n", 1)[0]


def test_logged_transaction_ids_are_those_on_the_wire(adapter, adapter_device, caplog):
    import vusb

    _, path = adapter_device
    read = CMD.I2C_READ  # I2C controller group 9, read
    for _ in range(3):
        adapter.expect_command(read, vusb.reply(read, 0, b"\x00\x01\x00\x2a"))
    with rirevovozo.open(path, timeout_ms=1000) as dev:
        dev.i2c_read(0, 0x50, b"", 1, False)
        with caplog.at_level(logging.DEBUG, logger="rirevovozo.trace"):
            dev.i2c_read(0, 0x50, b"", 1, False)
            dev.i2c_read(0, 0x50, b"", 1, False)
    on_wire = [int.from_bytes(frame[:2], "little") for frame in adapter.requests()]
    logged = [int(r.getMessage().split(" tid ")[1].split()[0]) for r in caplog.records
              if r.name == "rirevovozo.trace" and " > " in r.getMessage()]
    assert logged == on_wire[1:]
