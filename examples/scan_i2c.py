"""Connect to the first adapter found, print its identity and scan I2C bus A.

    python3 examples/scan_i2c.py
"""

import sys

import rirevovozo
from rirevovozo.errors import VelmoError


def main() -> int:
    device = rirevovozo.DeviceFacade(timeout_ms=1000)
    if not device.connect():
        print("no adapter found", file=sys.stderr)
        return 1
    try:
        info = device.get_device_info()
        print(f"{info.product_name} ({info.model.name}), serial {info.serial_number}, firmware {info.fw_version}")
        device.i2c_controller_init(rirevovozo.I2cBus.A.value, 400_000, rirevovozo.I2cPullUp.KOHM_4_7.value)
        found = device.i2c_scan_bus(rirevovozo.I2cBus.A.value)
        print("7-bit addresses:", " ".join(f"0x{a:02X}" for a in sorted(found.addresses_7bit)) or "none")
        return 0
    except VelmoError as error:
        print(error, file=sys.stderr)
        return 1
    finally:
        device.disconnect()


if __name__ == "__main__":
    sys.exit(main())
