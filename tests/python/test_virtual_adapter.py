"""End-to-end behaviour of every command family on the virtual adapter,
through the unchanged DeviceFacade (default scene unless stated)."""

from __future__ import annotations

import threading
import tracemalloc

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


# ---- bytes from outside on the UART's RX line --------------------------------


def uart_up(dev):
    dev.uart_init(rirevovozo.UartBaudRate.BAUD_115200, rirevovozo.UartHwHandshake.DISABLED, rirevovozo.UartParity.NONE,
                  rirevovozo.UartDataSize.BITS_8, rirevovozo.UartStopBit.ONE)


def received(notes, length):
    """The UART bytes of the notifications until `length` bytes came."""
    data = b""
    while len(data) < length:
        note = notes.next()
        assert isinstance(note, rirevovozo.UartRxNotification), note
        data += bytes(note.data)
    return data


@pytest.mark.parametrize("size", [1, 1024, 1025, 5000])
def test_bytes_from_outside_arrive_as_received_uart_data_in_order(vdev, sim, notes, size):
    uart_up(vdev)
    data = bytes(i % 251 for i in range(size))
    sim.uart_receive(data)
    assert received(notes, size) == data


def test_bytes_from_outside_and_the_loopback_echo_arrive_alike(vdev, sim, notes):
    uart_up(vdev)
    sim.uart_receive(b"login: ")
    vdev.uart_send_message(b"root\n")
    assert received(notes, 12) == b"login: root\n"


def test_bytes_from_outside_need_an_open_uart(vdev, sim, notes):
    with pytest.raises(ValueError, match="^the UART is not open: the host opens it with uart_init first$"):
        sim.uart_receive(b"x")
    uart_up(vdev)
    vdev.uart_deinit()
    with pytest.raises(ValueError, match="^the UART is not open"):
        sim.uart_receive(b"x")


def test_no_bytes_from_outside_is_nothing_to_deliver(vdev, sim, notes):
    uart_up(vdev)
    sim.uart_receive(b"")
    sim.uart_receive(b"!")
    assert received(notes, 1) == b"!"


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


# ---- I3C targets see the bytes on the wire ---------------------------------


@pytest.mark.parametrize(
    "subaddress, data",
    [(b"", b"\x10\xaa\xbb"), (b"\x10", b"\xaa\xbb"), (b"\x10\xaa", b"\xbb"), (b"\x10\xaa\xbb", b"")],
)
def test_i3c_write_means_the_same_however_it_is_split(vdev, subaddress, data):
    i3c_up(vdev)
    vdev.i3c_ccc_rstdaa()
    vdev.i3c_ccc_setdasa(0x30, 0x0B)
    vdev.i3c_sdr_write(0x0B, subaddress, data)
    assert vdev.i3c_sdr_read(0x0B, b"\x10", 2) == b"\xaa\xbb"
    assert vdev.i3c_sdr_read(0x0B, b"\x0f", 4) == b"\x00\xaa\xbb\x00"
    # A read's subaddress is written before the repeated START like any write.
    assert vdev.i3c_sdr_read(0x0B, b"\x10\xcc", 1) == b"\xbb"
    assert vdev.i3c_sdr_read(0x0B, b"\x10", 1) == b"\xcc"


# ---- the control API refuses bad input -------------------------------------

PID3 = bytes([0x0F, 0xFE, 0x10, 0x00, 0x00, 0x03])


@pytest.mark.parametrize(
    "call, error, message",
    [
        # values that ctypes would cut to their C type (bus 0, 0x48, pin 0, address 5)
        (lambda s: s.detach_i2c(256, 0x50), ValueError, "bus must be 0..1, got 256"),
        (lambda s: s.detach_i2c(0, 0x10048), ValueError, "address must be 0x08..0x77, got 0x10048"),
        (lambda s: s.gpio_drive(256, 1), ValueError, "pin must be 0..5, got 256"),
        (lambda s: s.gpio_drive(0, 2), ValueError, "level must be 0..1, got 2"),
        (lambda s: s.target_write(2, 0x10005, b"\x42"), ValueError,
         "memory_address must be 0x0000..0xFFFF, got 0x10005"),
        (lambda s: s.target_write(258, 0, b"\x42"), ValueError, "interface must be 2 (I2C), 3 (SPI), 6 (I3C); got 258"),
        (lambda s: s.target_write(2, 0xFFFF, b"ab"), ValueError, "memory_address 0xFFFF + 2 bytes of data reach past"),
        (lambda s: s.target_read(2, 0, 256 << 20), ValueError, "length must be 0..65536, got 268435456"),
        (lambda s: s.target_read(2, 0x8000, 0x8001), ValueError, "memory_address 0x8000 + 32769 bytes of reading"),
        (lambda s: s.hot_join(PID3, bcr=0x106), ValueError, "bcr must be 0x00..0xFF, got 0x106"),
        (lambda s: s.hot_join(PID3[:5]), ValueError, "pid must have 6 bytes, got 5"),
        (lambda s: s.ibi(PID1, "text"), TypeError, "payload must be bytes"),
        (lambda s: s.uart_receive("login: "), TypeError, "data must be bytes"),
        (lambda s: s.uart_receive([256]), ValueError, "data must be bytes"),
        (lambda s: s.set_fault(9), ValueError, "kind must be 1 (NO_ANSWER), 2 (LATE)"),
        (lambda s: s.set_fault(rirevovozo.virtual.NO_ANSWER, command=0x10000), ValueError,
         "command must be 0x0000..0xFFFF, got 0x10000"),
        (lambda s: s.set_fault(rirevovozo.virtual.STATUS, value=0x10203), ValueError, "value must be 0..65535"),
        (lambda s: s.set_fault(rirevovozo.virtual.LATE, value=-1), ValueError, "value must be 0..4294967295, got -1"),
        (lambda s: s.set_fault(rirevovozo.virtual.NO_ANSWER, count=0), ValueError, "count must be a number"),
        (lambda s: s.set_fault(rirevovozo.virtual.NO_ANSWER, count=1 << 32), ValueError, "count must be"),
        (lambda s: s.attach_eeprom(2, 0x57), ValueError, "bus must be 0..1, got 2"),
        (lambda s: s.attach_eeprom(1, 0x157), ValueError, "address must be 0x08..0x77, got 0x157"),
        (lambda s: s.attach_eeprom(1, 0x57, size=4096, page_size=30), ValueError,
         "page_size: 30 does not divide the size 4096"),
        (lambda s: s.attach_eeprom(1, 0x57, size=512, address_bytes=1), ValueError,
         "address_bytes: 1 cannot address 512 bytes (more than 256 need 2)"),
        (lambda s: s.attach_eeprom(1, 0x57, size=8, page_size=8, contents=bytes(9)), ValueError,
         "contents: 9 bytes from contents_offset 0 reach past the end of the 8-byte memory"),
        (lambda s: s.attach_eeprom(1, 0x57, contents=5), TypeError, "contents must be bytes"),
        (lambda s: s.attach_lm75(1, 0x49, temperature=130), ValueError, "temperature must be -55..125"),
        (lambda s: s.attach_lm75(1, 0x49, temperature=float("nan")), ValueError, "temperature must be -55..125"),
        (lambda s: s.attach_i3c_target(PID3, mwl=0), ValueError, "mwl must be 1..65535, got 0"),
        (lambda s: s.attach_i3c_target(PID3, max_ibi_payload=256), ValueError, "max_ibi_payload must be 0..255"),
        (lambda s: s.attach_i3c_target(PID3, memory=bytes(257)), ValueError, "memory holds 257 bytes, more than 256"),
        (lambda s: s.attach_i3c_target(PID3, static_address=0x7E), ValueError,
         "static_address: 0x7E is the I3C broadcast address"),
        (lambda s: s.attach_i3c_target(PID3, static_address=0x3E), ValueError,
         "static_address: 0x3E is reserved on an I3C bus"),
        (lambda s: s.attach_i3c_target(PID3, static_address=0x07), ValueError,
         "static_address: 0x07 is outside 0x08..0x77"),
    ],
)
def test_arguments_out_of_range_are_refused_naming_the_argument(sim, call, error, message):
    before = sim.stats()
    with pytest.raises(error) as caught:
        call(sim)
    assert str(caught.value).startswith(message), str(caught.value)
    assert sim.stats() == before


def test_refused_arguments_leave_the_devices_where_they_are(vdev, sim):
    for call in (lambda: sim.detach_i2c(256, 0x50), lambda: sim.detach_i2c(0, 0x10048),
                 lambda: sim.attach_eeprom(1, 0x150)):
        with pytest.raises(ValueError):
            call()
    i2c_up(vdev, 0)
    i2c_up(vdev, 1)
    assert vdev.i2c_scan_bus(0).addresses_7bit == {0x48, 0x50}
    assert vdev.i2c_scan_bus(1).addresses_7bit == {0x50}


def test_huge_target_read_is_refused_before_any_allocation(sim):
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="length must be"):
            sim.target_read(2, 0, 256 << 20)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.attach_eeprom(0, 0x50, size=256, page_size=8), ValueError,
         "address: 0x50 is already used on bus 0 by a 24xx EEPROM (detach it first)"),
        (lambda s: s.attach_lm75(0, 0x50), ValueError, "address: 0x50 is already used on bus 0 by a 24xx EEPROM"),
        (lambda s: s.attach_eeprom(0, 0x48), ValueError, "address: 0x48 is already used on bus 0 by a LM75"),
        (lambda s: s.attach("[[i2c.eeprom]]\nbus = 0\naddress = 0x50\nsize = 256\npage_size = 8\n"),
         rirevovozo.virtual.SceneError,
         "<attach>:3: key 'i2c.eeprom[0].address': 0x50 is already used on bus 0 by a 24xx EEPROM"),
        # the first device alone would fit: it is not added either
        (lambda s: s.attach("[[i2c.lm75]]\nbus = 1\naddress = 0x49\n\n[[i2c.eeprom]]\nbus = 0\naddress = 0x50\n"
                            "size = 256\npage_size = 8\n"),
         rirevovozo.virtual.SceneError, "<attach>:7: key 'i2c.eeprom[0].address'"),
        (lambda s: s.attach("[[spi.flash]]\nchip_select = 0\nsize = 4096\n"), rirevovozo.virtual.SceneError,
         "<attach>:2: key 'spi.flash[0].chip_select': chip select 0 already carries a NOR flash (detach it first)"),
        (lambda s: s.attach_i3c_target(PID1), ValueError, "pid: a target with PID 0ffe10000001 is already on the bus"),
        (lambda s: s.attach_i3c_target(PID3, static_address=0x30), ValueError,
         "static_address: 0x30 is already the static address of the target 0ffe10000001"),
        (lambda s: s.attach("[[i3c.target]]\npid = \"0ffe10000003\"\nstatic_address = 0x30\n"),
         rirevovozo.virtual.SceneError, "<attach>:3: key 'i3c.target[0].static_address': 0x30 is already"),
        (lambda s: s.attach("[identity]\nserial = \"X\"\n"), rirevovozo.virtual.SceneError,
         "<attach>:1: key 'identity': cannot change on a running adapter"),
        (lambda s: s.attach("model = 64\n"), rirevovozo.virtual.SceneError,
         "<attach>:1: key 'model': cannot change on a running adapter"),
    ],
)
def test_attach_at_an_occupied_place_is_refused_and_changes_nothing(vdev, sim, call, error, message):
    i2c_up(vdev, 0)
    vdev.i2c_write(0, 0x50, b"\x7f\xf0", b"kept", False)
    with pytest.raises(error) as caught:
        call(sim)
    assert str(caught.value).startswith(message), str(caught.value)
    # The 32 KiB EEPROM with its data and the sensor are still there, nothing was added.
    assert vdev.i2c_read(0, 0x50, b"\x7f\xf0", 4, False) == b"kept"
    assert vdev.i2c_read(0, 0x48, b"\x00", 2, False) == b"\x19\x00"
    i2c_up(vdev, 1)
    assert vdev.i2c_scan_bus(1).addresses_7bit == {0x50}
    i3c_up(vdev)
    vdev.i3c_init_bus([])
    assert {bytes(e["pid"]) for e in vdev.i3c_get_device_table()} == {PID1, PID2}


def test_attach_to_a_free_place_and_the_uart_loopback(vdev, sim, notes):
    sim.attach("[[i2c.lm75]]\nbus = 1\naddress = 0x48\ntemperature = -10.5\n[uart]\nloopback = false\n")
    i2c_up(vdev, 1)
    assert vdev.i2c_read(1, 0x48, b"\x00", 2, False) == b"\xf5\x80"
    vdev.uart_init(rirevovozo.UartBaudRate.BAUD_115200, rirevovozo.UartHwHandshake.DISABLED,
                   rirevovozo.UartParity.NONE, rirevovozo.UartDataSize.BITS_8, rirevovozo.UartStopBit.ONE)
    vdev.uart_send_message(b"nobody listens")
    # A loopback notification would have been delivered before the answer.
    assert not any(isinstance(n, rirevovozo.UartRxNotification) for n in list(notes.items.queue))


def _daa(vdev):
    i3c_up(vdev)
    vdev.i3c_init_bus([])
    return {bytes(e["pid"]): e["dynamic_address"] for e in vdev.i3c_get_device_table()}


def _disec(vdev):
    vdev.i3c_ccc_disec_direct(_daa(vdev)[PID1], rirevovozo.I3cEvent.IBI.value)


@pytest.mark.parametrize(
    "setup, pid, message",
    [
        (lambda d: None, PID1, "the I3C target 0F FE 10 00 00 01 has no dynamic address yet: assign addresses first"),
        (_daa, PID2, "the I3C target 0F FE 10 00 00 02 cannot raise IBIs: its BCR lacks bit 1"),
        (_disec, PID1, "the I3C target 0F FE 10 00 00 01 has its IBIs disabled (DISEC); enable them with ENEC"),
        (_daa, PID3, "no I3C target with PID 0F FE 10 00 00 03 on the bus"),
    ],
)
def test_ibi_refusal_names_the_missing_precondition(vdev, sim, setup, pid, message):
    setup(vdev)
    with pytest.raises(ValueError) as caught:
        sim.ibi(pid, b"\x01")
    assert str(caught.value).startswith(message), str(caught.value)


def _i2c_target(vdev):
    vdev.i2c_target_init(bus=1, address=0x42, address_mode=0, memory_layout=0, model=0)


@pytest.mark.parametrize(
    "setup, call, message",
    [
        (lambda d: None, lambda s: s.target_write(2, 0, b"x"),
         "the emulated I2C target is not running: the host starts it with i2c_target_init first"),
        (lambda d: None, lambda s: s.target_read(3, 0, 1),
         "the emulated SPI target is not running: the host starts it with spi_target_init first"),
        (lambda d: None, lambda s: s.target_read(6, 0, 1),
         "the emulated I3C target is not running: the host starts it with i3c_target_init first"),
        (_i2c_target, lambda s: s.target_write(2, 0xFF, b"ab"),
         "memory_address 0x00FF + 2 bytes reach past the end of the emulated I2C target's memory (256 bytes)"),
        (_i2c_target, lambda s: s.target_read(2, 0x100, 1),
         "memory_address 0x0100 + 1 bytes reach past the end of the emulated I2C target's memory (256 bytes)"),
    ],
)
def test_target_access_refusal_says_why(vdev, sim, setup, call, message):
    setup(vdev)
    with pytest.raises(ValueError) as caught:
        call(sim)
    assert str(caught.value).startswith(message), str(caught.value)


# Every method of the control API, called with good arguments.
EVERY_CALL = {
    "path": lambda s: s.path,
    "device_id": lambda s: s.device_id,
    "stats": lambda s: s.stats(),
    "attach": lambda s: s.attach("[[i2c.lm75]]\nbus = 1\naddress = 0x49\n"),
    "attach_eeprom": lambda s: s.attach_eeprom(1, 0x57),
    "attach_lm75": lambda s: s.attach_lm75(1, 0x49),
    "attach_i3c_target": lambda s: s.attach_i3c_target(PID3),
    "detach_i2c": lambda s: s.detach_i2c(0, 0x48),
    "detach_i3c": lambda s: s.detach_i3c(PID2),
    "ibi": lambda s: s.ibi(PID1),
    "hot_join": lambda s: s.hot_join(PID3),
    "gpio_drive": lambda s: s.gpio_drive(0, 1),
    "uart_receive": lambda s: s.uart_receive(b"x"),
    "target_write": lambda s: s.target_write(2, 0, b"x"),
    "target_read": lambda s: s.target_read(2, 0, 1),
    "set_fault": lambda s: s.set_fault(rirevovozo.virtual.NO_ANSWER),
    "clear_faults": lambda s: s.clear_faults(),
    "unplug": lambda s: s.unplug(),
}
# Those that still answer once the adapter is unplugged: it has nothing to act on, they only report.
AFTER_UNPLUG = {"path", "device_id", "stats", "clear_faults", "unplug"}


@pytest.mark.parametrize("name", EVERY_CALL)
def test_every_method_of_a_closed_adapter_says_it_is_closed(virtual_library, vusb_lib, name):
    adapter = plug_virtual_adapter(virtual_library, vusb_lib)
    adapter.close()
    with pytest.raises(ValueError, match="^the virtual adapter is closed$"):
        EVERY_CALL[name](adapter)
    adapter.close()  # closing again is fine


@pytest.mark.parametrize("name", sorted(set(EVERY_CALL) - AFTER_UNPLUG))
def test_every_action_on_an_unplugged_adapter_says_it_was_unplugged(sim, name):
    sim.unplug()
    with pytest.raises(ValueError, match="^the virtual adapter was unplugged"):
        EVERY_CALL[name](sim)


def test_an_unplugged_adapter_still_reports(sim):
    sim.unplug()
    assert sim.device_id == 0
    assert sim.stats()["frames_received"] == 0
    sim.clear_faults()
    sim.unplug()


@pytest.mark.parametrize("model", [0, 128])
def test_plug_refuses_an_unknown_model(virtual_library, model):
    with pytest.raises(ValueError, match=f"model must be 64 or 1024, got {model}"):
        virtual_library.plug(model=model)
