"""Round trip of one blocking, status-only call from Python.

Measures ``DeviceFacade.set_usb_config`` answered by the scripted virtual
adapter: argument conversion, GIL release, framing, the virtual HID pipe, the
reader thread, the rendezvous and the status check, all in one number.

Run against the installed package with the virtual USB layer preloaded:

    LD_PRELOAD=<build>/sim/usb/libvirtual_usb.so python bench/python_roundtrip.py [--calls N]

Prints calls per second and microseconds per call; it sets no thresholds.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import rirevovozo  # noqa: E402
import vusb  # noqa: E402

SET_USB_CONFIG = 0x040D


def run_batch(facade: rirevovozo.DeviceFacade, adapter: vusb.ScriptedAdapter, calls: int) -> float:
    """Seconds for `calls` round trips (expectations are queued beforehand)."""
    answer = vusb.reply(SET_USB_CONFIG)
    for _ in range(calls):
        adapter.expect_command(SET_USB_CONFIG, answer)
    start = time.perf_counter()
    for _ in range(calls):
        facade.set_usb_config(1, 1, 0)
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000, help="calls per batch (default 2000)")
    parser.add_argument("--batches", type=int, default=5, help="measured batches (default 5)")
    parser.add_argument("--report-size", type=int, choices=(64, 1024), default=64, help="HID report size of the model")
    args = parser.parse_args()

    lib = vusb.load()
    if lib is None:
        print(vusb.PRELOAD_HINT, file=sys.stderr)
        return 2

    bus = vusb.VirtualUsb(lib)
    bus.reset()
    product_id = vusb.PRODUCT_ID_1024 if args.report_size == 1024 else vusb.PRODUCT_ID_64
    device = bus.add_device("/dev/bench-adapter", product_id=product_id)
    adapter = bus.attach_adapter(device)
    facade = rirevovozo.DeviceFacade(timeout_ms=2000)
    try:
        if not facade.connect("/dev/bench-adapter"):
            print("could not connect to the virtual adapter", file=sys.stderr)
            return 1
        run_batch(facade, adapter, min(args.calls, 200))  # warm-up
        per_call_us = []
        for _ in range(args.batches):
            seconds = run_batch(facade, adapter, args.calls)
            per_call_us.append(seconds / args.calls * 1e6)
        median_us = statistics.median(per_call_us)
        print(f"set_usb_config round trip over the virtual USB layer ({args.report_size}-byte reports)")
        print(f"  batches: {args.batches} x {args.calls} calls")
        print(f"  median:  {median_us:8.2f} us/call  ({1e6 / median_us:10.0f} calls/s)")
        print(f"  best:    {min(per_call_us):8.2f} us/call  ({1e6 / min(per_call_us):10.0f} calls/s)")
        return 0
    finally:
        facade.disconnect()
        adapter.detach()
        bus.reset()


if __name__ == "__main__":
    sys.exit(main())
