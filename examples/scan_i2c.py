"""Open the first adapter found, print its identity and scan I2C bus A.

    python3 examples/scan_i2c.py
    python3 -m rirevovozo.virtual run -- python3 examples/scan_i2c.py   # no hardware
"""

from __future__ import annotations

import signal
import sys

import rirevovozo
from rirevovozo import I2cBus, I2cPullUp
from rirevovozo.errors import VelmoError


def main() -> int:
    try:
        dev = rirevovozo.open(timeout_ms=1000)
    except (ConnectionError, PermissionError) as error:  # none plugged in, or the udev rule is missing
        print(error, file=sys.stderr)
        return 1
    with dev:
        try:
            info = dev.get_device_info()
            print(f"{info.product_name} ({info.model.name}), serial {info.serial_number}, firmware {info.fw_version}")
            dev.i2c_controller_init(I2cBus.A, 400_000, I2cPullUp.KOHM_4_7)
            found = dev.i2c_scan_bus(I2cBus.A)
            print("7-bit addresses:", " ".join(f"0x{a:02X}" for a in sorted(found.addresses_7bit)) or "none")
        except VelmoError as error:
            print(error, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head
    sys.exit(main())
