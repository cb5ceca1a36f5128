"""smbus2 as ``python3 -m rirevovozo.smbus2 run`` gives it: the adapter's I2C buses."""

from rirevovozo.smbus2 import I2C_M_RD, I2C_SMBUS_BLOCK_MAX, I2cFunc, dropin_class, i2c_msg

__all__ = ["I2C_M_RD", "I2C_SMBUS_BLOCK_MAX", "I2cFunc", "SMBus", "i2c_msg"]

SMBus = dropin_class()
