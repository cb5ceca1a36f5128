"""DeviceFacade over the virtual USB layer: request frames, results, errors."""

import re
import time

import pytest

import rirevovozo
from rirevovozo import errors
from vusb import frame, reply

from conftest import DELIVERY_WAIT_S, FACADE_TIMEOUT_MS, unique_path

StatusCode = rirevovozo.StatusCode

USB_STRING = 0x0407
GET_USB_CONFIG = 0x040E
ANALOG_MEASUREMENTS = 0x0409


def header(transaction_id, command_id):
    """The first four bytes of a request frame."""
    return transaction_id.to_bytes(2, "little") + command_id.to_bytes(2, "little")


def usb_string(text: bytes) -> bytes:
    return reply(USB_STRING, 0, bytes([len(text) + 1]) + text)


# DeviceFacade methods that are not adapter commands, and the one command
# whose failure is a result: the bulk capability report of an adapter that
# did not answer is empty.
NOT_RAISING = {
    "connect", "connect_serial", "disconnect", "get_version", "get_discarded_response_count",
    "get_dropped_notification_count", "is_bulk_transport_available", "on_notification", "get_bulk_capabilities",
}
COMMANDS = [name for name in vars(rirevovozo.DeviceFacade) if not name.startswith("_") and name not in NOT_RAISING]
SAMPLE_VALUES = {"int": 0, "bool": False, "bytes": b"\x00", "collections.abc.Sequence[int]": [0x50]}


def required_arguments(method):
    """A value for each parameter without a default, read from the native signature."""
    signature = method.__nb_signature__[0][0]
    parameters = re.split(r", (?![^\[]*\])", signature[signature.index("(") + 1 : signature.rindex(") ->")])[1:]
    arguments = []
    for parameter in parameters:
        if "=" in parameter:
            continue
        annotation = parameter.split(": ", 1)[1]
        if annotation in SAMPLE_VALUES:
            arguments.append(SAMPLE_VALUES[annotation])
        else:  # an enumeration taken as its members
            arguments.append(next(iter(getattr(rirevovozo, annotation.rsplit(".", 1)[1]))))
    return arguments


def wait_until(predicate, what):
    deadline = time.monotonic() + DELIVERY_WAIT_S
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.005)


class TestConnection:
    def test_connect_without_path_opens_first_adapter(self, adapter):
        facade = rirevovozo.DeviceFacade()
        assert facade.connect() is True
        adapter.expect(header(1, 0x0401))
        facade.reset_device()
        facade.disconnect()

    def test_connect_serial(self, adapter):
        facade = rirevovozo.DeviceFacade()
        assert facade.connect_serial("no-such-serial") is False
        assert facade.connect_serial("SN-0001") is True
        facade.disconnect()

    def test_connect_to_unknown_path_fails(self, adapter):
        assert rirevovozo.DeviceFacade().connect("/dev/does-not-exist") is False

    def test_disconnected_call_raises_disconnect_error(self, device, adapter):
        device.disconnect()
        with pytest.raises(errors.DisconnectError) as caught:
            device.set_usb_config(1, 1, 0)
        assert caught.value.operation == "set_usb_config"
        assert adapter.request_count == 0

    @pytest.mark.parametrize("name", COMMANDS)
    def test_every_command_fails_in_its_own_name(self, device, adapter, name):
        device.disconnect()
        method = getattr(device, name)
        # Bulk commands find the bulk channel missing first.
        with pytest.raises((errors.DisconnectError, errors.CapabilityError)) as caught:
            method(*required_arguments(getattr(rirevovozo.DeviceFacade, name)))
        assert caught.value.operation == name
        assert adapter.request_count == 0

    def test_bulk_transport_absent_without_bulk_interface(self, device):
        assert device.is_bulk_transport_available() is False


class TestRequestFrames:
    def test_first_request_uses_id_1(self, device, adapter):
        adapter.expect(bytes([0x01, 0x00, 0x01, 0x04]))
        device.reset_device()

    def test_reset_frame_with_id_0x1234(self, device, adapter):
        for transaction_id in range(1, 0x1234):
            adapter.expect(header(transaction_id, 0x0401))
            device.reset_device()
        adapter.expect(bytes([0x34, 0x12, 0x01, 0x04]))
        device.reset_device()

    def test_ids_count_up_per_facade(self, device, adapter):
        for transaction_id in range(1, 7):
            adapter.expect(header(transaction_id, 0x0401))
            device.reset_device()
        # id 7: 3300 mV = 0x0CE4, persist true
        adapter.expect(bytes([0x07, 0x00, 0x05, 0x04, 0xE4, 0x0C, 0x01]), reply(0x0405), echo_id=True)
        device.i2c_set_bus_voltage(3300, persist=True)
        # The shared-supply setters send the same command.
        adapter.expect(bytes([0x08, 0x00, 0x05, 0x04, 0x08, 0x07, 0x00]), reply(0x0405), echo_id=True)
        device.gpio_set_voltage(1800)

    def test_enter_boot_mode_sends_and_disconnects(self, device, adapter):
        adapter.expect(header(1, 0x0402))
        device.enter_boot_mode()
        with pytest.raises(errors.DisconnectError):
            device.reset_device()

    @pytest.mark.parametrize(
        "call, request_payload, command_id",
        [
            (lambda d: d.set_usb_config(1, 255, 0), b"\x01\xff\x00", 0x040D),
            (lambda d: d.i3c_set_bus_voltage(1200), b"\xb0\x04", 0x0404),
            (lambda d: d.i2c_use_external_voltage(), b"\x00", 0x040B),
            (lambda d: d.spi_use_external_voltage(True), b"\x01", 0x040B),
            (lambda d: d.i3c_use_external_voltage(persist=True), b"\x01", 0x040A),
            (lambda d: d.uart_set_bus_voltage(5000, False), b"\x88\x13\x00", 0x0405),
            (lambda d: d.i2c_deinit(1), b"\x01", 0x0801),
            (lambda d: d.i2c_controller_init(0, 400_000, 10), b"\x00\x80\x1a\x06\x00\x0a", 0x0901),
            (
                lambda d: d.i2c_write(0, 0x50, b"\x00\x10", b"\xaa\xbb", False),
                b"\x00\x02\x00\x50\x02\x10\x00\x00\x00\x00\xaa\xbb",
                0x0904,
            ),
            (lambda d: d.gpio_configure_pin(2, 1), b"\x02\x01\x00", 0x1401),
            (lambda d: d.gpio_configure_pin(2, 0, 1), b"\x02\x00", 0x1401),
            (
                lambda d: d.uart_init(
                    rirevovozo.UartBaudRate.BAUD_115200,
                    rirevovozo.UartHwHandshake.DISABLED,
                    rirevovozo.UartParity.NONE,
                    rirevovozo.UartDataSize.BITS_8,
                    rirevovozo.UartStopBit.ONE,
                ),
                b"\x0a\x00\x00\x01\x00",
                0x1002,
            ),
            (lambda d: d.spi_controller_init(0, 0, 0, 0, 0, 1_000_000), b"\x00\x00\x00\x00\x00\x40\x42\x0f\x00", 0x0D01),
            (lambda d: d.i3c_target_reset_pattern(), b"\x00", 0x190A),
            (lambda d: d.i3c_hdr_exit_pattern(), b"\x01", 0x190A),
            (lambda d: d.i3c_ccc_rstdaa(), None, 0x1909),
        ],
    )
    def test_frame_of_status_only_call(self, device, adapter, call, request_payload, command_id):
        adapter.expect_command(command_id, reply(command_id))
        call(device)
        (sent,) = adapter.requests()
        assert sent[:4] == header(1, command_id)
        if request_payload is not None:
            assert sent[4:] == request_payload

    def test_frame_spanning_several_reports(self, device, adapter):
        data = bytes(range(200))
        adapter.expect(header(1, 0x1005) + len(data).to_bytes(2, "little") + data, reply(0x1005), echo_id=True)
        device.uart_send_message(data)

    @pytest.mark.parametrize(
        "call, expected_flags_byte",
        [
            (lambda d: d.i3c_sdr_write(0x08, b"\x01", b"\xaa"), 0x10),  # START_WITH_7E by default
            (lambda d: d.i3c_sdr_write(0x08, b"\x01", b"\xaa", rirevovozo.I3cTransferFlags.NONSTOP), 0x08),
            (lambda d: d.i3c_legacy_i2c_write(0x08, b"", b"\xaa", 0), 0x04),
            (lambda d: d.i3c_hdr_ddr_write(0x08, 0x20, b"\xaa"), 0x02),
        ],
    )
    def test_i3c_transfer_flags(self, device, adapter, call, expected_flags_byte):
        adapter.expect_command(0x1908, reply(0x1908, 0, b"\x00\x00\x00\x00"))
        call(device)
        assert adapter.requests()[0][5] == expected_flags_byte

    def test_legacy_i2c_write_requires_flags(self, device, adapter):
        with pytest.raises(TypeError):
            device.i3c_legacy_i2c_write(0x08, b"", b"\xaa")
        assert adapter.request_count == 0


class TestArgumentConversion:
    @pytest.mark.parametrize(
        "call",
        [
            lambda d: d.set_usb_config(1, 1, 300),
            lambda d: d.set_usb_config(1, 1, -1),
            lambda d: d.set_usb_config("1", 1, 0),
            lambda d: d.i2c_set_bus_voltage(70000),
            lambda d: d.i2c_controller_init(0, 2**32, 0),
            lambda d: d.i2c_read(0, 0x50, b"", 65536, False),
            lambda d: d.i2c_write(0, 0x50, "00", b"", False),
            lambda d: d.i2c_write(0, 0x50, b"", bytearray(b"x"), False),
            lambda d: d.gpio_digital_write(256, 0),
            lambda d: d.i3c_sdr_write(0x08, b"", b"", 256),
            lambda d: d.i3c_ccc_setmwl_direct(0x08, 1.5),
            lambda d: d.i3c_ccc_setaasa([0x50, 256]),
            lambda d: d.uart_init(10, 0, 0, 1, "x"),
            lambda d: d.uart_init(10, 0, 0, 1, 0),  # members, not plain ints
        ],
    )
    def test_type_error_before_anything_is_sent(self, device, adapter, call):
        with pytest.raises(TypeError):
            call(device)
        assert adapter.request_count == 0

    @pytest.mark.parametrize(
        "targets, error",
        [
            ([{"static_address": 0x50}], KeyError),
            ([dict.fromkeys(["static_address", "dynamic_address", "bcr", "dcr", "mwl", "mrl",
                             "max_ibi_payload_length", "configuration"], 0) | {"pid": "123456"}], TypeError),
            ([dict.fromkeys(["static_address", "dynamic_address", "bcr", "dcr", "mrl",
                             "max_ibi_payload_length", "configuration"], 0) | {"pid": b"", "mwl": 70000}], TypeError),
        ],
    )
    def test_bad_target_dictionaries(self, device, adapter, targets, error):
        with pytest.raises(error):
            device.i3c_init_bus(targets)
        assert adapter.request_count == 0


class TestResults:
    def test_device_info_and_model(self, device, adapter):
        strings = [b"Acme", b"Halberd I3C adapter", b"SN-0001", b"1.4.2", b"rev B"]
        for index, text in enumerate(strings, start=1):
            adapter.expect(header(index, USB_STRING) + bytes([index]), usb_string(text), echo_id=True)
        info = device.get_device_info()
        assert isinstance(info, rirevovozo.DeviceInfo)
        assert info.manufacturer == "Acme"
        assert info.product_name == "Halberd I3C adapter"
        assert info.serial_number == "SN-0001"
        assert info.fw_version == "1.4.2"
        assert info.hw_version == "rev B"
        assert info.model is rirevovozo.DeviceModel.HALBERD

    @pytest.mark.parametrize(
        "product, model",
        [(b"TREVET mini", "TREVET"), (b"Trevet with HALBERD core", "HALBERD"), (b"Gizmo", "UNKNOWN")],
    )
    def test_device_info_model_rule(self, device, adapter, product, model):
        for text in [b"Acme", product, b"S", b"F", b"H"]:
            adapter.expect_command(USB_STRING, usb_string(text))
        assert device.get_device_info().model is getattr(rirevovozo.DeviceModel, model)

    def test_device_info_failure_names_the_method(self, device, adapter):
        adapter.expect_command(USB_STRING, usb_string(b"Acme"))
        adapter.expect_command(USB_STRING, reply(USB_STRING, 0, b""))  # L missing
        with pytest.raises(errors.ProtocolError) as caught:
            device.get_device_info()
        assert caught.value.operation == "get_device_info"
        assert caught.value.status_code is StatusCode.SDK_ERROR_WRONG_RESPONSE

    def test_usb_config(self, device, adapter):
        adapter.expect(header(1, GET_USB_CONFIG), reply(GET_USB_CONFIG, 0, b"\x01\xff\x02"), echo_id=True)
        assert device.get_usb_config() == (1, 255, 2)

    def test_usb_config_with_other_command_echo(self, device, adapter):
        adapter.expect_command(GET_USB_CONFIG, reply(0x040D, 0, b"\x01\x01\x01"))
        with pytest.raises(errors.ProtocolError) as caught:
            device.get_usb_config()
        assert caught.value.status_code is StatusCode.SDK_ERROR_UNEXPECTED_RESPONSE
        assert caught.value.operation == "get_usb_config"

    def test_short_usb_config_response(self, device, adapter):
        adapter.expect_command(GET_USB_CONFIG, reply(GET_USB_CONFIG, 0, b"\x01\x01"))
        with pytest.raises(errors.ProtocolError) as caught:
            device.get_usb_config()
        assert caught.value.status_code is StatusCode.SDK_ERROR_WRONG_RESPONSE

    def test_adapter_status_becomes_exception(self, device, adapter):
        adapter.expect_command(0x040D, reply(0x040D, StatusCode.FW_INVALID_PARAMETER.value))
        with pytest.raises(errors.FirmwareError) as caught:
            device.set_usb_config(9, 9, 9)
        assert caught.value.status_code is StatusCode.FW_INVALID_PARAMETER
        assert caught.value.operation == "set_usb_config"

    def test_voltage_getters(self, device, adapter):
        measurements = b"".join(v.to_bytes(2, "little") for v in (3300, 1200, 1800, 1, 2, 3))
        for _ in range(3):
            adapter.expect_command(ANALOG_MEASUREMENTS, reply(ANALOG_MEASUREMENTS, 0, measurements))
        assert device.i2c_get_bus_voltage() == 3300
        assert device.gpio_get_voltage() == 3300
        assert device.i3c_get_bus_voltage() == (1200, 1800)

    def test_short_voltage_response(self, device, adapter):
        adapter.expect_command(ANALOG_MEASUREMENTS, reply(ANALOG_MEASUREMENTS, 0, bytes(11)))
        with pytest.raises(errors.ProtocolError) as caught:
            device.uart_get_bus_voltage()
        assert caught.value.operation == "uart_get_bus_voltage"

    def test_i2c_read(self, device, adapter):
        adapter.expect_command(0x0905, reply(0x0905, 0, b"\x00\x00\x00" + b"\x11\x22\x33"))
        assert device.i2c_read(0, 0x50, b"\x00", 3, False) == b"\x11\x22\x33"

    def test_i2c_read_nack(self, device, adapter):
        adapter.expect_command(0x0905, reply(0x0905, StatusCode.FW_I2C_NACK_ADDRESS.value))
        with pytest.raises(errors.I2cError) as caught:
            device.i2c_read(0, 0x50, b"", 1, False)
        assert caught.value.operation == "i2c_read"
        assert str(caught.value) == "i2c_read failed: FW_I2C_NACK_ADDRESS (0x0203)"

    def test_i2c_scan(self, device, adapter):
        adapter.expect_command(0x0906, reply(0x0906, 0, bytes([0, 2, 1, 0x50, 0x51, 0x34, 0x02])))
        result = device.i2c_scan_bus(0, include_10bit=True)
        assert result.addresses_7bit == frozenset({0x50, 0x51})
        assert result.addresses_10bit == frozenset({0x234})
        assert adapter.requests()[0][4:] == b"\x00\x01"

    def test_i2c_scan_with_counts_beyond_data(self, device, adapter):
        adapter.expect_command(0x0906, reply(0x0906, 0, bytes([0, 2, 1, 0x50, 0x51, 0x34])))
        with pytest.raises(errors.ProtocolError) as caught:
            device.i2c_scan_bus(1)
        assert caught.value.operation == "i2c_scan_bus"

    def test_spi_transfer(self, device, adapter):
        adapter.expect_command(0x0D04, reply(0x0D04, 0, b"\x03\x00\x01\x02\x03"))
        assert device.spi_transfer(b"\x9f", 3) == b"\x01\x02\x03"
        assert adapter.requests()[0][4:] == b"\x01\x00\x03\x00\x9f"

    def test_gpio_digital_read(self, device, adapter):
        adapter.expect_command(0x1403, reply(0x1403, 0, b"\x01"))
        assert device.gpio_digital_read(rirevovozo.GpioPinNumber.PIN_2) == rirevovozo.GpioLogicLevel.HIGH

    def test_i3c_read(self, device, adapter):
        adapter.expect_command(0x1908, reply(0x1908, 0, b"\x00\x00\x02\x00\xca\xfe"))
        assert device.i3c_sdr_read(0x08, b"\x10", 2) == b"\xca\xfe"

    def test_i3c_device_table(self, device, adapter):
        entry = bytes([0x50, 0x08, 1, 2, 3, 4, 5, 6, 0x07, 0xC5, 0x00, 0x01, 0x40, 0x00, 8, 3])
        adapter.expect_command(0x1906, reply(0x1906, 0, b"\x01" + entry))
        (target,) = device.i3c_get_device_table()
        assert list(target) == [
            "static_address", "dynamic_address", "pid", "bcr", "dcr", "mwl", "mrl",
            "max_ibi_payload_length", "configuration",
        ]
        assert target == {
            "static_address": 0x50,
            "dynamic_address": 0x08,
            "pid": b"\x01\x02\x03\x04\x05\x06",
            "bcr": 0x07,
            "dcr": 0xC5,
            "mwl": 256,
            "mrl": 64,
            "max_ibi_payload_length": 8,
            "configuration": 3,
        }

    @pytest.mark.parametrize(
        "pid, sent_pid",
        [(b"\x01\x02\x03", b"\x01\x02\x03\x00\x00\x00"), (bytes(range(1, 9)), bytes(range(1, 7)))],
    )
    def test_i3c_init_bus_target_conversion(self, device, adapter, pid, sent_pid):
        adapter.expect_command(0x1904, reply(0x1904))
        target = {
            "static_address": 0x50, "dynamic_address": 0x08, "pid": pid, "bcr": 7, "dcr": 0xC5,
            "mwl": 0x0102, "mrl": 0x0304, "max_ibi_payload_length": 9, "configuration": 1, "extra": "ignored",
        }
        device.i3c_init_bus([target])
        sent = adapter.requests()[0]
        assert sent[4] == 1
        assert sent[5:] == b"\x50\x08" + sent_pid + b"\x07\xc5\x02\x01\x04\x03\x09\x01"

    def test_i3c_init_bus_without_targets(self, device, adapter):
        adapter.expect_command(0x1904, reply(0x1904))
        device.i3c_init_bus()
        assert adapter.requests()[0][4:] == b"\x00"

    @pytest.mark.parametrize("direction, expected", [(0, None), (1, 0x81)])
    def test_rstact_direct(self, device, adapter, direction, expected):
        adapter.expect_command(0x1909, reply(0x1909, 0, b"\x00\x00\x00\x01\x81"))
        assert device.i3c_ccc_rstact_direct(0x08, 0x81, direction) == expected

    @pytest.mark.parametrize(
        "ccc_data, expected",
        [(b"\x03\x01\x00\x20", (256, 0x20)), (b"\x02\x01\x00", (256, None))],
    )
    def test_getmrl(self, device, adapter, ccc_data, expected):
        adapter.expect_command(0x1909, reply(0x1909, 0, b"\x00\x00\x00" + ccc_data))
        assert device.i3c_ccc_getmrl(0x08) == expected

    def test_getpid(self, device, adapter):
        adapter.expect_command(0x1909, reply(0x1909, 0, b"\x00\x00\x00\x06" + bytes(range(6))))
        assert device.i3c_ccc_getpid(0x08) == bytes(range(6))

    def test_1024_byte_model(self, virtual_usb):
        device_id = virtual_usb.add_device(unique_path("trevet"), product_id=0x0002, product="Trevet")
        path = virtual_usb.path(device_id)
        scripted = virtual_usb.attach_adapter(device_id)
        try:
            facade = rirevovozo.DeviceFacade(timeout_ms=FACADE_TIMEOUT_MS)
            assert facade.connect(path)
            data = bytes(range(256)) * 3
            scripted.expect(header(1, 0x1005) + len(data).to_bytes(2, "little") + data, reply(0x1005), echo_id=True)
            facade.uart_send_message(data)
            facade.disconnect()
            assert scripted.unmet == 0 and scripted.unexpected == 0, scripted.describe()
        finally:
            scripted.detach()


class TestTimeouts:
    def test_no_answer_times_out(self, device, adapter):
        adapter.expect(header(1, 0x040D) + b"\x01\x01\x00")  # silent adapter
        with pytest.raises(errors.VelmoTimeoutError) as caught:
            device.set_usb_config(1, 1, 0)
        assert caught.value.operation == "set_usb_config"
        assert caught.value.status_code is StatusCode.SDK_ERROR_TIMEOUT

    def test_late_and_short_frames_are_discarded(self, device, adapter):
        adapter.expect(header(1, 0x040D) + b"\x01\x01\x00")
        with pytest.raises(errors.VelmoTimeoutError):
            device.set_usb_config(1, 1, 0)
        assert device.get_discarded_response_count() == 0

        adapter.push(frame(1, 0x040D))  # the answer to the call that gave up
        wait_until(lambda: device.get_discarded_response_count() == 1, "the late response to be discarded")
        adapter.push(b"\x05\x00\x0d\x04\x00")  # shorter than a header
        wait_until(lambda: device.get_discarded_response_count() == 2, "the short frame to be discarded")

        # The facade still works with the next id.
        adapter.expect(header(2, 0x040D) + b"\x01\x01\x00", reply(0x040D), echo_id=True)
        device.set_usb_config(1, 1, 0)
        assert device.get_discarded_response_count() == 2
