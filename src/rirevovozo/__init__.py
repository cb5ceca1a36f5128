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

from . import errors
from ._cpp import _rirevovozo_cpp as _native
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

from . import i2c
from .device import AdapterNotFoundError, Device, I2cMessage, NoAdapterError, list_adapters
from .device import open as open  # noqa: A004 - explicit re-export, kept out of __all__

#: The package version (pyproject.toml's, built into the native layer).
__version__ = _native.__version__

#: Named protocol constants (notification kinds, USB modes, limits, ...).
CONSTANTS = dict(_native._abi_probe["values"])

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
    *errors.__all__,
]
