"""Drive a USB multi-protocol host adapter (I2C, I3C, SPI, UART, GPIO) from Python.

Typical use::

    import rirevovozo

    with rirevovozo.open() as dev:      # $RIREVOVOZO_DEVICE, else the first adapter
        dev.i2c_controller_init(rirevovozo.I2cBus.A, 400_000, rirevovozo.I2cPullUp.KOHM_4_7)
        print(dev.read_register(rirevovozo.I2cBus.A, 0x48, 0x00, 2))

``rirevovozo.open()`` raises ``NoAdapterError`` when no adapter is plugged
in (its message says what to do), ``PermissionError`` when one is there but
may not be opened. The wrapper forwards every method of the raw class
underneath, ``DeviceFacade`` (its ``raw`` attribute), which takes plain
integers for enumeration values.

Failed calls raise the exceptions of :mod:`rirevovozo.errors`; unsolicited
adapter messages are delivered to the callback given to
``DeviceFacade.on_notification`` as instances of the ``*Notification`` classes.

``AsyncDeviceFacade`` sends without waiting: each command takes a transaction
id and returns the sending status; answers arrive, raw, at the callback given
to ``on_async_response`` and are matched by the id in their first two bytes
(``decode_i2c_scan`` and ``decode_spi_transfer`` turn payloads into values).
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from . import errors, i2c
    from ._cpp._rirevovozo_cpp import (
        AsyncDeviceFacade,
        DeviceFacade,
        DeviceInfo,
        DeviceModel,
        GpioFunctionality,
        GpioInterruptNotification,
        GpioLogicLevel,
        GpioPinNumber,
        GpioTriggerType,
        HidDeviceInfo,
        I2cBus,
        I2cOpenDrainRate,
        I2cPullUp,
        I2cScanResult,
        I2cTargetAddressMode,
        I2cTargetBusEventNotification,
        I2cTargetEepromBusyBehavior,
        I2cTargetEraseScope,
        I2cTargetMemoryLayout,
        I2cTargetModel,
        I2cTargetRegisterAccess,
        I3cConnectorEvent,
        I3cConnectorEventNotification,
        I3cConnectorPort,
        I3cConnectorType,
        I3cDriveStrength,
        I3cEvent,
        I3cHotJoinNotification,
        I3cIbiNotification,
        I3cOpenDrainRate,
        I3cPushPullRate,
        I3cTargetBusEventKind,
        I3cTargetBusEventNotification,
        I3cTargetDcr,
        I3cTargetMemoryLayout,
        I3cTargetResetDefByte,
        I3cTransferDirection,
        I3cTransferFlags,
        Notification,
        SpiBitOrder,
        SpiChipSelect,
        SpiChipSelectPolarity,
        SpiDataWidth,
        SpiMode,
        SpiTargetBusEventNotification,
        SpiTargetEngine,
        SpiTargetModel,
        StatusCode,
        UartBaudRate,
        UartDataSize,
        UartHwHandshake,
        UartParity,
        UartRxNotification,
        UartStopBit,
        UnknownNotification,
        decode_i2c_scan,
        decode_spi_transfer,
        enumerate_devices,
        make_device_info,
    )
    from .device import AdapterNotFoundError, Device, I2cMessage, NoAdapterError, list_adapters
    from .device import open as open  # noqa: A004 - explicit re-export, kept out of __all__
    from .errors import (
        CapabilityError,
        DisconnectError,
        FirmwareError,
        GpioError,
        I2cError,
        I3cError,
        ProtocolError,
        SpiError,
        SystemFirmwareError,
        UartError,
        VelmoError,
        VelmoTimeoutError,
    )

    #: The package version (pyproject.toml's, built into the native layer).
    __version__: str
    #: Named protocol constants (notification kinds, USB modes, limits, ...).
    CONSTANTS: dict[str, int]

# Where the public names come from. They are loaded on first use, so that
# importing the package (as the command-line tool does first) costs little
# until the adapter is needed, and the native module is loaded only then.
_NATIVE_NAMES = frozenset({
    "AsyncDeviceFacade",
    "DeviceFacade",
    "DeviceInfo",
    "DeviceModel",
    "GpioFunctionality",
    "GpioInterruptNotification",
    "GpioLogicLevel",
    "GpioPinNumber",
    "GpioTriggerType",
    "HidDeviceInfo",
    "I2cBus",
    "I2cOpenDrainRate",
    "I2cPullUp",
    "I2cScanResult",
    "I2cTargetAddressMode",
    "I2cTargetBusEventNotification",
    "I2cTargetEepromBusyBehavior",
    "I2cTargetEraseScope",
    "I2cTargetMemoryLayout",
    "I2cTargetModel",
    "I2cTargetRegisterAccess",
    "I3cConnectorEvent",
    "I3cConnectorEventNotification",
    "I3cConnectorPort",
    "I3cConnectorType",
    "I3cDriveStrength",
    "I3cEvent",
    "I3cHotJoinNotification",
    "I3cIbiNotification",
    "I3cOpenDrainRate",
    "I3cPushPullRate",
    "I3cTargetBusEventKind",
    "I3cTargetBusEventNotification",
    "I3cTargetDcr",
    "I3cTargetMemoryLayout",
    "I3cTargetResetDefByte",
    "I3cTransferDirection",
    "I3cTransferFlags",
    "Notification",
    "SpiBitOrder",
    "SpiChipSelect",
    "SpiChipSelectPolarity",
    "SpiDataWidth",
    "SpiMode",
    "SpiTargetBusEventNotification",
    "SpiTargetEngine",
    "SpiTargetModel",
    "StatusCode",
    "UartBaudRate",
    "UartDataSize",
    "UartHwHandshake",
    "UartParity",
    "UartRxNotification",
    "UartStopBit",
    "UnknownNotification",
    "decode_i2c_scan",
    "decode_spi_transfer",
    "enumerate_devices",
    "make_device_info",
})
_DEVICE_NAMES = frozenset({"AdapterNotFoundError", "Device", "I2cMessage", "NoAdapterError", "list_adapters", "open"})
_ERROR_NAMES = frozenset({
    "CapabilityError",
    "DisconnectError",
    "FirmwareError",
    "GpioError",
    "I2cError",
    "I3cError",
    "ProtocolError",
    "SpiError",
    "SystemFirmwareError",
    "UartError",
    "VelmoError",
    "VelmoTimeoutError",
})
_SUBMODULES = frozenset({"errors", "i2c"})

if not TYPE_CHECKING:  # static checkers see the imports above instead

    def __getattr__(name: str) -> object:
        import importlib

        if name in _NATIVE_NAMES:
            value = getattr(importlib.import_module("._cpp._rirevovozo_cpp", __name__), name)
        elif name in _DEVICE_NAMES:
            value = getattr(importlib.import_module(".device", __name__), name)
        elif name in _ERROR_NAMES:
            value = getattr(importlib.import_module(".errors", __name__), name)
        elif name in _SUBMODULES:
            value = importlib.import_module(f".{name}", __name__)
        elif name == "__version__":
            value = importlib.import_module("._cpp._rirevovozo_cpp", __name__).__version__
        elif name == "CONSTANTS":
            value = dict(importlib.import_module("._cpp._rirevovozo_cpp", __name__)._abi_probe["values"])
        else:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        globals()[name] = value  # looked up once
        return value

    def __dir__() -> list[str]:
        return sorted(set(globals()) | set(__all__) | {"open"})


__all__ = [
    "__version__",
    "CONSTANTS",
    "errors",
    # the friendly face (``open`` itself is left out so that star imports keep the builtin)
    "Device",
    "I2cMessage",
    "AdapterNotFoundError",
    "NoAdapterError",
    "i2c",
    "list_adapters",
    # device access
    "DeviceFacade",
    "AsyncDeviceFacade",
    "DeviceInfo",
    "HidDeviceInfo",
    "I2cScanResult",
    "enumerate_devices",
    "make_device_info",
    "decode_i2c_scan",
    "decode_spi_transfer",
    # notifications
    "Notification",
    "I3cHotJoinNotification",
    "I3cIbiNotification",
    "I3cTargetBusEventNotification",
    "I2cTargetBusEventNotification",
    "SpiTargetBusEventNotification",
    "I3cConnectorEventNotification",
    "UartRxNotification",
    "GpioInterruptNotification",
    "UnknownNotification",
    # enumerations
    "StatusCode",
    "DeviceModel",
    "I2cBus",
    "I2cPullUp",
    "I2cTargetModel",
    "I2cTargetAddressMode",
    "I2cTargetMemoryLayout",
    "I2cTargetEepromBusyBehavior",
    "I2cTargetEraseScope",
    "I2cTargetRegisterAccess",
    "UartBaudRate",
    "UartParity",
    "UartDataSize",
    "UartStopBit",
    "UartHwHandshake",
    "SpiBitOrder",
    "SpiMode",
    "SpiDataWidth",
    "SpiChipSelect",
    "SpiChipSelectPolarity",
    "SpiTargetModel",
    "SpiTargetEngine",
    "GpioPinNumber",
    "GpioFunctionality",
    "GpioLogicLevel",
    "GpioTriggerType",
    "I3cPushPullRate",
    "I3cOpenDrainRate",
    "I2cOpenDrainRate",
    "I3cDriveStrength",
    "I3cTransferFlags",
    "I3cTransferDirection",
    "I3cTargetResetDefByte",
    "I3cEvent",
    "I3cTargetMemoryLayout",
    "I3cTargetDcr",
    "I3cTargetBusEventKind",
    "I3cConnectorPort",
    "I3cConnectorEvent",
    "I3cConnectorType",
    # errors
    *sorted(_ERROR_NAMES),
]
