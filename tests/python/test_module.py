"""The extension module itself: docstring, ABI probe and enumerations."""

import enum

import pytest

import rirevovozo
from rirevovozo._cpp import _rirevovozo_cpp as native


def test_module_docstring():
    assert native.__doc__ == "Native bindings for the pyvelmosdk Python SDK (nanobind/C++)."


def test_module_imports_under_its_package_name():
    assert native.__name__ == "rirevovozo._cpp._rirevovozo_cpp"
    assert native.DeviceFacade.__module__ == "rirevovozo._cpp._rirevovozo_cpp"


class TestAbiProbe:
    WIRE_SIZES = {
        "CommandResponseHeader": 6,
        "I2cTransferParameters": 3,
        "I2cScanBusParameters": 3,
        "SpiTransferResponseParameters": 2,
        "UsbConfigResponseParameters": 3,
        "GetAnalogMeasurementsParameters": 12,
        "I3cCccTransferParameters": 4,
        "I3cTransferResponseParameters": 4,
        "I3cTableHeaderParameters": 1,
        "I3cTargetMemoryParameters": 2,
        "I2cTargetInitResponseParameters": 5,
        "SpiTargetInitResponseParameters": 4,
        "I3cTargetInfo": 16,
        "UsbConfig": 12,
    }
    IN_MEMORY_TYPES = [
        "VelmoSDK",
        "VelmoAsyncSDK",
        "Notification",
        "DeviceInfo",
        "pointer",
        "std_string",
        "std_vector",
        "NotificationCallback",
        "BulkGroupSupport",
        "BulkCapabilities",
    ]

    @pytest.mark.parametrize("type_name, size", WIRE_SIZES.items())
    def test_wire_record_sizes(self, type_name, size):
        assert native._abi_probe["sizeof_" + type_name] == size

    def test_in_memory_sizes_are_present_and_positive(self):
        for type_name in self.IN_MEMORY_TYPES:
            assert native._abi_probe["sizeof_" + type_name] > 0, type_name

    def test_probe_has_only_documented_keys(self):
        expected = {"sizeof_" + name for name in [*self.WIRE_SIZES, *self.IN_MEMORY_TYPES]}
        expected |= {"offsetof_I3cTargetInfo", "offsetof_I2cTargetInitResponseParameters", "values"}
        assert set(native._abi_probe) == expected

    def test_target_info_field_positions(self):
        assert native._abi_probe["offsetof_I3cTargetInfo"] == {
            "staticAddress": 0,
            "dynamicAddress": 1,
            "pid": 2,
            "bcr": 8,
            "dcr": 9,
            "mwl": 10,
            "mrl": 12,
            "maxIbiPayloadLength": 14,
            "configuration": 15,
        }

    def test_i2c_target_init_response_positions(self):
        assert native._abi_probe["offsetof_I2cTargetInitResponseParameters"] == {"busId": 0, "memorySize": 1}

    def test_values_in_published_order(self):
        values = native._abi_probe["values"]
        expected = [
            ("NOTIF_I3C_HJ", 0),
            ("NOTIF_I3C_IBI", 1),
            ("NOTIF_GPIO", 2),
            ("NOTIF_UART", 3),
            ("NOTIF_I3C_CONNECTOR_EVENT", 4),
            ("NOTIF_UNKNOWN", 5),
            ("NOTIF_I3C_TARGET_BUS_EVENT", 8),
            ("NOTIFICATION_ID", 0),
            ("USB_WEBUSB_DISABLED", 0),
            ("USB_WEBUSB_ENABLED", 1),
            ("USB_WEBUSB_NO_CHANGE", 255),
            ("USB_CDC_DISABLED", 0),
            ("USB_CDC_ENABLED", 1),
            ("USB_CDC_NO_CHANGE", 255),
            ("USB_CDC_UART_PASSTHROUGH", 0),
            ("USB_CDC_TERMINAL", 1),
            ("USB_CDC_ORVEN_COMPAT", 2),
            ("USB_CDC_RS485", 3),
            ("USB_CDC_CANFD", 4),
            ("I2C_BUS_A", 0),
            ("I2C_BUS_B", 1),
            ("GPIO_1", 0),
            ("GPIO_2", 1),
            ("GPIO_3", 2),
            ("GPIO_4", 3),
            ("GPIO_5", 4),
            ("GPIO_6", 5),
            ("GPIO_LOW", 0),
            ("GPIO_HIGH", 1),
            ("GPIO_DIGITAL_INPUT", 0),
            ("GPIO_DIGITAL_OUTPUT", 1),
            ("GPIO_TRIGGER_RISING_EDGE", 1),
            ("GPIO_TRIGGER_FALLING_EDGE", 2),
            ("GPIO_TRIGGER_BOTH_EDGES", 3),
            ("I3C_TARGET_MEMORY_SIZE", 1024),
            ("MAX_I2C_TRANSFER_LENGTH", 1024),
            ("I2C_BULK_MAX_PAYLOAD", 32768),
            ("SPI_BULK_MAX_PAYLOAD", 32768),
            ("I3C_BULK_MAX_PAYLOAD", 32767),
        ]
        assert list(values.items())[:-1] == expected
        assert list(values)[-1] == "BULK_COMMAND_BIT"

    def test_bulk_command_bits(self):
        assert native._abi_probe["values"]["BULK_COMMAND_BIT"] == {
            "CMD_I2C_CONTROLLER_WRITE_BULK": 0x80,
            "CMD_I2C_CONTROLLER_READ_BULK": 0x100,
            "CMD_SPI_CONTROLLER_WRITE_BULK": 0x80,
            "CMD_SPI_CONTROLLER_READ_BULK": 0x100,
        }

    def test_package_constants_mirror_probe_values(self):
        assert rirevovozo.CONSTANTS["I3C_BULK_MAX_PAYLOAD"] == 32767


# Python name -> (kind, {member: value}) for every enumeration.
ENUMS = {
    "DeviceModel": (enum.Enum, {"UNKNOWN": 0, "HALBERD": 1, "TREVET": 2}),
    "I2cBus": (enum.Enum, {"A": 0, "B": 1}),
    "I2cPullUp": (
        enum.Enum,
        {
            "OHM_150": 0, "OHM_220": 1, "OHM_330": 2, "OHM_470": 3, "OHM_680": 4, "KOHM_1_0": 5,
            "KOHM_1_5": 6, "KOHM_2_2": 7, "KOHM_3_3": 8, "KOHM_4_0": 9, "KOHM_4_7": 10,
            "KOHM_10_0": 11, "DISABLE": 12,
        },
    ),
    "I2cTargetModel": (enum.Enum, {"MEMORY": 0, "EEPROM": 1, "REGISTER_MAP": 2}),
    "I2cTargetAddressMode": (enum.Enum, {"BIT_7": 0, "BIT_10": 1}),
    "I2cTargetMemoryLayout": (enum.Enum, {"BIT_8": 0, "BIT_16": 1}),
    "I2cTargetEepromBusyBehavior": (enum.Enum, {"NACK": 0, "CLOCK_STRETCH": 1}),
    "I2cTargetEraseScope": (enum.Enum, {"PAGE": 0, "CHIP": 1}),
    "I2cTargetRegisterAccess": (enum.Enum, {"RW": 0, "RO": 1, "WO": 2, "RC": 3, "W1C": 4, "RESERVED": 5}),
    "UartBaudRate": (
        enum.Enum,
        {
            "BAUD_600": 0, "BAUD_1200": 1, "BAUD_2400": 2, "BAUD_4800": 3, "BAUD_9600": 4,
            "BAUD_14400": 5, "BAUD_19200": 6, "BAUD_38400": 7, "BAUD_56000": 8, "BAUD_57600": 9,
            "BAUD_115200": 10,
        },
    ),
    "UartParity": (enum.Enum, {"NONE": 0, "EVEN": 1, "ODD": 2}),
    "UartDataSize": (enum.Enum, {"BITS_7": 0, "BITS_8": 1}),
    "UartStopBit": (enum.Enum, {"ONE": 0, "TWO": 1}),
    "UartHwHandshake": (enum.Enum, {"DISABLED": 0, "ENABLED": 1}),
    "SpiBitOrder": (enum.Enum, {"MSB": 0, "LSB": 1}),
    "SpiMode": (enum.Enum, {"MODE_0": 0, "MODE_1": 1, "MODE_2": 2, "MODE_3": 3}),
    "SpiDataWidth": (enum.Enum, {"BITS_8": 0, "BITS_16": 1}),
    "SpiChipSelect": (enum.Enum, {"CS_0": 0, "CS_1": 1, "CS_2": 2, "CS_3": 3}),
    "SpiChipSelectPolarity": (enum.Enum, {"ACTIVE_LOW": 0, "ACTIVE_HIGH": 1}),
    "SpiTargetModel": (enum.Enum, {"MEMORY": 0, "FLASH": 1, "REGISTER_MAP": 2}),
    "SpiTargetEngine": (enum.Enum, {"DMA": 0, "ISR": 1}),
    "GpioPinNumber": (
        enum.IntEnum,
        {"PIN_1": 0, "PIN_2": 1, "PIN_3": 2, "PIN_4": 3, "PIN_5": 4, "PIN_6": 5},
    ),
    "GpioFunctionality": (enum.IntEnum, {"DIGITAL_INPUT": 0, "DIGITAL_OUTPUT": 1}),
    "GpioLogicLevel": (enum.IntEnum, {"LOW": 0, "HIGH": 1}),
    "GpioTriggerType": (enum.IntFlag, {"RISING_EDGE": 1, "FALLING_EDGE": 2, "BOTH_EDGES": 3}),
    "I3cPushPullRate": (
        enum.Enum,
        {
            name: value
            for value, name in enumerate(
                [
                    "PUSH_PULL_2_5_MHZ_DC_10", "PUSH_PULL_2_5_MHZ_DC_15", "PUSH_PULL_2_5_MHZ_DC_20",
                    "PUSH_PULL_2_5_MHZ_DC_25", "PUSH_PULL_3_125_MHZ_DC_12_5", "PUSH_PULL_3_125_MHZ_DC_18_75",
                    "PUSH_PULL_3_125_MHZ_DC_25", "PUSH_PULL_3_125_MHZ_DC_31_25", "PUSH_PULL_5_MHZ_DC_20",
                    "PUSH_PULL_5_MHZ_DC_30", "PUSH_PULL_5_MHZ_DC_40", "PUSH_PULL_5_MHZ_DC_50",
                    "PUSH_PULL_6_25_MHZ_DC_25", "PUSH_PULL_6_25_MHZ_DC_37_5", "PUSH_PULL_6_25_MHZ_DC_50",
                    "PUSH_PULL_7_5_MHZ_DC_30", "PUSH_PULL_7_5_MHZ_DC_45", "PUSH_PULL_10_MHZ_DC_40",
                    "PUSH_PULL_12_5_MHZ_DC_50", "PUSH_PULL_1_MHZ_DC_40", "PUSH_PULL_400_KHZ_DC_46",
                    "PUSH_PULL_100_KHZ_DC_34",
                ]
            )
        },
    ),
    "I3cOpenDrainRate": (
        enum.Enum,
        {
            "OPEN_DRAIN_100_KHZ": 0, "OPEN_DRAIN_400_KHZ": 1, "OPEN_DRAIN_1_MHZ": 2,
            "OPEN_DRAIN_2_MHZ": 3, "OPEN_DRAIN_4_17_MHZ": 4,
        },
    ),
    "I2cOpenDrainRate": (
        enum.Enum,
        {"STANDARD_MODE": 0, "FAST_MODE": 1, "FAST_MODE_PLUS": 2, "HIGH_SPEED_MODE": 3, "ULTRA_FAST_MODE": 4},
    ),
    "I3cDriveStrength": (enum.Enum, {"STANDARD": 0, "FAST": 1}),
    "I3cTransferFlags": (enum.IntFlag, {"NONE": 0, "NONSTOP": 1, "SKIP_EXIT_PATTERN": 1, "START_WITH_7E": 2}),
    "I3cTransferDirection": (enum.Enum, {"WRITE": 0, "READ": 1}),
    "I3cTargetResetDefByte": (
        enum.Enum,
        {
            "NO_RESET": 0, "RESET_I3C_PERIPHERAL": 1, "RESET_WHOLE_TARGET": 2, "RESET_DEBUG_NETWORK": 3,
            "VIRTUAL_TARGET_DETECT": 4, "RETURN_TIME_RESET_PERIPHERAL": 129,
            "RETURN_TIME_RESET_WHOLE_TARGET": 130, "RETURN_TIME_DEBUG_NETWORK_RESET": 131,
            "RETURN_VIRTUAL_TARGET_INDICATION": 132,
        },
    ),
    "I3cEvent": (enum.IntFlag, {"IBI": 1, "CR": 2, "HJ": 8}),
    "I3cTargetMemoryLayout": (
        enum.Enum,
        {"MEMORY_1_BYTE_X_1024_REGS": 0, "MEMORY_2_BYTES_X_512_REGS": 1, "MEMORY_4_BYTES_X_256_REGS": 2},
    ),
    "I3cTargetDcr": (enum.IntEnum, {"SECONDARY_CONTROLLER": 196, "MEMORY": 197, "MICROCONTROLLER": 198}),
    "I3cTargetBusEventKind": (
        enum.IntEnum,
        {"WRITE_TRANSFER": 0, "READ_TRANSFER": 1, "CCC_TRANSFER": 2, "DYN_ADDR_CHANGE": 3},
    ),
    "I3cConnectorPort": (enum.IntEnum, {"LV": 0, "HV": 1}),
    "I3cConnectorEvent": (enum.IntEnum, {"PLUGGED": 0, "UNPLUGGED": 1}),
    "I3cConnectorType": (
        enum.IntEnum,
        {"UNIDENTIFIED": 0, "HARNESS": 1, "QWIIC_ADAPTER": 2, "SENSEPEEK": 3, "NONE": 4, "ERROR": 5},
    ),
}


class TestEnumerations:
    @pytest.mark.parametrize("name", ENUMS)
    def test_kind_and_members(self, name):
        kind, members = ENUMS[name]
        cls = getattr(native, name)
        assert issubclass(cls, kind)
        # IntEnum and IntFlag also derive from Enum; a plain one must not be an int.
        assert issubclass(cls, int) == (kind is not enum.Enum)
        for member, value in members.items():
            assert getattr(cls, member).value == value, member
        assert set(cls.__members__) == set(members)

    def test_registration_order_keeps_table_order(self):
        names = [name for name in vars(native) if name in ENUMS]
        assert names == list(ENUMS)

    def test_skip_exit_pattern_is_an_alias_of_nonstop(self):
        flags = native.I3cTransferFlags
        assert flags.SKIP_EXIT_PATTERN is flags.NONSTOP
        assert flags["SKIP_EXIT_PATTERN"] is flags.NONSTOP
        assert flags(1) is flags.NONSTOP
        # An alias is not a member of its own when iterating.
        assert "SKIP_EXIT_PATTERN" not in [member.name for member in flags]

    def test_flag_combinations(self):
        flags = native.I3cTransferFlags
        assert flags.NONSTOP | flags.START_WITH_7E == 3
        trigger = native.GpioTriggerType
        assert trigger.RISING_EDGE | trigger.FALLING_EDGE == trigger.BOTH_EDGES

    def test_plain_members_do_not_equal_ints(self):
        assert native.I2cPullUp.KOHM_4_7 != 10
        assert native.I2cPullUp.KOHM_4_7.value == 10
        assert native.GpioLogicLevel.HIGH == 1

    def test_python_names_replace_native_names(self):
        for exposed in ("I3cOpenDrainRate", "I2cOpenDrainRate", "I3cEvent"):
            assert hasattr(native, exposed)
        for native_only in ("I3cOpenDrainTransferRate", "I2cTransferRate", "I3CEvent"):
            assert not hasattr(native, native_only)

    def test_status_code_is_a_plain_enum_registered_last(self):
        status = native.StatusCode
        assert issubclass(status, enum.Enum) and not issubclass(status, int)
        assert status.SUCCESS.value == 0
        assert status.FW_I2C_NACK_ADDRESS.value == 0x0203
        assert status.FW_I3C_TRANSFER_INCOMPLETE_READ.value == 0x061A
        assert status.SDK_ERROR_BULK_UNAVAILABLE.value == 0xC000
        enum_names = [name for name in vars(native) if name in ENUMS or name == "StatusCode"]
        assert enum_names[-1] == "StatusCode"

    def test_package_reexports_every_enumeration(self):
        for name in [*ENUMS, "StatusCode"]:
            assert getattr(rirevovozo, name) is getattr(native, name)
