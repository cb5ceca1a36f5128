"""Status errors: the status-to-class mapping and the error classes."""

import pickle
import subprocess
import sys

import pytest

from rirevovozo import errors
from rirevovozo._cpp import _rirevovozo_cpp as native

StatusCode = native.StatusCode

# (status, expected class name, whether the status is a StatusCode member)
MAPPING = [
    (0x6000, "ProtocolError", True),
    (0x2000, "VelmoTimeoutError", True),
    (0x4000, "DisconnectError", True),
    (0xC000, "CapabilityError", True),
    (0x8000, "ProtocolError", True),
    (0xA000, "ProtocolError", True),
    (0x0201, "I2cError", True),
    (0x0203, "I2cError", True),
    (0x0216, "I2cError", True),
    (0x02FF, "I2cError", False),
    (0x0300, "SpiError", False),
    (0x0316, "SpiError", True),
    (0x0401, "UartError", True),
    (0x04FF, "UartError", False),
    (0x0501, "GpioError", True),
    (0x0502, "GpioError", True),
    (0x0601, "I3cError", True),
    (0x061A, "I3cError", True),
    (0x06FF, "I3cError", False),
    (0x0101, "SystemFirmwareError", True),
    (0x0109, "SystemFirmwareError", True),
    (0x01FF, "SystemFirmwareError", False),
    (0x0001, "FirmwareError", True),
    (0x000D, "FirmwareError", True),
    (0x00FF, "FirmwareError", False),
    (0x0700, "FirmwareError", False),
    (0x2001, "FirmwareError", False),
    (0x6001, "FirmwareError", False),
    (0x8001, "FirmwareError", False),
    (0xBFFF, "FirmwareError", False),
    (0xC001, "FirmwareError", False),
    (0xE000, "FirmwareError", False),
    (0xFFFF, "FirmwareError", False),
]


class TestStatusMapping:
    @pytest.mark.parametrize("status, class_name, is_member", MAPPING)
    def test_class_and_status_code(self, status, class_name, is_member):
        with pytest.raises(errors.VelmoError) as caught:
            native._test_throw_status(status, "some_operation")
        assert type(caught.value) is getattr(errors, class_name)
        assert caught.value.operation == "some_operation"
        if is_member:
            assert caught.value.status_code is StatusCode(status)
        else:
            assert type(caught.value.status_code) is int
            assert caught.value.status_code == status

    def test_status_zero_returns_none(self):
        assert native._test_throw_status(0, "anything") is None
        assert native._test_throw_status(0, "") is None

    def test_timeout_for_connect(self):
        with pytest.raises(errors.VelmoTimeoutError) as caught:
            native._test_throw_status(0x2000, "connect")
        assert caught.value.status_code is StatusCode.SDK_ERROR_TIMEOUT
        assert caught.value.operation == "connect"

    def test_unknown_status_is_a_plain_int(self):
        with pytest.raises(errors.FirmwareError) as caught:
            native._test_throw_status(0x0700, "x")
        assert caught.value.status_code == 1792 and type(caught.value.status_code) is int

    def test_empty_operation_passes_no_operation(self):
        with pytest.raises(errors.SystemFirmwareError) as caught:
            native._test_throw_status(0x0101, "")
        assert caught.value.operation is None
        assert caught.value.status_code is StatusCode.FW_VOLTAGE_OUT_OF_RANGE

    @pytest.mark.parametrize("args", [(70000, "op"), (-1, "op"), (1, 5), ("1", "op"), (1.0, "op")])
    def test_bad_arguments_are_type_errors(self, args):
        with pytest.raises(TypeError):
            native._test_throw_status(*args)

    def test_native_message_is_not_passed_on(self):
        with pytest.raises(errors.I2cError) as caught:
            native._test_throw_status(0x0203, "i2c_read")
        assert "rirevovozo status error" not in str(caught.value)


class TestErrorClasses:
    ALL = [
        "ProtocolError",
        "VelmoTimeoutError",
        "DisconnectError",
        "CapabilityError",
        "I2cError",
        "SpiError",
        "UartError",
        "GpioError",
        "I3cError",
        "SystemFirmwareError",
        "FirmwareError",
    ]

    @pytest.mark.parametrize("name", ALL)
    def test_every_class_is_a_velmo_error(self, name):
        cls = getattr(errors, name)
        error = cls(status_code=StatusCode.FW_INVALID_PARAMETER, operation="op")
        assert isinstance(error, errors.VelmoError)
        assert isinstance(error, Exception)
        assert error.status_code is StatusCode.FW_INVALID_PARAMETER
        assert error.operation == "op"

    @pytest.mark.parametrize(
        "name, builtin",
        [("VelmoTimeoutError", TimeoutError), ("DisconnectError", ConnectionError)],
    )
    def test_builtin_bases(self, name, builtin):
        with pytest.raises(builtin):
            raise getattr(errors, name)(status_code=0x2000)

    @pytest.mark.parametrize("name", ["I2cError", "SpiError", "UartError", "GpioError", "I3cError", "SystemFirmwareError"])
    def test_adapter_errors_are_firmware_errors(self, name):
        assert issubclass(getattr(errors, name), errors.FirmwareError)

    @pytest.mark.parametrize(
        "status_code, operation, text",
        [
            (StatusCode.FW_I2C_NACK_ADDRESS, "i2c_read", "i2c_read failed: FW_I2C_NACK_ADDRESS (0x0203)"),
            (StatusCode.SDK_ERROR_TIMEOUT, None, "SDK_ERROR_TIMEOUT (0x2000)"),
            (0x0700, "reset_device", "reset_device failed: status 0x0700"),
            (0x0700, None, "status 0x0700"),
        ],
    )
    def test_message(self, status_code, operation, text):
        assert str(errors.FirmwareError(status_code=status_code, operation=operation)) == text

    def test_status_value(self):
        assert errors.I2cError(status_code=StatusCode.FW_I2C_NACK_BYTE).status_value == 0x0204
        assert errors.FirmwareError(status_code=0x0700).status_value == 0x0700

    def test_pickle_round_trip(self):
        error = errors.DisconnectError(status_code=0x4000, operation="i2c_write")
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is errors.DisconnectError
        assert (copy.status_code, copy.operation, str(copy)) == (0x4000, "i2c_write", str(error))

    def test_errors_module_imports_without_native_module(self):
        # A fresh interpreter that blocks the native module can still import
        # the error classes.
        code = (
            "import sys, importlib.abc\n"
            "class Block(importlib.abc.MetaPathFinder):\n"
            "    def find_spec(self, name, path, target=None):\n"
            "        if name.endswith('_rirevovozo_cpp'): raise ImportError('blocked')\n"
            "sys.meta_path.insert(0, Block())\n"
            "import importlib.util\n"
            f"spec = importlib.util.spec_from_file_location('errs', {errors.__file__!r})\n"
            "m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)\n"
            "print(m.I2cError(status_code=0x203, operation='x'))\n"
        )
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        assert result.stdout.strip() == "x failed: status 0x0203"
