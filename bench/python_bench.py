"""Wall-clock figures of the Python API over the virtual USB layer, each
beside its reference, printed as one table (figure, value, reference, ratio).

Measures, against the installed package, with a scripted device or the
virtual adapter answering at once (so real USB latency is not in them):

* the blocking status-only round trip (``set_usb_config``) from Python, and
  natively (``--native``) with the host CPU it takes; the same round trip
  written by hand in plain Python on ctypes hidapi; the round trip in
  high-speed microframes (125 us);
* 1 KiB ``i2c_read`` against the high-speed HID limit (8.2 MB/s) and a 32 KiB
  bulk read against practical high-speed bulk (40 MB/s);
* notifications per second to a Python callback against the 8,000 reports/s
  a high-speed endpoint can send;
* asynchronous requests answered into a Python callback (up to 256 in
  flight) against the blocking class's rate;
* CPU used by an idle connected device over 5 s;
* the status-only call and a 1 KiB EEPROM read answered by the virtual
  adapter, beside the scripted device, so the adapter's own cost is visible;
* the status-only call on the virtual adapter with each ``usb_timing`` (one
  row per USB speed), beside the (micro)frame a real adapter answers in at
  the earliest: what USB alone costs a call on the adapter.

Values are medians of several batches with half their spread. Run it with
the virtual USB layer preloaded (scripts/bench.sh does all of this):

    LD_PRELOAD=<build>/sim/usb/libvirtual_usb.so python bench/python_bench.py \\
        --native <build>/bench/roundtrip_bench --throughput <build>/bench/throughput_bench \\
        --umockdev <build>/sim/umockdev/libvirtual_usb_umockdev.so

With ``--umockdev`` it also times the status-only round trip through the
system's real hidapi and libusb (the device played as a usbdevfs device of a
umockdev testbed, in a child process under umockdev-wrapper).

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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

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


def usb_timing_round_trips(report_size: int, calls: int, batches: int) -> dict[str, list[float]]:
    """us per status-only call on the virtual adapter answering as a real one
    on each USB speed could (usb_timing); empty without its library."""
    try:
        from rirevovozo import virtual
    except ImportError as error:
        print(f"  (USB timing not measured: {error})", file=sys.stderr)
        return {}
    figures = {}
    for speed in ("none", "full-speed", "high-speed"):
        try:
            sim = virtual.plug(model=report_size, usb_timing=speed)
        except (RuntimeError, OSError) as error:
            print(f"  (USB timing not measured: {error})", file=sys.stderr)
            return {}
        facade = rirevovozo.DeviceFacade(timeout_ms=2000)
        try:
            if not facade.connect(sim.path):
                continue
            # A millisecond per call at full speed: fewer calls, same batches.
            count = calls if speed == "none" else max(calls // 20, 20)
            figures[speed] = timed_batches(lambda: facade.set_usb_config(1, 1, 0), lambda: None, count, batches)
        finally:
            facade.disconnect()
            sim.close()
    return figures


HID_HIGH_SPEED_MB_S = 8.2  # 1024-byte reports, one per 125 us microframe
BULK_PRACTICAL_MB_S = 40.0  # what high-speed bulk gives in practice
MICROFRAME_US = 125.0
REPORTS_PER_S = 8000  # one interrupt IN report per microframe


class Table:
    """Rows of figure, value (median and spread of the batches), reference and ratio."""

    def __init__(self) -> None:
        self.rows: list[tuple[str, str, str, str]] = []

    def add(self, figure: str, values, unit: str, reference: str = "", reference_value: float | None = None,
            ratio_of=None) -> float:
        values = values if isinstance(values, (list, tuple)) else [values]
        median = statistics.median(values)
        spread = (max(values) - min(values)) / median * 100 if len(values) > 1 and median else None
        shown = f"{median:,.2f} {unit}" + (f" (±{spread / 2:.0f}%)" if spread is not None else "")
        ratio = ""
        if reference_value:
            ratio = f"{(ratio_of(median, reference_value) if ratio_of else median / reference_value):.2f}"
        self.rows.append((figure, shown, reference, ratio))
        return median

    def print(self) -> None:
        widths = [max(len(row[i]) for row in self.rows + [("figure", "value", "reference", "ratio")]) for i in range(4)]
        header = ("figure", "value", "reference", "ratio")
        for row in [header] + self.rows:
            print(f"{row[0]:<{widths[0]}}  {row[1]:>{widths[1]}}  {row[2]:<{widths[2]}}  {row[3]:>{widths[3]}}")


def native_figures(binary: str, benchmark_filter: str) -> dict[str, tuple[float, float]]:
    """(real us, cpu us) medians per benchmark from a Google Benchmark binary."""
    result = subprocess.run(
        [binary, f"--benchmark_filter={benchmark_filter}", "--benchmark_format=json", "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true"],
        capture_output=True, text=True, check=False)
    if result.returncode != 0:
        print(result.stderr, file=sys.stderr)
        return {}
    figures = {}
    for run in json.loads(result.stdout)["benchmarks"]:
        if run.get("aggregate_name") == "median":
            figures[run["run_name"]] = (run["real_time"] / 1000.0, run["cpu_time"] / 1000.0)
    return figures


def plain_python_round_trip(bus: vusb.VirtualUsb, calls: int, batches: int) -> list[float]:
    """The status-only round trip written by hand on ctypes hidapi."""
    from plain_python import PlainPythonAdapter

    device = bus.add_device("/dev/bench-plain")
    adapter = bus.attach_adapter(device)
    plain = PlainPythonAdapter("/dev/bench-plain")
    try:
        return timed_batches(lambda: plain.set_usb_config(1, 1, 0),
                             lambda: adapter.expect_command(SET_USB_CONFIG, vusb.reply(SET_USB_CONFIG)),
                             calls, batches)
    finally:
        plain.close()
        adapter.detach()
        bus.remove_device(device)


def idle_cpu_percent(path: str, seconds: float = 5.0) -> float:
    """CPU used by this process (every thread) while a connected device idles."""
    facade = rirevovozo.DeviceFacade(timeout_ms=2000)
    if not facade.connect(path):
        raise RuntimeError("could not connect for the idle measurement")
    try:
        time.sleep(0.2)
        cpu_before, wall_before = time.process_time(), time.perf_counter()
        time.sleep(seconds)
        return (time.process_time() - cpu_before) / (time.perf_counter() - wall_before) * 100
    finally:
        facade.disconnect()


def bulk_read_mb_s(batches: int) -> list[float]:
    """32 KiB EEPROM reads over the bulk channel of the virtual adapter."""
    from rirevovozo import virtual

    sim = virtual.plug(model=1024)
    facade = rirevovozo.DeviceFacade(timeout_ms=2000)
    try:
        if not facade.connect(sim.path):
            raise RuntimeError("could not connect to the virtual adapter")
        facade.i2c_controller_init(0, 400_000, rirevovozo.I2cPullUp.KOHM_4_7.value)
        per_call = timed_batches(lambda: facade.i2c_read_bulk(0, 0x50, b"\x00\x00", 32 * KIB, False),
                                 lambda: None, 50, batches)
        return [32 * KIB / us for us in per_call]
    finally:
        facade.disconnect()
        sim.close()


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
    parser.add_argument("--native", help="path of the native roundtrip_bench binary, for the native figures")
    parser.add_argument("--throughput", help="path of the native throughput_bench binary")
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
    table = Table()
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
        notes = [notification_rate(bus, adapter, facade, args.notifications // args.batches)
                 for _ in range(args.batches)]
        facade.disconnect()
        async_rates = [async_request_rate(adapter, path, args.calls) for _ in range(args.batches)]
        idle = idle_cpu_percent(path)
        plain = plain_python_round_trip(bus, args.calls, args.batches)

        native = native_figures(args.native, f"BM_StatusOnlyRoundTrip/{args.report_size}/") if args.native else {}
        native_real, native_cpu = next(iter(native.values()), (None, None))

        print(f"Wall-clock figures over the virtual USB layer ({args.report_size}-byte reports), "
              f"median of {args.batches} batches (± half their spread)")
        if native_real:
            table.add("status-only round trip, native", native_real, "us")
            table.add("host CPU per status-only round trip, native", native_cpu, "us", "target 2 us", 2.0)
        python_us = table.add("status-only round trip, Python", status_only, "us",
                              "native" if native_real else "", native_real)
        table.add("same round trip, plain Python on ctypes hidapi", plain, "us", "SDK from Python (x faster)",
                  python_us)
        table.add("status-only round trip in microframes", [us / MICROFRAME_US for us in status_only], "",
                  "1 microframe = 125 us")
        table.add("i2c_read 1 KiB", [KIB / us for us in i2c_read], "MB/s", "HID high-speed 8.2 MB/s",
                  HID_HIGH_SPEED_MB_S)
        try:
            table.add("i2c_read_bulk 32 KiB (virtual adapter)", bulk_read_mb_s(args.batches), "MB/s",
                      "practical bulk 40 MB/s", BULK_PRACTICAL_MB_S)
        except (RuntimeError, OSError, ImportError) as error:
            print(f"  (bulk read not measured: {error})", file=sys.stderr)
        table.add("notifications to a Python callback", notes, "/s", "8,000 reports/s", REPORTS_PER_S)
        table.add("asynchronous requests answered into a callback", async_rates, "/s", "blocking calls/s",
                  1e6 / python_us)
        table.add("CPU of an idle connected device", idle, "% core", "target 0.5%", 0.5)
        figures = virtual_adapter_figures(args.report_size, args.calls, args.batches)
        if figures is not None:
            table.add("status-only round trip, Python, virtual adapter", figures[0], "us", "scripted device",
                      python_us)
            table.add("EEPROM i2c_read 1 KiB, virtual adapter", KIB / figures[1], "MB/s", "scripted device",
                      statistics.median(KIB / us for us in i2c_read))
        frames = {"none": (None, ""), "full-speed": (1000.0, "1 frame = 1 ms"),
                  "high-speed": (MICROFRAME_US, "1 microframe = 125 us")}
        for speed, per_call in usb_timing_round_trips(args.report_size, args.calls, args.batches).items():
            frame_us, reference = frames[speed]
            table.add(f"status-only round trip, virtual adapter, usb_timing {speed}", per_call, "us", reference,
                      frame_us)
        if args.throughput:
            for name, (real_us, _cpu) in native_figures(args.throughput, "BM_Bulk").items():
                if name.endswith(f"/{args.report_size}/real_time"):
                    table.add(f"native {name.split('/')[0][3:]}", 32 * KIB / real_us, "MB/s",
                              "practical bulk 40 MB/s", BULK_PRACTICAL_MB_S)
        if args.umockdev:
            real_us = umockdev_round_trip_us(args.umockdev, args.calls // 4, args.batches, args.report_size)
            if real_us is not None:
                table.add("status-only round trip, real hidapi/libusb (umockdev)", real_us, "us",
                          "preload tier", python_us)
        table.print()
        return 0
    finally:
        facade.disconnect()
        adapter.detach()
        bus.reset()


if __name__ == "__main__":
    sys.exit(main())
