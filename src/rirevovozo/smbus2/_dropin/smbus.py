"""smbus (python-smbus) as ``python3 -m rirevovozo.smbus2 run`` gives it: the adapter's I2C buses."""

from rirevovozo.smbus2 import dropin_class

SMBus = dropin_class()
