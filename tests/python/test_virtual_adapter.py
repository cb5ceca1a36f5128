"""End-to-end behaviour of every command family on the virtual adapter,
through the unchanged DeviceFacade (default scene unless stated)."""

from __future__ import annotations

import threading

import pytest

import rirevovozo
import rirevovozo.virtual
from conftest import Collector, plug_virtual_adapter
from rirevovozo import I2cError, I3cError

PID1 = bytes([0x0F, 0xFE, 0x10, 0x00, 0x00, 0x01])
PID2 = bytes([0x0F, 0xFE, 0x10, 0x00, 0x00, 0x02])
PULL_UP = rirevovozo.I2cPullUp.KOHM_4_7.value
WREN, PAGE_PROGRAM, READ, READ_STATUS, SECTOR_ERASE = 0x06, 0x02, 0x03, 0x05, 0x20


def i2c_up(dev, bus):
    dev.i2c_controller_init(bus, 400_000, PULL_UP)


def spi_up(dev):
    dev.spi_controller_init(0, 0, 0, 0, 0, 1_000_000)


def i3c_up(dev):
    dev.i3c_controller_init(rirevovozo.I3cPushPullRate.PUSH_PULL_12_5_MHZ_DC_50.value, 1, 1, 0)


def entry(dynamic_address, static_address=0):
    """One I3C target list entry asking for `dynamic_address`."""
    return {
        "static_address": static_address,
        "dynamic_address": dynamic_address,
        "pid": bytes(6),
        "bcr": 0,
        "dcr": 0,
        "mwl": 0,
        "mrl": 0,
        "max_ibi_payload_length": 0,
        "configuration": 0,
    }


def next_of(notes: Collector, kind):
    """The next notification of `kind`, skipping others."""
    for _ in range(10):
        item = notes.next()
        if isinstance(item, kind):
            return item
    pytest.fail(f"no {kind.__name__} arrived")


# ---- system ----------------------------------------------------------------


def test_identity_and_model(vdev):
    info = vdev.get_device_info()
    assert info.model == rirevovozo.DeviceModel.TREVET
    assert info.serial_number == "VIRTUAL-0001"


@pytest.mark.parametrize("millivolts", [1800, 3300])
def test_io_voltage_reports_the_last_set_value(vdev, millivolts):
    vdev.i2c_set_bus_voltage(millivolts)
    assert vdev.gpio_get_voltage() == millivolts


def test_voltage_out_of_range_is_refused(vdev):
    with pytest.raises(rirevovozo.SystemFirmwareError):
        vdev.i2c_set_bus_voltage(9000)


def test_usb_config_round_trip(vdev):
    vdev.set_usb_config(1, 255, 2)
    assert vdev.get_usb_config() == (1, 1, 2)


# ---- I2C -------------------------------------------------------------------


def test_scan_finds_exactly_the_attached_targets(vdev, sim):
    i2c_up(vdev, 0)
    i2c_up(vdev, 1)
    assert vdev.i2c_scan_bus(0).addresses_7bit == {0x48, 0x50}
    assert vdev.i2c_scan_bus(1).addresses_7bit == {0x50}
    sim.attach_eeprom(1, 0x57, size=128, page_size=16)
    sim.detach_i2c(0, 0x48)
    assert vdev.i2c_scan_bus(0).addresses_7bit == {0x50}
    assert vdev.i2c_scan_bus(1).addresses_7bit == {0x50, 0x57}


def test_absent_address_is_nacked(vdev):
    i2c_up(vdev, 0)
    with pytest.raises(I2cError) as error:
        vdev.i2c_read(0, 0x33, b"", 1, False)
    assert error.value.status_value == 0x0203  # FW_I2C_NACK_ADDRESS


def test_bus_used_before_init_is_refused(vdev):
    with pytest.raises(rirevovozo.FirmwareError):
        vdev.i2c_read(0, 0x50, b"\x00\x00", 1, False)


def test_eeprom_write_then_read_back(vdev):
    i2c_up(vdev, 0)
    vdev.i2c_write(0, 0x50, b"\x12\x40", bytes(range(64)), False)
    assert vdev.i2c_read(0, 0x50, b"\x12\x40", 64, False) == bytes(range(64))


@pytest.mark.parametrize(
    "start, data, expected_page",
    [
        # bus B: 8-byte pages; a write that reaches the page end wraps to its start
        (0x06, b"ABCDEFGH", b"CDEFGHAB"),
        (0x00, b"0123456789", b"89234567"),
    ],
)
def test_eeprom_page_write_wraps_inside_the_page(vdev, start, data, expected_page):
    i2c_up(vdev, 1)
    vdev.i2c_write(1, 0x50, bytes([start]), data, False)
    assert vdev.i2c_read(1, 0x50, b"\x00", 8, False) == expected_page
    assert vdev.i2c_read(1, 0x50, b"\x08", 1, False) == b"\xff"  # next page untouched


def test_eeprom_sequential_read_rolls_over(vdev):
    i2c_up(vdev, 1)
    vdev.i2c_write(1, 0x50, b"\xf8", b"\xaa" * 8, False)
    vdev.i2c_write(1, 0x50, b"\x00", b"\x11\x22", False)
    assert vdev.i2c_read(1, 0x50, b"\xfe", 4, False) == b"\xaa\xaa\x11\x22"


def test_lm75_reads_25_degrees_big_endian(vdev):
    i2c_up(vdev, 0)
    raw = vdev.i2c_read(0, 0x48, b"\x00", 2, False)
    assert raw == b"\x19\x00"
    assert (int.from_bytes(raw, "big", signed=True) >> 7) / 2 == 25.0


def test_lm75_limit_register_write_and_read(vdev):
    i2c_up(vdev, 0)
    vdev.i2c_write(0, 0x48, b"\x03", b"\x1e\x80", False)  # over-temperature 30.5 degrees
    assert vdev.i2c_read(0, 0x48, b"\x03", 2, False) == b"\x1e\x80"
    assert vdev.i2c_read(0, 0x48, b"\x00", 2, False) == b"\x19\x00"


# ---- SPI NOR flash ---------------------------------------------------------


def test_flash_jedec_id(vdev):
    spi_up(vdev)
    assert vdev.spi_transfer(b"\x9f", 4)[1:] == b"\xef\x40\x18"


def test_flash_program_needs_write_enable_and_only_clears_bits(vdev):
    spi_up(vdev)
    vdev.spi_transfer(bytes([PAGE_PROGRAM, 0, 0x10, 0]) + b"\x00" * 4, 8)  # no WEL: ignored
    assert vdev.spi_transfer(bytes([READ, 0, 0x10, 0]), 8)[4:] == b"\xff" * 4
    vdev.spi_transfer(bytes([WREN]), 1)
    assert vdev.spi_transfer(bytes([READ_STATUS]), 2)[1] & 0x02  # WEL
    vdev.spi_transfer(bytes([PAGE_PROGRAM, 0, 0x10, 0xFE]) + b"\x0f\xf0\x55", 7)  # wraps in the page
    assert vdev.spi_transfer(bytes([READ_STATUS]), 2)[1] & 0x03 == 0  # WEL cleared, not busy
    assert vdev.spi_transfer(bytes([READ, 0, 0x10, 0xFE]), 6)[4:] == b"\x0f\xf0"
    assert vdev.spi_transfer(bytes([READ, 0, 0x10, 0x00]), 5)[4:] == b"\x55"
    vdev.spi_transfer(bytes([WREN]), 1)
    vdev.spi_transfer(bytes([PAGE_PROGRAM, 0, 0x10, 0xFE, 0xFF]), 5)  # cannot set bits back
    assert vdev.spi_transfer(bytes([READ, 0, 0x10, 0xFE]), 5)[4:] == b"\x0f"
    vdev.spi_transfer(bytes([WREN]), 1)
    vdev.spi_transfer(bytes([SECTOR_ERASE, 0, 0x10, 0x00]), 4)
    assert vdev.spi_transfer(bytes([READ, 0, 0x10, 0xFE]), 6)[4:] == b"\xff\xff"


# ---- UART and GPIO ---------------------------------------------------------


def test_uart_loopback_arrives_as_notification(vdev, notes):
    vdev.uart_init(
        rirevovozo.UartBaudRate.BAUD_115200,
        rirevovozo.UartHwHandshake.DISABLED,
        rirevovozo.UartParity.NONE,
        rirevovozo.UartDataSize.BITS_8,
        rirevovozo.UartStopBit.ONE,
    )
    vdev.uart_send_message(b"hello, loop")
    assert next_of(notes, rirevovozo.UartRxNotification).data == b"hello, loop"


@pytest.mark.parametrize("output_pin, input_pin", [(0, 1), (3, 2), (4, 5)])
def test_gpio_pairs_read_their_partner(vdev, output_pin, input_pin):
    vdev.gpio_configure_pin(input_pin, 0)
    vdev.gpio_configure_pin(output_pin, 1, 1)
    assert vdev.gpio_digital_read(input_pin) == 1
    vdev.gpio_digital_write(output_pin, 0)
    assert vdev.gpio_digital_read(input_pin) == 0


@pytest.mark.parametrize("trigger, levels, edges", [(1, [1, 0, 1], [1, 1]), (2, [1, 0], [2]), (3, [1, 0], [1, 2])])
def test_gpio_interrupt_on_the_configured_edge(vdev, notes, trigger, levels, edges):
    vdev.gpio_configure_pin(1, 0)
    vdev.gpio_configure_interrupt(1, trigger)
    vdev.gpio_configure_pin(0, 1, 0)
    for level in levels:
        vdev.gpio_digital_write(0, level)
    got = [next_of(notes, rirevovozo.GpioInterruptNotification) for _ in edges]
    assert [(n.pin_number, n.triggered_edge) for n in got] == [(1, edge) for edge in edges]


def test_gpio_unconfigured_pin_is_refused(vdev):
    with pytest.raises(rirevovozo.GpioError):
        vdev.gpio_digital_read(4)


# ---- I3C -------------------------------------------------------------------


def test_init_bus_assigns_addresses_and_lists_the_table(vdev):
    i3c_up(vdev)
    vdev.i3c_init_bus([])
    table = {bytes(e["pid"]): e for e in vdev.i3c_get_device_table()}
    assert set(table) == {PID1, PID2}
    # DAA in PID order: the lower PID wins arbitration and gets the first address.
    assert table[PID1]["dynamic_address"] < table[PID2]["dynamic_address"]
    for pid, entry in table.items():
        assert vdev.i3c_ccc_getpid(entry["dynamic_address"]) == pid


def test_daa_hands_out_listed_addresses_in_pid_order(vdev, sim):
    i3c_up(vdev)
    sim.attach_i3c_target(bytes([0x0F, 0xFE, 0x10, 0x00, 0x00, 0x00]), bcr=0x06)  # lowest PID
    vdev.i3c_ccc_rstdaa()
    vdev.i3c_ccc_entdaa([entry(a) for a in (0x20, 0x21, 0x22)])
    pids = [vdev.i3c_ccc_getpid(a) for a in (0x20, 0x21, 0x22)]
    assert pids == [bytes([0x0F, 0xFE, 0x10, 0, 0, 0]), PID1, PID2]
    assert vdev.i3c_ccc_getbcr(0x20) == 0x06


def test_setdasa_uses_the_static_address(vdev):
    i3c_up(vdev)
    vdev.i3c_ccc_rstdaa()
    vdev.i3c_ccc_setdasa(0x30, 0x0A)
    assert vdev.i3c_ccc_getpid(0x0A) == PID1
    with pytest.raises(I3cError):
        vdev.i3c_ccc_getpid(0x0B)


def test_sdr_write_read_back_and_limits(vdev):
    i3c_up(vdev)
    vdev.i3c_ccc_rstdaa()
    vdev.i3c_ccc_setdasa(0x30, 0x0A)
    vdev.i3c_sdr_write(0x0A, b"\x10", b"i3c data")
    assert vdev.i3c_sdr_read(0x0A, b"\x10", 8) == b"i3c data"
    vdev.i3c_ccc_setmrl_direct(0x0A, 4)
    assert vdev.i3c_ccc_getmrl(0x0A) == (4, 8)
    with pytest.raises(I3cError) as error:
        vdev.i3c_sdr_read(0x0A, b"\x10", 8)
    assert error.value.status_value == 0x060F  # FW_I3C_TRANSFER_MRL_REACHED
    vdev.i3c_ccc_setmwl_direct(0x0A, 2)
    with pytest.raises(I3cError):
        vdev.i3c_sdr_write(0x0A, b"\x00", b"abc")


def test_ibi_with_payload_and_hot_join(vdev, sim, notes):
    i3c_up(vdev)
    vdev.i3c_init_bus([])
    address = {bytes(e["pid"]): e["dynamic_address"] for e in vdev.i3c_get_device_table()}[PID1]
    sim.ibi(PID1, b"\x42\x43")
    ibi = next_of(notes, rirevovozo.I3cIbiNotification)
    assert (ibi.address, ibi.payload) == (address, b"\x42\x43")
    with pytest.raises(ValueError):
        sim.ibi(PID2)  # BCR 0x00: not IBI-capable
    vdev.i3c_ccc_disec_direct(address, rirevovozo.I3cEvent.IBI.value)
    with pytest.raises(ValueError):
        sim.ibi(PID1)
    joining = bytes([0x0F, 0xFE, 0x20, 0, 0, 9])
    sim.hot_join(joining, bcr=0x06, dcr=0xC6)
    hj = next_of(notes, rirevovozo.I3cHotJoinNotification)
    assert (hj.pid, hj.bcr, hj.dcr) == (joining, 0x06, 0xC6)
    assert vdev.i3c_ccc_getpid(hj.dynamic_address) == joining


def test_notification_arrives_while_a_blocking_call_waits(vdev, sim, notes):
    i2c_up(vdev, 0)
    vdev.gpio_configure_pin(3, 0)
    vdev.gpio_configure_interrupt(3, 1)
    events = []
    notes_seen = threading.Event()

    def on_note(note):
        events.append("notification")
        notes_seen.set()

    vdev.on_notification(on_note)
    # The scan answer is held back until after the edge has been delivered.
    sim.set_fault(rirevovozo.virtual.LATE, value=1500)
    timer = threading.Timer(0.05, sim.gpio_drive, args=(2, 1))
    timer.start()
    try:
        vdev.i2c_scan_bus(0)
        events.append("returned")
    finally:
        timer.cancel()
    assert events == ["notification", "returned"]


# ---- the 64-byte model -----------------------------------------------------


def test_small_model_moves_frames_of_many_reports(virtual_library, vusb_lib):
    with plug_virtual_adapter(virtual_library, vusb_lib, model=64) as small:
        dev = rirevovozo.DeviceFacade(timeout_ms=2000)
        assert dev.connect(small.path)
        try:
            assert dev.get_device_info().model == rirevovozo.DeviceModel.HALBERD
            i2c_up(dev, 0)
            data = bytes(i % 251 for i in range(512))
            for offset in range(0, len(data), 64):
                dev.i2c_write(0, 0x50, offset.to_bytes(2, "big"), data[offset : offset + 64], False)
            assert dev.i2c_read(0, 0x50, b"\x00\x00", 1024, False)[:512] == data
        finally:
            dev.disconnect()
