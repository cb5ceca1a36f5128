"""Exceptions raised for failed adapter operations.

Every failed call of a device class raises one of the classes below. All of
them derive from :class:`VelmoError`, which carries the status reported by the
adapter or by the host side (``status_code``) and the name of the Python
method that failed (``operation``)::

    try:
        dev.i2c_read(0, 0x50, b"\\x00", 4, False)
    except I2cError as err:
        print(err.operation, err.status_code)   # i2c_read StatusCode.FW_I2C_NACK_ADDRESS

The native module chooses the class from the status value; this module does
not import the native module, so it can be imported (and its classes used in
``except`` clauses) on its own.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Optional

__all__ = [
    "VelmoError",
    "ProtocolError",
    "VelmoTimeoutError",
    "DisconnectError",
    "CapabilityError",
    "FirmwareError",
    "SystemFirmwareError",
    "I2cError",
    "SpiError",
    "UartError",
    "GpioError",
    "I3cError",
]


def _status_value(status_code: Any) -> Optional[int]:
    """The numeric status of a ``StatusCode`` member or a plain int."""
    value = getattr(status_code, "value", status_code)
    try:
        return int(value)
    except (TypeError, ValueError):
        return None


def _describe_status(status_code: Any) -> str:
    """``FW_I2C_NACK_ADDRESS (0x0203)`` for a member, ``status 0x0700`` for an int."""
    value = _status_value(status_code)
    name = getattr(status_code, "name", None)
    if value is None:
        return f"status {status_code!r}"
    if isinstance(name, str) and name:
        return f"{name} (0x{value:04X})"
    return f"status 0x{value:04X}"


class VelmoError(Exception):
    """Base class of every error reported for an adapter operation.

    Attributes:
        status_code: the ``StatusCode`` member for the reported status, or the
            plain int when the value is not a known status code.
        operation: the name of the failed method (for example ``"i2c_read"``),
            or ``None`` when no operation name was given.
    """

    def __init__(self, status_code: Any, operation: Optional[str] = None) -> None:
        self.status_code = status_code
        self.operation = operation
        status_text = _describe_status(status_code)
        message = f"{operation} failed: {status_text}" if operation else status_text
        super().__init__(message)

    @property
    def status_value(self) -> Optional[int]:
        """The status as a plain int (``0x0203`` for ``FW_I2C_NACK_ADDRESS``)."""
        return _status_value(self.status_code)

    def __reduce__(self) -> tuple[type[VelmoError], tuple[Any, Optional[str]]]:
        # The default pickling replays ``self.args`` (the message) into
        # ``__init__``; rebuild from the status and operation instead so the
        # error survives multiprocessing and similar round trips.
        return (type(self), (self.status_code, self.operation))


class ProtocolError(VelmoError):
    """The host and adapter disagreed: a rejected request, or a response that
    was unexpected or malformed."""


class VelmoTimeoutError(VelmoError, TimeoutError):
    """The adapter did not answer within the device's timeout."""


class DisconnectError(VelmoError, ConnectionError):
    """No adapter is connected, or the request could not be sent to it."""


class CapabilityError(VelmoError):
    """The adapter or its connection lacks the bulk transport the call needs."""


class FirmwareError(VelmoError):
    """The adapter reported an error (general firmware codes and any status
    without a more specific class)."""


class SystemFirmwareError(FirmwareError):
    """Voltage, power or settings error reported by the adapter."""


class I2cError(FirmwareError):
    """I2C controller or I2C target error reported by the adapter."""


class SpiError(FirmwareError):
    """SPI error reported by the adapter."""


class UartError(FirmwareError):
    """UART error reported by the adapter."""


class GpioError(FirmwareError):
    """GPIO error reported by the adapter."""


class I3cError(FirmwareError):
    """I3C controller, target table, IBI or hot-join error reported by the adapter."""
