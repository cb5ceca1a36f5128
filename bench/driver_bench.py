"""The cost of the driver-facing layers per call, beside the raw call.

Times a 2-byte register read of the default scene's sensor (bus A, 0x48)
four ways, on the virtual adapter (which answers at once, so the figures are
the host's own cost):

* ``DeviceFacade.i2c_read`` (the raw class; the reference),
* ``Device.i2c_read`` (the wrapper ``rirevovozo.open()`` returns),
* ``busio.I2C.writeto_then_readfrom``,
* ``smbus2.SMBus.read_i2c_block_data``,

and prints microseconds per call, the extra cost over the raw call, and the
ratio to it. Values are medians of several batches. Run it on the virtual
adapter (scripts/bench.sh does)::

    python3 -m rirevovozo.virtual run -- python3 bench/driver_bench.py

It only reports figures; it sets no thresholds.
"""

from __future__ import annotations

import argparse
import statistics
import time
from typing import Callable

import rirevovozo
from rirevovozo import busio, smbus2

SENSOR = 0x48


def per_call_us(call: Callable[[], object], calls: int, batches: int) -> float:
    for _ in range(min(calls, 200)):  # warm-up
        call()
    results = []
    for _ in range(batches):
        start = time.perf_counter()
        for _ in range(calls):
            call()
        results.append((time.perf_counter() - start) / calls * 1e6)
    return statistics.median(results)


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000, help="calls per batch")
    parser.add_argument("--batches", type=int, default=7)
    args = parser.parse_args()

    with rirevovozo.open(virtual=True) as dev:
        i2c = busio.I2C(dev, 0)
        bus = smbus2.SMBus(0, device=dev)
        raw = dev.raw
        register = b"\x00"
        buffer = bytearray(2)
        figures = [
            ("DeviceFacade.i2c_read (raw)", lambda: raw.i2c_read(0, SENSOR, register, 2, False)),
            ("Device.i2c_read", lambda: dev.i2c_read(0, SENSOR, register, 2)),
            ("busio.I2C.writeto_then_readfrom", lambda: i2c.writeto_then_readfrom(SENSOR, register, buffer)),
            ("smbus2.SMBus.read_i2c_block_data", lambda: bus.read_i2c_block_data(SENSOR, 0x00, 2)),
        ]
        # Interleaved rounds, so that a change of the machine's load meets every figure alike.
        times: dict[str, list[float]] = {name: [] for name, _ in figures}
        for _ in range(3):
            for name, call in figures:
                times[name].append(per_call_us(call, args.calls, args.batches))
        bus.close()
        i2c.deinit()

    reference = statistics.median(times[figures[0][0]])
    print("| 2-byte register read | per call | extra over raw | ratio to raw |")
    print("|---|---|---|---|")
    for name, _ in figures:
        value = statistics.median(times[name])
        print(f"| {name} | {value:.2f} us | {value - reference:+.2f} us | {value / reference:.2f} |")


if __name__ == "__main__":
    main()
