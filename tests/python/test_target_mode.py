"""Target mode of DeviceFacade: emulated I2C, SPI and I3C targets."""

import pytest

from rirevovozo import errors
from vusb import reply

from commands import CMD
from test_bulk import ALL_COMMANDS, BULK_CAPABILITIES, capability_report, counting

I2C_TARGET_INIT = CMD.I2C_TARGET_INIT
I2C_TARGET_SET_PARAMETERS = CMD.I2C_TARGET_SET_PARAMETERS
I2C_TARGET_WRITE_MEMORY = CMD.I2C_TARGET_WRITE_MEMORY
I2C_TARGET_READ_MEMORY = CMD.I2C_TARGET_READ_MEMORY
I2C_TARGET_SET_EEPROM_CONFIG = CMD.I2C_TARGET_SET_EEPROM_CONFIG
I2C_TARGET_ERASE = CMD.I2C_TARGET_ERASE
I2C_TARGET_SET_REGISTER_REGION = CMD.I2C_TARGET_SET_REGISTER_REGION
SPI_TARGET_INIT = CMD.SPI_TARGET_INIT
SPI_TARGET_READ_MEMORY = CMD.SPI_TARGET_READ_MEMORY
SPI_TARGET_SET_FLASH_CONFIG = CMD.SPI_TARGET_SET_FLASH_CONFIG
I3C_TARGET_INIT = CMD.I3C_TARGET_INIT
I3C_TARGET_SET_PARAMETERS = CMD.I3C_TARGET_SET_PARAMETERS
I3C_TARGET_WRITE_MEMORY = CMD.I3C_TARGET_WRITE_MEMORY
I3C_TARGET_READ_MEMORY = CMD.I3C_TARGET_READ_MEMORY

MEMORY_SIZE = (0x00012345).to_bytes(4, "little")


def payload(request):
    """What follows the id and the command identifier."""
    return request[4:]


class TestI2cTarget:
    def test_init_sends_its_payload_and_returns_the_memory_size(self, device, adapter):
        adapter.expect_command(I2C_TARGET_INIT, reply(I2C_TARGET_INIT, 0, b"\x01" + MEMORY_SIZE))
        size = device.i2c_target_init(bus=1, address=0x0123, address_mode=1, memory_layout=1, model=1)
        assert size == 0x00012345
        assert payload(adapter.requests()[0]) == bytes([0x01, 0x23, 0x01, 0x01, 0x01, 0x00, 0x01])

    def test_answer_too_short_for_the_size_returns_zero(self, device, adapter):
        adapter.expect_command(I2C_TARGET_SET_PARAMETERS, reply(I2C_TARGET_SET_PARAMETERS, 0, b"\x01\x45\x23\x01"))
        assert device.i2c_target_set_parameters(0, 0x50, 0, 0, 0) == 0

    def test_error_status_raises_with_the_method_name(self, device, adapter):
        adapter.expect_command(I2C_TARGET_INIT, reply(I2C_TARGET_INIT, 0x0213, b"\x01" + MEMORY_SIZE))
        with pytest.raises(errors.I2cError) as caught:
            device.i2c_target_init(0, 0x50, 0, 0, 2)
        assert caught.value.operation == "i2c_target_init"

    def test_configuration_commands(self, device, adapter):
        for command in (I2C_TARGET_SET_EEPROM_CONFIG, I2C_TARGET_ERASE, I2C_TARGET_SET_REGISTER_REGION):
            adapter.expect_command(command, reply(command))
        device.i2c_target_set_eeprom_config(
            total_size=0x2000,
            page_size=64,
            write_cycle_us=5000,
            erase_cycle_us=0x12345,
            busy_behavior=1,
            erased_value=0xFF,
            wp_start=0x1000,
            wp_end=0x1FFF,
        )
        device.i2c_target_erase(scope=0, address=0x0140)
        device.i2c_target_set_register_region(start_address=0x10, end_address=0x1F, access=4, width=2, flags=0x81)
        eeprom, erase, region = (payload(request) for request in adapter.requests())
        assert eeprom == bytes.fromhex("0020 4000 88130000 45230100 01 FF 0010 FF1F".replace(" ", ""))
        assert erase == bytes([0x00, 0x40, 0x01])
        assert region == bytes([0x10, 0x00, 0x1F, 0x00, 0x04, 0x02, 0x81])

    def test_memory_over_the_bulk_channel(self, bulk_device, bulk_adapter, virtual_usb, bulk_adapter_device):
        device_id, _ = bulk_adapter_device
        bulk_adapter.expect_command(BULK_CAPABILITIES, capability_report(groups=[(2, 0, ALL_COMMANDS)]))
        bulk_adapter.expect_command(I2C_TARGET_WRITE_MEMORY, reply(I2C_TARGET_WRITE_MEMORY))
        bulk_device.i2c_target_write_memory(memory_address=0x0100, data=counting(300))
        assert payload(bulk_adapter.requests()[-1]) == bytes([0x00, 0x01, 0x2C, 0x01])
        assert virtual_usb.bulk_out_data(device_id) == counting(300)

        virtual_usb.queue_bulk_in(device_id, counting(200, 3))
        answer = reply(I2C_TARGET_READ_MEMORY, 0, b"\0\0" + (200).to_bytes(2, "little"))
        bulk_adapter.expect_command(I2C_TARGET_READ_MEMORY, answer)
        assert bulk_device.i2c_target_read_memory(memory_address=0x0100, length=300) == counting(200, 3)

    def test_memory_without_bulk_interface_raises_whatever_the_length(self, device, adapter):
        for length in (0, 1, 32769):
            with pytest.raises(errors.CapabilityError):
                device.i2c_target_read_memory(0, length)
        assert adapter.request_count == 0


class TestSpiTarget:
    def test_init_takes_mode_before_bit_order(self, device, adapter):
        adapter.expect_command(SPI_TARGET_INIT, reply(SPI_TARGET_INIT, 0, MEMORY_SIZE))
        size = device.spi_target_init(mode=3, bit_order=1, chip_select=2, chip_select_polarity=1, model=1, engine=1)
        assert size == 0x00012345
        assert payload(adapter.requests()[0]) == bytes([3, 1, 2, 1, 1, 1])

    def test_flash_config_pads_the_jedec_id_to_eight_bytes(self, device, adapter):
        adapter.expect_command(SPI_TARGET_SET_FLASH_CONFIG, reply(SPI_TARGET_SET_FLASH_CONFIG))
        device.spi_target_set_flash_config(
            address_bytes=3, page_size=256, write_cycle_us=700, jedec_id=b"\xEF\x40\x18", flags=1
        )
        expected = bytes.fromhex("03 0001 BC020000 03 EF40180000000000 01".replace(" ", ""))
        assert payload(adapter.requests()[0]) == expected

    def test_eight_byte_jedec_id_is_accepted(self, device, adapter):
        adapter.expect_command(SPI_TARGET_SET_FLASH_CONFIG, reply(SPI_TARGET_SET_FLASH_CONFIG))
        device.spi_target_set_flash_config(4, 256, 700, counting(8, 1), 0)
        assert payload(adapter.requests()[0])[7:16] == bytes([8]) + counting(8, 1)

    def test_nine_byte_jedec_id_is_refused_before_anything_is_sent(self, device, adapter):
        with pytest.raises(errors.ProtocolError) as caught:
            device.spi_target_set_flash_config(3, 256, 700, counting(9), 0)
        assert caught.value.operation == "spi_target_set_flash_config"
        assert caught.value.status_code.name == "SDK_ERROR_WRONG_REQUEST"
        assert adapter.request_count == 0

    def test_memory_read_over_the_bulk_channel(self, bulk_device, bulk_adapter, virtual_usb, bulk_adapter_device):
        device_id, _ = bulk_adapter_device
        bulk_adapter.expect_command(BULK_CAPABILITIES, capability_report(groups=[(3, 0, ALL_COMMANDS)]))
        virtual_usb.queue_bulk_in(device_id, b"flash!")
        bulk_adapter.expect_command(SPI_TARGET_READ_MEMORY, reply(SPI_TARGET_READ_MEMORY, 0, b"\0\0\x06\x00"))
        assert bulk_device.spi_target_read_memory(0, 6) == b"flash!"


class TestI3cTarget:
    PID = bytes([0x04, 0x6A, 0x00, 0x00, 0x00, 0x01])

    def test_init_splits_the_pid_into_its_fields(self, device, adapter):
        adapter.expect_command(I3C_TARGET_INIT, reply(I3C_TARGET_INIT))
        device.i3c_target_init(
            memory_layout=1, pid=self.PID, bcr=0x06, dcr=0xC5, static_address=0x30, mwl=1024, mrl=256
        )
        assert payload(adapter.requests()[0]) == bytes(
            [0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x35, 0x02, 0x06, 0xC5, 0x30, 0x00, 0x04, 0x00, 0x01]
        )

    @pytest.mark.parametrize(
        "pid,static_address,mrl",
        [(PID[:5], 0x30, 0), (PID, 0x80, 0), (PID, 0x30, 1025)],
        ids=["five-byte pid", "static address 0x80", "mrl 1025"],
    )
    def test_bad_setup_is_refused_without_sending(self, device, adapter, pid, static_address, mrl):
        with pytest.raises(errors.ProtocolError):
            device.i3c_target_set_parameters(0, pid, 0, 0, static_address, 0, mrl)
        assert adapter.request_count == 0

    def test_memory_travels_in_the_frames(self, device, adapter):
        adapter.expect_command(I3C_TARGET_WRITE_MEMORY, reply(I3C_TARGET_WRITE_MEMORY))
        adapter.expect_command(I3C_TARGET_READ_MEMORY, reply(I3C_TARGET_READ_MEMORY, 0, b"\x04\x00" + b"i3c!"))
        device.i3c_target_write_memory(memory_address=1023, data=counting(1024))
        assert device.i3c_target_read_memory(memory_address=0x10, length=8) == b"i3c!"
        write, read = adapter.requests()
        assert payload(write) == bytes([0xFF, 0x03, 0x00, 0x04]) + counting(1024)
        assert payload(read) == bytes([0x10, 0x00, 0x08, 0x00])

    def test_memory_address_1024_is_refused(self, device, adapter):
        with pytest.raises(errors.ProtocolError):
            device.i3c_target_write_memory(1024, b"x")
        assert adapter.request_count == 0
