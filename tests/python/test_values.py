"""Value classes and decoders that need no adapter."""

import pytest

import rirevovozo
from rirevovozo import errors
from rirevovozo._cpp import _rirevovozo_cpp as native

DeviceModel = native.DeviceModel


class TestDeviceInfo:
    @pytest.mark.parametrize(
        "product_name, model",
        [
            ("Halberd I3C adapter", DeviceModel.HALBERD),
            ("HALBERD", DeviceModel.HALBERD),
            ("my hAlBeRd", DeviceModel.HALBERD),
            ("Trevet 2", DeviceModel.TREVET),
            ("TREVET", DeviceModel.TREVET),
            ("trevet and halberd", DeviceModel.HALBERD),
            ("Something else", DeviceModel.UNKNOWN),
            ("", DeviceModel.UNKNOWN),
            ("halb erd", DeviceModel.UNKNOWN),
        ],
    )
    def test_model_rule(self, product_name, model):
        info = native.make_device_info("Acme", product_name, "SN1", "hw1", "fw1")
        assert info.model is model

    def test_fields(self):
        info = native.make_device_info(
            manufacturer="Acme", product_name="Trevet", serial_number="SN1", hw_version="B", fw_version="1.2.3"
        )
        assert (info.manufacturer, info.product_name, info.serial_number, info.hw_version, info.fw_version) == (
            "Acme",
            "Trevet",
            "SN1",
            "B",
            "1.2.3",
        )

    def test_non_ascii_text_round_trips(self):
        info = native.make_device_info("Äcme", "Trevet µ", "序列", "", "")
        assert info.manufacturer == "Äcme" and info.serial_number == "序列"
        assert info.model is DeviceModel.TREVET

    def test_read_only(self):
        info = native.make_device_info("a", "b", "c", "d", "e")
        with pytest.raises(AttributeError):
            info.product_name = "x"

    def test_all_arguments_required(self):
        with pytest.raises(TypeError):
            native.make_device_info("a", "b", "c", "d")


class TestI2cScanDecoding:
    def test_both_lists(self):
        result = native.decode_i2c_scan(bytes([0x00, 0x02, 0x01, 0x50, 0x51, 0x34, 0x02]))
        assert result.addresses_7bit == frozenset({0x50, 0x51})
        assert result.addresses_10bit == frozenset({0x234})
        assert isinstance(result.addresses_7bit, frozenset)

    def test_empty(self):
        result = native.decode_i2c_scan(bytes([0, 0, 0]))
        assert result.addresses_7bit == frozenset() and result.addresses_10bit == frozenset()

    def test_trailing_bytes_ignored_and_duplicates_collapse(self):
        result = native.decode_i2c_scan(bytes([7, 3, 0, 0x10, 0x10, 0x11, 0xEE, 0xFF]))
        assert result.addresses_7bit == frozenset({0x10, 0x11})

    @pytest.mark.parametrize("payload", [b"", b"\x00\x00", bytes([0, 1, 1, 0x50, 0x34]), bytes([0, 2, 0, 0x50])])
    def test_short_payload_is_a_wrong_response(self, payload):
        with pytest.raises(errors.ProtocolError) as caught:
            native.decode_i2c_scan(payload)
        assert caught.value.status_code is native.StatusCode.SDK_ERROR_WRONG_RESPONSE
        assert caught.value.operation == "i2c_scan_bus"

    def test_payload_must_be_bytes(self):
        with pytest.raises(TypeError):
            native.decode_i2c_scan(bytearray(3))

    def test_default_result_is_empty(self):
        result = native.I2cScanResult()
        assert result.addresses_7bit == frozenset() and result.addresses_10bit == frozenset()


class TestSpiTransferDecoding:
    def test_counted_bytes(self):
        assert native.decode_spi_transfer(bytes([3, 0, 0xAA, 0xBB, 0xCC, 0xDD])) == b"\xaa\xbb\xcc"

    def test_zero_count(self):
        assert native.decode_spi_transfer(b"\x00\x00") == b""

    @pytest.mark.parametrize("payload", [b"", b"\x01", bytes([5, 0, 1])])
    def test_short_payload_is_a_wrong_response(self, payload):
        with pytest.raises(errors.ProtocolError) as caught:
            native.decode_spi_transfer(payload)
        assert caught.value.operation == "spi_transfer"


class TestHidDeviceInfo:
    def test_defaults(self):
        record = native.HidDeviceInfo()
        assert (record.path, record.serial_number, record.manufacturer, record.product_name) == ("", "", "", "")
        assert (record.vendor_id, record.product_id, record.release_number, record.usage_page, record.usage) == (
            0,
            0,
            0,
            0,
            0,
        )
        assert record.interface_number == -1
        assert record.bus_type == 0

    @pytest.mark.parametrize("attribute", ["path", "vendor_id", "serial_number", "interface_number", "bus_type"])
    def test_read_only(self, attribute):
        with pytest.raises(AttributeError):
            setattr(native.HidDeviceInfo(), attribute, 1)

    def test_enumerate_requires_16_bit_ids(self):
        with pytest.raises(TypeError):
            native.enumerate_devices(0x10000, 0)
        with pytest.raises(TypeError):
            native.enumerate_devices(0)


class TestNotificationDefaults:
    CLASSES = {
        "Notification": {"payload": b""},
        "I3cHotJoinNotification": {"payload": b"", "pid": b"\0" * 6, "bcr": 0, "dcr": 0, "dynamic_address": 0},
        "I3cIbiNotification": {"payload": b"", "address": 0},
        "I3cTargetBusEventNotification": {"payload": b"", "kind": 0, "target_address": 0, "memory_address": 0},
        "I2cTargetBusEventNotification": {
            "payload": b"", "event": 0, "target_address": 0, "memory_address": 0, "payload_length": 0,
        },
        "SpiTargetBusEventNotification": {
            "payload": b"", "event": 0, "chip_select": 0, "memory_address": 0, "payload_length": 0,
        },
        "I3cConnectorEventNotification": {"payload": b"", "port": 0, "event": 0, "connector_type": 0},
        "UartRxNotification": {"payload": b"", "data": b""},
        "GpioInterruptNotification": {"payload": b"", "pin_number": 0, "triggered_edge": 0, "logic_level": 0},
        "UnknownNotification": {"payload": b""},
    }

    @pytest.mark.parametrize("name", CLASSES)
    def test_empty_objects(self, name):
        cls = getattr(native, name)
        obj = cls()
        assert isinstance(obj, native.Notification)
        for attribute, value in self.CLASSES[name].items():
            assert getattr(obj, attribute) == value, attribute

    @pytest.mark.parametrize("name", CLASSES)
    def test_attributes_read_only(self, name):
        obj = getattr(native, name)()
        for attribute in self.CLASSES[name]:
            with pytest.raises(AttributeError):
                setattr(obj, attribute, 1)


def test_version_without_adapter():
    assert native.DeviceFacade().get_version() == "1.5.1"
    assert rirevovozo.__version__ == "1.5.1"


def test_call_before_connect_raises_disconnect_error_naming_the_method():
    facade = native.DeviceFacade(timeout_ms=50)
    with pytest.raises(errors.DisconnectError) as caught:
        facade.reset_device()
    assert caught.value.operation == "reset_device"
    assert caught.value.status_code is native.StatusCode.SDK_ERROR_DISCONNECT
    with pytest.raises(errors.DisconnectError) as caught:
        facade.get_device_info()
    assert caught.value.operation == "get_device_info"


def test_unconnected_facade_reports_no_bulk_transport():
    facade = native.DeviceFacade()
    assert facade.is_bulk_transport_available() is False
    assert facade.get_discarded_response_count() == 0
    facade.disconnect()  # allowed at any time
