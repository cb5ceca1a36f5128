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

With ``--native <build>/bench/roundtrip_bench`` it also runs the native
benchmark of the same status-only call and prints both round trips and their
ratio. With ``--umockdev <build>/sim/umockdev/libvirtual_usb_umockdev.so`` it
also measures the status-only round trip through the system's real hidapi and
libusb (the device played as a usbdevfs device of a umockdev testbed, in a
child process under umockdev-wrapper) and prints it beside the preload tier's.
Run it with the virtual USB layer preloaded:

    LD_PRELOAD=<build>/sim/usb/libvirtual_usb.so python bench/python_bench.py \\
        --native <build>/bench/roundtrip_bench \\
        --umockdev <build>/sim/umockdev/libvirtual_usb_umockdev.so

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

# vusb first: at the umockdev tier it creates the testbed before libusb starts.
import vusb  # noqa: E402  # isort: skip
import rirevovozo  # noqa: E402  # isort: skip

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


def native_round_trip_us(binary: str, report_size: int) -> float | None:
    result = subprocess.run(
        [binary, f"--benchmark_filter=BM_StatusOnlyRoundTrip/{report_size}/", "--benchmark_format=json"],
        capture_output=True, text=True, check=False)
    if result.returncode != 0:
        print(result.stderr, file=sys.stderr)
        return None
    runs = json.loads(result.stdout)["benchmarks"]
    return runs[0]["real_time"] / 1000.0 if runs else None  # ns -> us


def umockdev_round_trip_us(library: str, calls: int, batches: int, report_size: int) -> float | None:
    """The status-only round trip measured by a child process at the umockdev tier."""
    env = dict(os.environ, VUSB_LIBRARY=os.path.abspath(library))
    # The stand-ins must not shadow the real libraries in the child.
    env["LD_PRELOAD"] = " ".join(p for p in env.get("LD_PRELOAD", "").split() if "libvirtual_usb" not in p)
    command = ["umockdev-wrapper", sys.executable, os.path.abspath(__file__), "--status-only",
               "--calls", str(calls), "--batches", str(batches), "--report-size", str(report_size)]
    result = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
    if result.returncode != 0:
        print(f"  (umockdev tier failed: {result.stderr.strip()[-300:]})", file=sys.stderr)
        return None
    return json.loads(result.stdout.strip().splitlines()[-1])["status_only_us"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000, help="calls per batch (default 2000)")
    parser.add_argument("--batches", type=int, default=5, help="measured batches (default 5)")
    parser.add_argument("--notifications", type=int, default=20000, help="notifications to deliver")
    parser.add_argument("--report-size", type=int, choices=(64, 1024), default=64, help="HID report size of the model")
    parser.add_argument("--native", help="path of the native roundtrip_bench binary, to print the ratio")
    parser.add_argument("--umockdev", help="libvirtual_usb_umockdev.so: also time the real hidapi/libusb stack")
    parser.add_argument("--status-only", action="store_true", help="time only the status-only call, print JSON")
    args = parser.parse_args()

    lib = vusb.load()
    if lib is None:
        print(vusb.load_hint(), file=sys.stderr)
        return 2

    bus = vusb.VirtualUsb(lib)
    bus.reset()
    product_id = vusb.PRODUCT_ID_1024 if args.report_size == 1024 else vusb.PRODUCT_ID_64
    device = bus.add_device("/dev/bench-adapter", product_id=product_id)
    path = bus.path(device)
    adapter = bus.attach_adapter(device)
    facade = rirevovozo.DeviceFacade(timeout_ms=2000)
    data = bytes(range(256)) * 4
    try:
        if not facade.connect(path):
            print("could not connect to the virtual adapter", file=sys.stderr)
            return 1
        status_only = timed_batches(
            lambda: facade.set_usb_config(1, 1, 0),
            lambda: adapter.expect_command(SET_USB_CONFIG, vusb.reply(SET_USB_CONFIG)),
            args.calls, args.batches)
        if args.status_only:
            print(json.dumps({"tier": vusb.TIER, "status_only_us": statistics.median(status_only)}))
            return 0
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
            async_request_rate(adapter, path, args.calls) for _ in range(args.batches))

        print(f"Python over the virtual USB layer ({args.report_size}-byte reports), median of {args.batches} batches")
        python_us = statistics.median(status_only)
        print(f"  status-only round trip: {python_us:8.2f} us/call ({1e6 / python_us:9.0f} calls/s)")
        for name, per_call, moved in (("i2c_read 1 KiB", i2c_read, KIB), ("spi_transfer 1 KiB", spi, 2 * KIB)):
            us = statistics.median(per_call)
            print(f"  {name:22s}: {us:8.2f} us/call ({moved / us:9.2f} MB/s moved)")
        print(f"  notifications to a Python callback: {notes_per_s:9.0f} /s")
        print(f"  asynchronous requests answered into a callback: {async_per_s:9.0f} /s "
              f"(blocking class: {1e6 / python_us:9.0f} /s, ratio {async_per_s * python_us / 1e6:.2f})")
        if args.umockdev:
            real_us = umockdev_round_trip_us(args.umockdev, args.calls // 4, args.batches, args.report_size)
            if real_us is not None:
                print(f"  status-only round trip, real hidapi/libusb (umockdev): {real_us:8.2f} us/call "
                      f"({1e6 / real_us:9.0f} calls/s; preload tier {python_us:.2f} us)")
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
