"""Bulk transfers of DeviceFacade through the virtual USB layer, with the
adapter's vendor bulk interface present and absent."""

import pytest

from rirevovozo import errors
from vusb import reply

from commands import CMD

BULK_CAPABILITIES = CMD.GET_BULK_CAPABILITIES
I2C_WRITE_BULK = CMD.I2C_WRITE_BULK
I2C_READ_BULK = CMD.I2C_READ_BULK
SPI_WRITE_BULK = CMD.SPI_WRITE_BULK
SPI_READ_BULK = CMD.SPI_READ_BULK
I3C_TRANSFER_BULK = CMD.I3C_TRANSFER_BULK

ALL_COMMANDS = 0xFFFFFFFF


EVERY_FAMILY = ((2, 0, ALL_COMMANDS), (3, 0, ALL_COMMANDS), (6, 0, ALL_COMMANDS))


def capability_report(lead=0x5A, enabled=True, groups=EVERY_FAMILY, announced=None):
    """The report: lead byte, enabled, two bytes not interpreted, the entry count, 7-byte entries."""
    announced = len(groups) if announced is None else announced
    body = bytes([lead, int(enabled), 0, 0, announced])
    for group, max_payload, mask in groups:
        body += bytes([group]) + max_payload.to_bytes(2, "little") + mask.to_bytes(4, "little")
    return reply(BULK_CAPABILITIES, 0, body)


def counting(count, first=0):
    return bytes((first + i) & 0xFF for i in range(count))


def read_answer(command_id, count, count_offset, status=0):
    """A bulk read's answer: the header, zeros up to the count field, the count."""
    return reply(command_id, status, bytes(count_offset - 6) + count.to_bytes(2, "little"))


# Every bulk method with valid arguments.
BULK_CALLS = [
    ("i2c_write_bulk", lambda d: d.i2c_write_bulk(0, 0x50, b"\x00", b"abc", False)),
    ("i2c_read_bulk", lambda d: d.i2c_read_bulk(0, 0x50, b"\x00", 4, False)),
    ("spi_write_bulk", lambda d: d.spi_write_bulk(b"abc")),
    ("spi_read_bulk", lambda d: d.spi_read_bulk(b"\x03", 4)),
    ("i3c_sdr_write_bulk", lambda d: d.i3c_sdr_write_bulk(0x08, b"", b"abcd")),
    ("i3c_sdr_read_bulk", lambda d: d.i3c_sdr_read_bulk(0x08, b"", 4)),
    ("i3c_legacy_i2c_write_bulk", lambda d: d.i3c_legacy_i2c_write_bulk(0x50, b"", b"abcd")),
    ("i3c_legacy_i2c_read_bulk", lambda d: d.i3c_legacy_i2c_read_bulk(0x50, b"", 4)),
    ("i3c_hdr_ddr_write_bulk", lambda d: d.i3c_hdr_ddr_write_bulk(0x08, 0x20, b"abcd")),
    ("i3c_hdr_ddr_read_bulk", lambda d: d.i3c_hdr_ddr_read_bulk(0x08, 0xA0, 4)),
    ("i2c_target_write_memory", lambda d: d.i2c_target_write_memory(0, b"abc")),
    ("i2c_target_read_memory", lambda d: d.i2c_target_read_memory(0, 4)),
    ("spi_target_write_memory", lambda d: d.spi_target_write_memory(0, b"abc")),
    ("spi_target_read_memory", lambda d: d.spi_target_read_memory(0, 4)),
]


class TestWithoutBulkInterface:
    @pytest.mark.parametrize("name,call", BULK_CALLS, ids=[name for name, _ in BULK_CALLS])
    def test_bulk_call_raises_capability_error_and_sends_nothing(self, device, adapter, name, call):
        assert device.is_bulk_transport_available() is False
        with pytest.raises(errors.CapabilityError) as caught:
            call(device)
        assert caught.value.operation == name
        assert adapter.request_count == 0  # not even the capability query

    def test_zero_length_read_is_still_unavailable(self, device, adapter):
        with pytest.raises(errors.CapabilityError):
            device.i2c_read_bulk(0, 0x50, b"", 0, False)
        assert adapter.request_count == 0

    def test_unanswered_capability_query_gives_an_empty_report(self, device, adapter):
        adapter.expect_command(BULK_CAPABILITIES)  # never answered
        assert device.get_bulk_capabilities() == (0, False, [])


class TestCapabilities:
    def test_report_in_order_with_only_complete_entries(self, bulk_device, bulk_adapter):
        report = capability_report(0xA5, True, [(2, 4096, 0x180), (3, 0, 0x1A0)], announced=3) + b"\x06\x00\x04"
        bulk_adapter.expect_command(BULK_CAPABILITIES, report)
        assert bulk_device.get_bulk_capabilities() == (0xA5, True, [(2, 4096, 0x180), (3, 0, 0x1A0)])
        # Asked once per connection.
        assert bulk_device.get_bulk_capabilities()[2][0] == (2, 4096, 0x180)
        assert bulk_adapter.request_count == 1

    def test_family_limit_refuses_one_byte_more(self, bulk_device, bulk_adapter, virtual_usb, bulk_adapter_device):
        device_id, _ = bulk_adapter_device
        bulk_adapter.expect_command(BULK_CAPABILITIES, capability_report(groups=[(2, 4096, ALL_COMMANDS)]))
        with pytest.raises(errors.ProtocolError) as caught:
            bulk_device.i2c_write_bulk(0, 0x50, b"", counting(4097), False)
        assert caught.value.status_code.name == "SDK_ERROR_WRONG_REQUEST"
        bulk_adapter.expect_command(I2C_WRITE_BULK, reply(I2C_WRITE_BULK))
        bulk_device.i2c_write_bulk(0, 0x50, b"", counting(4096), False)
        assert virtual_usb.bulk_out_data(device_id) == counting(4096)

    def test_disabled_report_makes_bulk_unavailable(self, bulk_device, bulk_adapter):
        bulk_adapter.expect_command(BULK_CAPABILITIES, capability_report(enabled=False))
        with pytest.raises(errors.CapabilityError):
            bulk_device.spi_write_bulk(b"abc")
        assert bulk_device.get_bulk_capabilities()[1] is False


class TestBulkTransfers:
    @pytest.fixture(autouse=True)
    def enabled(self, bulk_adapter):
        bulk_adapter.expect_command(BULK_CAPABILITIES, capability_report())

    def test_write_sends_frame_then_data(self, bulk_device, bulk_adapter, virtual_usb, bulk_adapter_device):
        device_id, _ = bulk_adapter_device
        bulk_adapter.expect_command(SPI_WRITE_BULK, reply(SPI_WRITE_BULK))
        bulk_device.spi_write_bulk(b"\x01\x02\x03")
        assert bulk_adapter.requests()[-1][2:] == bytes([0x07, 0x0D, 0x03, 0x00, 0x03, 0x00])
        assert virtual_usb.bulk_out_data(device_id) == b"\x01\x02\x03"

    def test_32768_bytes_accepted_32769_refused(self, bulk_device, bulk_adapter, virtual_usb, bulk_adapter_device):
        device_id, _ = bulk_adapter_device
        bulk_adapter.expect_command(I2C_WRITE_BULK, reply(I2C_WRITE_BULK))
        bulk_device.i2c_write_bulk(1, 0x50, b"\x10", counting(32768), False)
        assert virtual_usb.bulk_out_data(device_id) == counting(32768)
        with pytest.raises(errors.ProtocolError):
            bulk_device.i2c_write_bulk(1, 0x50, b"\x10", counting(32769), False)
        assert bulk_adapter.request_count == 2

    def test_hdr_ddr_lengths_must_be_even(self, bulk_device, bulk_adapter):
        for length in (1023, 1026):
            with pytest.raises(errors.ProtocolError):
                bulk_device.i3c_hdr_ddr_write_bulk(0x08, 0x20, counting(length))
        with pytest.raises(errors.ProtocolError):
            bulk_device.i3c_hdr_ddr_read_bulk(0x08, 0xA0, 3)
        bulk_adapter.expect_command(I3C_TRANSFER_BULK, reply(I3C_TRANSFER_BULK))
        bulk_device.i3c_hdr_ddr_write_bulk(0x08, 0x20, counting(1024))
        # Transfer byte 2 (HDR-DDR write, no flags by default), the command, no subaddress.
        assert bulk_adapter.requests()[-1][4:8] == bytes([0x08, 0x02, 0x20, 0x00])

    def test_read_arriving_in_short_chunks(self, bulk_device, bulk_adapter, virtual_usb, bulk_adapter_device):
        device_id, _ = bulk_adapter_device
        data = counting(300, 7)
        for start in range(0, 300, 37):
            virtual_usb.queue_bulk_in(device_id, data[start : start + 37])
        bulk_adapter.expect_command(I2C_READ_BULK, read_answer(I2C_READ_BULK, 300, 7))
        assert bulk_device.i2c_read_bulk(0, 0x50, b"\x00\x10", 512, False) == data

    def test_sdr_read_sends_no_flags_by_default(self, bulk_device, bulk_adapter, virtual_usb, bulk_adapter_device):
        device_id, _ = bulk_adapter_device
        virtual_usb.queue_bulk_in(device_id, b"wxyz")
        bulk_adapter.expect_command(I3C_TRANSFER_BULK, read_answer(I3C_TRANSFER_BULK, 4, 8))
        assert bulk_device.i3c_sdr_read_bulk(0x08, b"\x01", 4) == b"wxyz"
        # Transfer byte 1: SDR read, no flags.
        assert bulk_adapter.requests()[-1][2:6] == bytes([0x0B, 0x19, 0x08, 0x01])

    def test_spi_read_sends_the_command_bytes(self, bulk_device, bulk_adapter, virtual_usb, bulk_adapter_device):
        device_id, _ = bulk_adapter_device
        virtual_usb.queue_bulk_in(device_id, counting(16))
        bulk_adapter.expect_command(SPI_READ_BULK, read_answer(SPI_READ_BULK, 16, 6))
        assert bulk_device.spi_read_bulk(command_bytes=b"\x03\x00\x00", read_length=4096) == counting(16)
        assert bulk_adapter.requests()[-1][2:] == bytes([0x08, 0x0D, 0x03, 0x00, 0x00, 0x10, 0x03, 0x00, 0x00])

    def test_answer_announcing_more_than_asked_raises(self, bulk_device, bulk_adapter):
        bulk_adapter.expect_command(SPI_READ_BULK, read_answer(SPI_READ_BULK, 17, 6))
        with pytest.raises(errors.ProtocolError) as caught:
            bulk_device.spi_read_bulk(b"", 16)
        assert caught.value.operation == "spi_read_bulk"

    def test_read_that_times_out_raises_and_the_next_one_starts_clean(
        self, bulk_device, bulk_adapter, virtual_usb, bulk_adapter_device
    ):
        device_id, _ = bulk_adapter_device
        virtual_usb.queue_bulk_in(device_id, counting(8))
        bulk_adapter.expect_command(I2C_READ_BULK, read_answer(I2C_READ_BULK, 16, 7))
        with pytest.raises(errors.VelmoTimeoutError) as caught:
            bulk_device.i2c_read_bulk(0, 0x50, b"", 16, False)
        assert caught.value.operation == "i2c_read_bulk"
        virtual_usb.queue_bulk_in(device_id, b"next")
        bulk_adapter.expect_command(I2C_READ_BULK, read_answer(I2C_READ_BULK, 4, 7))
        assert bulk_device.i2c_read_bulk(0, 0x50, b"", 4, False) == b"next"

    def test_write_whose_data_is_not_taken_times_out(self, bulk_device, bulk_adapter, virtual_usb, bulk_adapter_device):
        device_id, _ = bulk_adapter_device
        virtual_usb.bulk_out_pause(device_id, True)
        bulk_adapter.expect_command(SPI_WRITE_BULK)  # sent, never answered: the data did not arrive
        try:
            with pytest.raises(errors.VelmoTimeoutError):
                bulk_device.spi_write_bulk(counting(64))
        finally:
            virtual_usb.bulk_out_pause(device_id, False)
