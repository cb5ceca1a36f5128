"""A labgrid place holding the adapter, as labgrid's pytest plugin runs it
(``pytest -p labgrid --lg-env local.yaml`` or ``remote.yaml``): the same
tests on a place of this machine and on one exported through a coordinator.

tests/python/test_labgrid.py runs this file on a plugged-in virtual adapter
(default scene: GPIO pins wired in pairs 1-2, 3-4, 5-6; the UART a loopback;
a 32 KiB EEPROM at 0x50 of bus A) named by RIREVOVOZO_DEVICE, whose control
API plays the board. The unplug test comes last and plugs the adapter in
again at its end.
"""

from __future__ import annotations

import os
import time

import pytest
from labgrid.exceptions import NoResourceFoundError

import rirevovozo
from rirevovozo import I2cBus, I2cError, I2cPullUp
from rirevovozo.virtual import background

SERIAL = os.environ["RIREVOVOZO_DEVICE"]
# How long a replugged adapter may take to be seen again (through the
# exporter and the coordinator on a remote place).
BACK_S = 30.0


@pytest.fixture
def board():
    """The control API of the adapter: the board's side of the wires."""
    return rirevovozo.virtual.adapter()


@pytest.fixture
def console(target):
    return target.get_driver("ConsoleProtocol")


@pytest.fixture
def device(target):
    dev = target.get_driver("RirevovozoDriver").device
    dev.i2c_controller_init(I2cBus.A, 400_000, I2cPullUp.KOHM_4_7)
    return dev


@pytest.mark.parametrize("output, sense", [("reset", "reset-sense"), ("boot", "boot-sense")])
@pytest.mark.parametrize("level", [True, False, True])
def test_gpio_output_is_seen_on_the_partner_pin(target, output, sense, level):
    target.get_driver("DigitalOutputProtocol", name=output).set(level)
    assert target.get_driver("DigitalOutputProtocol", name=output).get() is level
    assert target.get_driver("DigitalOutputProtocol", name=sense).get() is level


def test_an_inverted_pin_drives_the_opposite_level(target, device):
    target.get_driver("DigitalOutputProtocol", name="boot").set(True)
    assert device.gpio_digital_read(2) == 0
    assert device.gpio_digital_read(3) == 0
    target.get_driver("DigitalOutputProtocol", name="boot").set(False)
    assert device.gpio_digital_read(3) == 1


@pytest.mark.parametrize("lines", [["hello"], ["one", "two", "three"], ["x" * 2000]])
def test_console_lines_come_back_from_the_loopback(console, lines):
    for line in lines:
        console.sendline(line)
    for line in lines:
        console.expect(f"{line}\n", timeout=10)


def test_console_bytes_pass_unchanged(console):
    data = bytes(range(256))
    console.write(data)
    got = b""
    while len(got) < len(data):
        got += console.read(size=len(data) - len(got), timeout=10)
    assert got == data


def test_shell_style_login_on_a_prompt_the_board_sends(console, board):
    board.uart_receive(b"\r\nU-Boot 2024.01\r\nboard login: ")
    console.expect("login: ", timeout=10)
    console.sendline("root")
    console.expect("root\n", timeout=10)  # the loopback echoes what was typed
    board.uart_receive(b"root@board:~# ")
    index, before, match, _ = console.expect([r"Password: ", r"(\w+)@board:~# "], timeout=10)
    assert (index, match.group(1)) == (1, b"root")


def test_console_read_times_out_with_pexpects_timeout(console):
    import pexpect

    with pytest.raises(pexpect.TIMEOUT):
        console.expect("nothing will say this", timeout=0.3)


def test_eeprom_through_the_device(device):
    data = bytes(range(0x40, 0x60))
    # One 64-byte page, then the part's write cycle, as on the bench.
    device.eeprom_write(I2cBus.A, 0x50, 0x0100, data, page_size=64, address_bytes=2)
    assert device.read_register(I2cBus.A, 0x50, 0x0100, len(data), register_bytes=2) == data
    assert device.i2c_scan_bus(I2cBus.A).addresses_7bit == {0x48, 0x50}


def test_device_errors_are_the_packages_own(device):
    with pytest.raises(I2cError) as caught:
        device.i2c_read(I2cBus.A, 0x33, b"", 1)
    assert caught.value.status_code == rirevovozo.StatusCode.FW_I2C_NACK_ADDRESS


def _reactivated(target, driver):
    """`driver` active again once the replugged adapter is seen."""
    deadline = time.monotonic() + BACK_S
    while True:
        try:
            target.activate(driver)
            return driver
        except NoResourceFoundError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def test_zz_unplugged_adapter_raises_labgrids_errors_then_comes_back(target, console, board):
    reset = target.get_driver("DigitalOutputProtocol", name="reset")
    adapter = target.get_driver("RirevovozoDriver")
    board.unplug()
    with pytest.raises(NoResourceFoundError, match="went away"):
        reset.set(True)
    with pytest.raises(NoResourceFoundError):
        console.expect("never", timeout=5)
    for driver in (console, reset, adapter):
        target.deactivate(driver)
    with pytest.raises(NoResourceFoundError):
        target.activate(reset)

    background.plug(serial=SERIAL)
    _reactivated(target, reset).set(True)
    assert target.get_driver("DigitalOutputProtocol", name="reset-sense").get() is True
    console = _reactivated(target, console)
    console.sendline("back")
    console.expect("back\n", timeout=10)
