"""The quick start: open the adapter, scan bus A, read a sensor and an EEPROM.

    python3 examples/quickstart.py                                   # a real adapter
    python3 -m rirevovozo.virtual run -- python3 examples/quickstart.py   # no hardware
"""

from __future__ import annotations

import signal
import sys

import rirevovozo
from rirevovozo import I2cBus, I2cPullUp, i2c
from rirevovozo.errors import VelmoError

SENSOR, EEPROM = 0x48, 0x50


def celsius(raw: bytes) -> float:
    """An LM75 temperature register: 9 significant bits, 0.5 degree steps."""
    return (int.from_bytes(raw[:2], "big", signed=True) >> 7) / 2


def main() -> int:
    try:
        dev = rirevovozo.open(timeout_ms=1000)
    except PermissionError as error:  # present, but the udev rule is missing
        print(error, file=sys.stderr)
        return 1
    except ConnectionError as error:
        print(f"no adapter: {error}", file=sys.stderr)
        return 1
    with dev:
        try:
            info = dev.get_device_info()
            print(f"{info.product_name}, serial {info.serial_number}, firmware {info.fw_version}")
            dev.i2c_controller_init(I2cBus.A, 400_000, I2cPullUp.KOHM_4_7)
            found = sorted(dev.i2c_scan_bus(I2cBus.A).addresses_7bit)
            print("bus A:", " ".join(f"0x{a:02X}" for a in found) or "nothing")
            if SENSOR in found:
                print(f"temperature: {celsius(dev.read_register(I2cBus.A, SENSOR, 0x00, 2)):.1f} °C")
            if EEPROM in found:
                # A 16-bit memory address, then a read after a repeated START.
                first: bytes
                (first,) = dev.transfer(I2cBus.A, [i2c.write(EEPROM, b"\x00\x00"), i2c.read(EEPROM, 8)])
                print("EEPROM:", first.hex(" "))
        except VelmoError as error:
            print(f"{error.operation} failed: {error.status_code}", file=sys.stderr)
            return 2
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head
    sys.exit(main())
