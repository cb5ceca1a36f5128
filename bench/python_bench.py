"""Throughput of the Python API over the virtual USB layer.

Measures, against the installed package with a scripted virtual adapter:

* the round trip of one blocking, status-only call (``set_usb_config``):
  argument conversion, GIL release, framing, the virtual HID pipe, the reader
  thread, the rendezvous and the status check;
* 1 KiB ``i2c_read`` and ``spi_transfer`` round trips, as bytes per second;
* notifications per second delivered to a Python callback on the reader thread;
* asynchronous requests per second (``AsyncDeviceFacade.set_usb_config``),
  with up to 256 in flight, each answer delivered to a Python callback, beside
  the blocking class's rate for the same command.
* the same status-only call and a 1 KiB EEPROM read answered by the virtual
  adapter (rirevovozo.virtual) instead of a script, so that the adapter's own
  cost is visible.

With ``--native <build>/bench/roundtrip_bench`` it also runs the native
benchmark of the same status-only call and prints both round trips and their
ratio. Run it with the virtual USB layer preloaded:

    LD_PRELOAD=<build>/sim/usb/libvirtual_usb.so python bench/python_bench.py \\
        --native <build>/bench/roundtrip_bench

It only reports figures; it sets no thresholds.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import rirevovozo  # noqa: E402
import vusb  # noqa: E402

SET_USB_CONFIG = 0x040D
I2C_READ = 0x0905
SPI_TRANSFER = 0x0D04
GPIO_NOTIFICATION = 0x1481
KIB = 1024


def timed_batches(call, expect, calls: int, batches: int) -> list[float]:
    """Microseconds per call for each batch; `expect` queues one answer."""
    for _ in range(min(calls, 200)):  # warm-up
        expect()
    for _ in range(min(calls, 200)):
        call()
    per_call = []
    for _ in range(batches):
        for _ in range(calls):
            expect()
        start = time.perf_counter()
        for _ in range(calls):
            call()
        per_call.append((time.perf_counter() - start) / calls * 1e6)
    return per_call


def notification_rate(bus: vusb.VirtualUsb, adapter: vusb.ScriptedAdapter, facade, count: int) -> float:
    """Notifications per second reaching a Python callback. They are sent in
    bursts, each one once the callback has seen the one before: the SDK
    queues what the callback has not taken yet (and drops beyond its bound),
    so sending without pause would measure drops, not delivery."""
    frame = vusb.notification(GPIO_NOTIFICATION, [2, 1, 1])
    burst = 256
    received = 0
    burst_done = threading.Event()

    def on_notification(_note) -> None:
        nonlocal received
        received += 1
        if received % burst == 0 or received == count:
            burst_done.set()

    facade.on_notification(on_notification)
    dropped_before = facade.get_dropped_notification_count()
    start = time.perf_counter()
    sent = 0
    while sent < count:
        burst_done.clear()
        for _ in range(min(burst, count - sent)):
            adapter.push(frame)  # paced: waits while the input queue is full
        sent += min(burst, count - sent)
        if not burst_done.wait(timeout=30):
            break
    seconds = time.perf_counter() - start
    facade.on_notification(None)
    dropped = facade.get_dropped_notification_count() - dropped_before
    if received != count or dropped:
        print(f"  warning: {received} of {count} notifications delivered, {dropped} dropped", file=sys.stderr)
    return received / seconds


def async_request_rate(adapter: vusb.ScriptedAdapter, path: str, count: int, window: int = 256) -> float:
    """Requests per second sent by AsyncDeviceFacade and answered into its
    response callback, `window` requests in flight at a time (the callback
    queue holds 1024, so a window keeps the figure about delivery, not drops)."""
    facade = rirevovozo.AsyncDeviceFacade()
    if not facade.connect(path):
        raise RuntimeError("could not connect the asynchronous facade")
    received = 0
    window_done = threading.Event()

    def on_response(_frame: bytes) -> None:
        nonlocal received
        received += 1
        if received % window == 0 or received == count:
            window_done.set()

    facade.on_async_response(on_response)
    try:
        for _ in range(count):
            adapter.expect_command(SET_USB_CONFIG, vusb.reply(SET_USB_CONFIG))
        start = time.perf_counter()
        sent = 0
        while sent < count:
            window_done.clear()
            for _ in range(min(window, count - sent)):
                sent += 1
                facade.set_usb_config(sent & 0xFFFF or 1, 1, 1, 0)
            if not window_done.wait(timeout=30):
                break
        seconds = time.perf_counter() - start
    finally:
        facade.disconnect()
    if received != count:
        print(f"  warning: {received} of {count} asynchronous answers delivered", file=sys.stderr)
    return received / seconds


def virtual_adapter_figures(report_size: int, calls: int, batches: int) -> tuple[float, float] | None:
    """Median us/call of the status-only call and of a 1 KiB EEPROM read on
    the virtual adapter's default scene, or None without its library."""
    try:
        from rirevovozo import virtual

        sim = virtual.plug(model=report_size)
    except (RuntimeError, OSError, ImportError) as error:
        print(f"  (virtual adapter not measured: {error})", file=sys.stderr)
        return None
    facade = rirevovozo.DeviceFacade(timeout_ms=2000)
    try:
        if not facade.connect(sim.path):
            return None
        facade.i2c_controller_init(0, 400_000, rirevovozo.I2cPullUp.KOHM_4_7.value)
        nothing = lambda: None  # noqa: E731 - the adapter answers by itself
        status_only = timed_batches(lambda: facade.set_usb_config(1, 1, 0), nothing, calls, batches)
        eeprom = timed_batches(lambda: facade.i2c_read(0, 0x50, b"\x00\x10", KIB, False), nothing, calls // 4, batches)
        return statistics.median(status_only), statistics.median(eeprom)
    finally:
        facade.disconnect()
        sim.close()


def native_round_trip_us(binary: str, report_size: int) -> float | None:
    result = subprocess.run(
        [binary, f"--benchmark_filter=BM_StatusOnlyRoundTrip/{report_size}/", "--benchmark_format=json"],
        capture_output=True, text=True, check=False)
    if result.returncode != 0:
        print(result.stderr, file=sys.stderr)
        return None
    runs = json.loads(result.stdout)["benchmarks"]
    return runs[0]["real_time"] / 1000.0 if runs else None  # ns -> us


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000, help="calls per batch (default 2000)")
    parser.add_argument("--batches", type=int, default=5, help="measured batches (default 5)")
    parser.add_argument("--notifications", type=int, default=20000, help="notifications to deliver")
    parser.add_argument("--report-size", type=int, choices=(64, 1024), default=64, help="HID report size of the model")
    parser.add_argument("--native", help="path of the native roundtrip_bench binary, to print the ratio")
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
    data = bytes(range(256)) * 4
    try:
        if not facade.connect("/dev/bench-adapter"):
            print("could not connect to the virtual adapter", file=sys.stderr)
            return 1
        status_only = timed_batches(
            lambda: facade.set_usb_config(1, 1, 0),
            lambda: adapter.expect_command(SET_USB_CONFIG, vusb.reply(SET_USB_CONFIG)),
            args.calls, args.batches)
        i2c_read = timed_batches(
            lambda: facade.i2c_read(0, 0x50, b"\x00\x10", KIB, False),
            lambda: adapter.expect_command(I2C_READ, vusb.reply(I2C_READ, payload=b"\x00\x00\x00" + data)),
            args.calls // 4, args.batches)
        spi = timed_batches(
            lambda: facade.spi_transfer(data, KIB),
            lambda: adapter.expect_command(SPI_TRANSFER, vusb.reply(SPI_TRANSFER, payload=b"\x00\x04" + data)),
            args.calls // 4, args.batches)
        notes_per_s = notification_rate(bus, adapter, facade, args.notifications)
        facade.disconnect()
        async_per_s = statistics.median(
            async_request_rate(adapter, "/dev/bench-adapter", args.calls) for _ in range(args.batches))

        print(f"Python over the virtual USB layer ({args.report_size}-byte reports), median of {args.batches} batches")
        python_us = statistics.median(status_only)
        print(f"  status-only round trip: {python_us:8.2f} us/call ({1e6 / python_us:9.0f} calls/s)")
        for name, per_call, moved in (("i2c_read 1 KiB", i2c_read, KIB), ("spi_transfer 1 KiB", spi, 2 * KIB)):
            us = statistics.median(per_call)
            print(f"  {name:22s}: {us:8.2f} us/call ({moved / us:9.2f} MB/s moved)")
        print(f"  notifications to a Python callback: {notes_per_s:9.0f} /s")
        print(f"  asynchronous requests answered into a callback: {async_per_s:9.0f} /s "
              f"(blocking class: {1e6 / python_us:9.0f} /s, ratio {async_per_s * python_us / 1e6:.2f})")
        figures = virtual_adapter_figures(args.report_size, args.calls, args.batches)
        if figures is not None:
            print(f"Python on the virtual adapter ({args.report_size}-byte reports)")
            print(f"  status-only round trip: {figures[0]:8.2f} us/call ({1e6 / figures[0]:9.0f} calls/s)")
            print(f"  EEPROM i2c_read 1 KiB  : {figures[1]:8.2f} us/call ({KIB / figures[1]:9.2f} MB/s moved)")
        if args.native:
            native_us = native_round_trip_us(args.native, args.report_size)
            if native_us is not None:
                print(f"  native status-only round trip: {native_us:8.2f} us/call")
                print(f"  ratio Python / native: {python_us / native_us:.2f}")
        return 0
    finally:
        facade.disconnect()
        adapter.detach()
        bus.reset()


if __name__ == "__main__":
    sys.exit(main())
