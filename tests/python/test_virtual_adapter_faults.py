"""Faults of the virtual adapter as the DeviceFacade reports them: every
fault ends the call with an exception, never a hang."""

from __future__ import annotations

import threading
import time

import pytest

import rirevovozo
import rirevovozo.virtual as virtual
from rirevovozo import DisconnectError, VelmoTimeoutError

from commands import CMD

TIMEOUT_MS = 300
GET_USB_CONFIG = CMD.GET_USB_CONFIG


@pytest.fixture
def dev(sim):
    facade = rirevovozo.DeviceFacade(timeout_ms=TIMEOUT_MS)
    assert facade.connect(sim.path)
    yield facade
    facade.disconnect()


def test_unanswered_command_times_out_after_the_timeout(dev, sim):
    sim.set_fault(virtual.NO_ANSWER)
    started = time.monotonic()
    with pytest.raises(VelmoTimeoutError):
        dev.get_usb_config()
    assert time.monotonic() - started >= TIMEOUT_MS / 1000 * 0.9  # it did wait
    assert dev.get_usb_config() == (0, 1, 0)  # the next command is answered again


def test_late_answer_beyond_the_timeout_is_a_timeout_and_is_then_ignored(dev, sim):
    sim.set_fault(virtual.LATE, value=TIMEOUT_MS + 200)
    with pytest.raises(VelmoTimeoutError):
        dev.get_usb_config()
    time.sleep(0.3)  # the stale answer arrives meanwhile
    assert dev.get_usb_config() == (0, 1, 0)


@pytest.mark.parametrize(
    "status, error_class",
    [
        (0x0004, rirevovozo.FirmwareError),  # FW_INVALID_PARAMETER
        (0x0101, rirevovozo.SystemFirmwareError),  # FW_VOLTAGE_OUT_OF_RANGE
        (0x0204, rirevovozo.I2cError),  # FW_I2C_NACK_BYTE
        (0x0311, rirevovozo.SpiError),  # FW_SPI_TARGET_SURPASSED_MEMORY_SIZE
        (0x0401, rirevovozo.UartError),  # FW_UART_IN_VCOM_PORT_MODE
        (0x0501, rirevovozo.GpioError),  # FW_GPIO_NOT_CONFIGURED
        (0x060B, rirevovozo.I3cError),  # FW_I3C_NACK_ADDRESS
    ],
)
def test_error_status_raises_its_class(dev, sim, status, error_class):
    sim.set_fault(virtual.STATUS, command=CMD.SET_I2C_SPI_UART_GPIO_VOLTAGE, value=status)
    with pytest.raises(error_class) as error:
        dev.i2c_set_bus_voltage(1800)
    assert error.value.status_value == status


@pytest.mark.parametrize("kind, value", [(virtual.SHORT, 5), (virtual.MALFORMED, 0)])
def test_unusable_answer_ends_in_a_timeout(dev, sim, kind, value):
    sim.set_fault(kind, command=GET_USB_CONFIG, value=value)
    with pytest.raises(VelmoTimeoutError):
        dev.get_usb_config()
    assert dev.get_usb_config() == (0, 1, 0)


def test_truncated_result_block_is_a_protocol_error(dev, sim):
    sim.set_fault(virtual.SHORT, command=GET_USB_CONFIG, value=7)
    with pytest.raises(rirevovozo.ProtocolError):
        dev.get_usb_config()


def test_unplug_mid_call_raises_a_disconnect_error(sim):
    dev = rirevovozo.DeviceFacade(timeout_ms=10_000)
    assert dev.connect(sim.path)
    sim.set_fault(virtual.NO_ANSWER)
    timer = threading.Timer(0.1, sim.unplug)
    timer.start()
    try:
        # A hang would end in VelmoTimeoutError only after 10 s.
        with pytest.raises(DisconnectError):
            dev.get_usb_config()
    finally:
        timer.cancel()
        dev.disconnect()


def test_unplug_instead_of_answering(dev, sim):
    sim.set_fault(virtual.UNPLUG)
    with pytest.raises(DisconnectError):
        dev.get_usb_config()
    with pytest.raises(DisconnectError):
        dev.get_usb_config()


def test_reset_reenumerates_and_the_adapter_answers_again(dev, sim):
    first = sim.device_id
    dev.i2c_set_bus_voltage(1800)
    dev.reset_device()
    for _ in range(100):
        if sim.device_id not in (0, first):
            break
        time.sleep(0.02)
    assert sim.device_id not in (0, first)
    dev.disconnect()
    assert dev.connect(sim.path)
    assert dev.i2c_get_bus_voltage() == 3300  # state is back to power-on
