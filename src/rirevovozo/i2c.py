"""I2C messages for :meth:`rirevovozo.Device.transfer`::

    from rirevovozo import i2c
    data, = dev.transfer(0, [i2c.write(0x50, b"\\x00\\x10"), i2c.read(0x50, 8)])
"""

from .device import I2cMessage, read, write

__all__ = ["I2cMessage", "read", "write"]
