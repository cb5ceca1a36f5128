"""The benchmark table: every wall-clock figure pinned and unpinned, each
beside a reference measured in the same run on the same footing, with its
target where it has one, printed as Markdown (what the README's Performance
section shows).

Pinned means ``taskset -c 0``: the caller, the reader thread and the
simulated device share one core, so handing an answer from one thread to
another costs no wake-up across cores. Unpinned is how programs run. The
output starts with the machine's core count and load average (at the start
and at the end), because wall-clock figures move with both.

What is measured (the simulated device answers at once, inside the host's
hid_write, so these are the host's own costs, not USB latency):

* the status-only round trip: natively, the SDK beside the floor design
  (bench/floor_link.h: hid_write, a reader thread's hid_read, one wake-up of
  the caller); from Python, the SDK beside the same round trip written in
  plain Python with a reader thread, as the SDK has one
  (bench/plain_python.py); the wrapper of ``rirevovozo.open()`` beside the
  raw class; at the umockdev tier (the system's real hidapi and libusb);
* HID reads against the USB limit of the report size used (64-byte reports:
  full speed, one report per 1 ms frame; 1024-byte reports: high speed, one
  per 125 us microframe), and bulk against bulk: the bulk read against the
  high-speed bulk limit, native bulk transfers (the device side is a memory
  copy there) against the same bytes moved as HID transfers;
* notifications: how fast they reach a Python callback, and how many are
  lost at 8,000/s (one per microframe) while another Python thread computes;
* disconnect() at both USB tiers, the CPU of an idle connection;
* start-up: ``import rirevovozo`` and a command of the command-line tool end
  to end, beside an empty interpreter and beside the runner alone;
* several virtual adapters, one per thread, against one;
* the virtual adapter's default scene: the status-only call, a 1 KiB EEPROM
  read and a 32 KiB bulk read, beside the scripted device; and the
  status-only call with each ``usb_timing`` (the adapter answers no earlier
  than a real one on that USB speed could), beside the (micro)frame: what
  USB alone costs a call;
* round trips per command of the command-line tool and per step of the tour
  (examples/tour.py), with the least time they would take on USB.

Run it with the virtual USB layer preloaded (scripts/bench.sh does all of this):

    LD_PRELOAD=<build>/sim/usb/libvirtual_usb.so python bench/python_bench.py \\
        --native <build>/bench/roundtrip_bench --throughput <build>/bench/throughput_bench \\
        --umockdev <build>/sim/umockdev/libvirtual_usb_umockdev.so

It reports figures and whether each meets its target; it fails on neither.
"""

from __future__ import annotations

import argparse
import io
import json
import logging
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Sequence

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
sys.path.insert(0, HERE)

SET_USB_CONFIG = 0x040D
I2C_READ = 0x0905
GPIO_NOTIFICATION = 0x1481
KIB = 1024

MODES = ("unpinned", "pinned")
PIN = ("taskset", "-c", "0")

# USB limits of what the adapter uses.
FULL_SPEED_FRAME_MS = 1.0
HIGH_SPEED_MICROFRAME_MS = 0.125
HID_FULL_SPEED_MB_S = 64 / 1e3  # one 64-byte report per 1 ms frame
HID_HIGH_SPEED_MB_S = 1024 / 125  # one 1024-byte report per 125 us microframe
BULK_HIGH_SPEED_MB_S = 13 * 512 / 125  # 13 packets of 512 bytes per microframe
REPORTS_PER_S = 8000  # one interrupt IN report per microframe

# The command-line tool's commands whose round trips are counted.
CLI_COMMANDS = (
    "list",
    "info",
    "i2cdetect -y 0",
    "i2cget -y 0 0x48 0x00 w",
    "i2cset -y 0 0x50 0x00 0x12",
    "i2ctransfer -y 0 w2@0x50 0x00 0x10 r8",
    "spi transfer 0x9f 0 0 0",
    "gpioget 2",
    "gpioset 1=1",
    "i3c daa",
)


# ---------------------------------------------------------------------------
# Measurements made inside a child process (pinned or not)
# ---------------------------------------------------------------------------


def batch_us(call: Callable[[], object], expect: Callable[[], object], calls: int) -> float:
    """Microseconds per call of one batch; `expect` queues one answer first."""
    for _ in range(calls):
        expect()
    start = time.perf_counter()
    for _ in range(calls):
        call()
    return (time.perf_counter() - start) / calls * 1e6


def interleaved_batches(figures: dict[str, tuple[Callable[[], object], Callable[[], object]]], calls: int,
                        batches: int) -> dict[str, list[float]]:
    """Batches of every figure in turn, so that a change of the machine's load
    meets all of them alike; a warm-up batch of each first."""
    for call, expect in figures.values():
        batch_us(call, expect, min(calls, 200))
    results: dict[str, list[float]] = {name: [] for name in figures}
    for _ in range(batches):
        for name, (call, expect) in figures.items():
            results[name].append(batch_us(call, expect, calls))
    return results


def nothing() -> None:
    """The virtual adapter answers by itself: nothing to script."""


def notification_rate(adapter, facade, count: int) -> float:
    """Notifications per second reaching a Python callback. They are sent in
    bursts, each once the callback has seen the one before: the SDK queues
    what the callback has not taken yet (and drops beyond its bound), so
    sending without pause would measure drops, not delivery."""
    import vusb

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
    return received / seconds


def notifications_while_busy(adapter, facade, count: int) -> dict[str, float]:
    """`count` notifications streamed at 8,000/s (paced natively by the
    device side) while another Python thread computes without pause: how
    many reach the callback, how many the SDK dropped, the pace achieved."""
    import vusb

    frame = vusb.notification(GPIO_NOTIFICATION, [2, 1, 1])
    received = 0

    def on_notification(_note) -> None:
        nonlocal received
        received += 1

    stop = threading.Event()

    def compute() -> None:
        while not stop.is_set():
            sum(i * i for i in range(2000))  # pure Python: holds the interpreter lock

    facade.on_notification(on_notification)
    dropped_before = facade.get_dropped_notification_count()
    spinner = threading.Thread(target=compute, name="busy-python")
    spinner.start()
    try:
        start = time.perf_counter()
        sent = adapter.stream(frame, count, 1_000_000 // REPORTS_PER_S)
        seconds = time.perf_counter() - start
        deadline = time.monotonic() + 5
        while received < sent and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        stop.set()
        spinner.join()
    facade.on_notification(None)
    return {"sent": sent, "received": received, "dropped": facade.get_dropped_notification_count() - dropped_before,
            "rate": sent / seconds}


def async_request_rate(adapter, path: str, count: int, window: int = 256) -> float:
    """Requests per second sent by AsyncDeviceFacade and answered into its
    response callback, `window` requests in flight at a time (the callback
    queue holds 1024, so a window keeps the figure about delivery, not drops)."""
    import rirevovozo
    import vusb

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
    return received / seconds


def idle_cpu_percent(path: str, seconds: float = 5.0) -> float:
    """CPU used by this process (every thread) while a connected device idles."""
    import rirevovozo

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


def close_times_ms(path: str, cycles: int = 20) -> dict[str, list[float]]:
    """How long disconnect() takes on an idle connection (the reader thread
    waiting for input, as it does between calls), over several connections;
    beside it, in turn with it, how long the USB library's own hid_close
    takes on an idle handle that nobody reads (what any disconnect costs)."""
    import rirevovozo
    from plain_python import _hidapi

    lib = _hidapi()
    facade = rirevovozo.DeviceFacade(timeout_ms=2000)
    times: dict[str, list[float]] = {"disconnect": [], "hid_close": []}
    for _ in range(cycles):
        if not facade.connect(path):
            raise RuntimeError("could not connect for the disconnect measurement")
        time.sleep(0.02)
        start = time.perf_counter()
        facade.disconnect()
        times["disconnect"].append((time.perf_counter() - start) * 1e3)
        handle = lib.hid_open_path(path.encode())
        if not handle:
            raise RuntimeError(f"hid_open_path({path!r}) failed")
        time.sleep(0.02)
        start = time.perf_counter()
        lib.hid_close(handle)
        times["hid_close"].append((time.perf_counter() - start) * 1e3)
    return times


def virtual_adapter_figures(calls: int, batches: int) -> dict[str, list[float]]:
    """The status-only call, a 1 KiB EEPROM read and a 32 KiB bulk read,
    answered by the virtual adapter's default scene (1024-byte reports)."""
    import rirevovozo
    from rirevovozo import virtual

    sim = virtual.plug(model=1024)
    facade = rirevovozo.DeviceFacade(timeout_ms=2000)
    try:
        if not facade.connect(sim.path):
            raise RuntimeError("could not connect to the virtual adapter")
        facade.i2c_controller_init(0, 400_000, rirevovozo.I2cPullUp.KOHM_4_7.value)
        times = interleaved_batches({
            "status": (lambda: facade.set_usb_config(1, 1, 0), nothing),
            "eeprom": (lambda: facade.i2c_read(0, 0x50, b"\x00\x10", KIB, False), nothing),
        }, calls // 4, batches)
        # A bulk read waits about 1 ms for stale bytes after it: fewer of them.
        times.update(interleaved_batches(
            {"bulk": (lambda: facade.i2c_read_bulk(0, 0x50, b"\x00\x00", 32 * KIB, False), nothing)},
            50, batches))
        return {
            "va_status_us": times["status"],
            "va_eeprom_mb_s": [KIB / us for us in times["eeprom"]],
            "va_bulk_mb_s": [32 * KIB / us for us in times["bulk"]],
        }
    finally:
        facade.disconnect()
        sim.close()


USB_TIMINGS = {"none": "usb_none_us", "full-speed": "usb_full_speed_us", "high-speed": "usb_high_speed_us"}


def usb_timing_figures(calls: int, batches: int) -> dict[str, list[float]]:
    """The status-only call on the virtual adapter (64-byte reports) with each
    usb_timing: it answers no earlier than a real adapter on that speed."""
    import rirevovozo
    from rirevovozo import virtual

    out: dict[str, list[float]] = {}
    for speed, key in USB_TIMINGS.items():
        sim = virtual.plug(model=64, usb_timing=speed)
        facade = rirevovozo.DeviceFacade(timeout_ms=2000)
        try:
            if not facade.connect(sim.path):
                raise RuntimeError(f"could not connect to the virtual adapter (usb_timing {speed})")
            # Up to a millisecond per call: fewer calls, as many batches.
            count = calls if speed == "none" else max(calls // 20, 20)
            out[key] = interleaved_batches({key: (lambda: facade.set_usb_config(1, 1, 0), nothing)}, count,
                                           batches)[key]
        finally:
            facade.disconnect()
            sim.close()
    return out


def python_child(args: argparse.Namespace) -> dict[str, Any]:
    """Every in-process figure, in this (pinned or unpinned) process."""
    import rirevovozo
    import vusb
    from plain_python import PlainPythonAdapter, ThreadedPlainPythonAdapter

    lib = vusb.load()
    if lib is None:
        raise RuntimeError(vusb.load_hint())
    bus = vusb.VirtualUsb(lib)
    bus.reset()
    devices = {size: bus.add_device(f"/dev/bench-{size}", product_id=vusb.PRODUCT_ID_1024 if size == 1024
                                    else vusb.PRODUCT_ID_64) for size in (64, 1024)}
    adapters = {size: bus.attach_adapter(device) for size, device in devices.items()}
    plain_devices = {name: bus.add_device(f"/dev/bench-plain-{name}") for name in ("threaded", "direct")}
    plain_adapters = {name: bus.attach_adapter(device) for name, device in plain_devices.items()}
    out: dict[str, Any] = {}
    data = bytes(range(256)) * 4
    dev = rirevovozo.open(bus.path(devices[64]), timeout_ms=2000)
    dev1024 = rirevovozo.open(bus.path(devices[1024]), timeout_ms=2000)
    threaded = ThreadedPlainPythonAdapter(bus.path(plain_devices["threaded"]))
    direct = PlainPythonAdapter(bus.path(plain_devices["direct"]))
    try:
        raw = dev.raw

        def expect_on(adapter) -> Callable[[], None]:
            return lambda: adapter.expect_command(SET_USB_CONFIG, vusb.reply(SET_USB_CONFIG))

        round_trips = interleaved_batches({
            "sdk_us": (lambda: raw.set_usb_config(1, 1, 0), expect_on(adapters[64])),
            "wrapper_us": (lambda: dev.set_usb_config(1, 1, 0), expect_on(adapters[64])),
            "plain_threaded_us": (lambda: threaded.set_usb_config(1, 1, 0), expect_on(plain_adapters["threaded"])),
            "plain_direct_us": (lambda: direct.set_usb_config(1, 1, 0), expect_on(plain_adapters["direct"])),
        }, args.calls, args.batches)
        out.update(round_trips)

        def expect_read(size: int) -> Callable[[], None]:
            answer = vusb.reply(I2C_READ, payload=b"\x00\x00\x00" + data)
            return lambda: adapters[size].expect_command(I2C_READ, answer)

        reads = interleaved_batches({
            "i2c_read_64": (lambda: dev.raw.i2c_read(0, 0x50, b"\x00\x10", KIB, False), expect_read(64)),
            "i2c_read_1024": (lambda: dev1024.raw.i2c_read(0, 0x50, b"\x00\x10", KIB, False), expect_read(1024)),
        }, args.calls // 8, args.batches)
        for name, times in reads.items():
            out[f"{name}_mb_s"] = [KIB / us for us in times]

        out["notify_rate"] = [notification_rate(adapters[64], raw, args.notifications // args.batches)
                              for _ in range(args.batches)]
        out["notify_busy"] = notifications_while_busy(adapters[64], raw, args.busy_notifications)
        dev.close()
        dev1024.close()
        path = bus.path(devices[64])
        out["async_rate"] = [async_request_rate(adapters[64], path, args.calls) for _ in range(args.batches)]
        closes = close_times_ms(path)
        out["disconnect_ms"], out["hid_close_ms"] = closes["disconnect"], closes["hid_close"]
        out["idle_cpu"] = [idle_cpu_percent(path)]
        out.update(virtual_adapter_figures(args.calls, args.batches))
        out.update(usb_timing_figures(args.calls, args.batches))
        return out
    finally:
        dev.close()
        dev1024.close()
        threaded.close()
        direct.close()
        for adapter in [*adapters.values(), *plain_adapters.values()]:
            adapter.detach()
        bus.reset()


def umockdev_child(args: argparse.Namespace) -> dict[str, Any]:
    """The status-only round trip and disconnect() through the system's real
    hidapi and libusb, the device played as a usbdevfs device of a umockdev
    testbed (this process runs under umockdev-wrapper); the plain Python
    reference with a reader thread beside it, on the same footing."""
    import rirevovozo
    import vusb  # at this tier, importing it creates the testbed
    from plain_python import ThreadedPlainPythonAdapter

    bus = vusb.VirtualUsb(vusb.load())
    bus.reset()
    device = bus.add_device("/dev/bench-umockdev")
    adapter = bus.attach_adapter(device)
    plain_device = bus.add_device("/dev/bench-umockdev-plain")
    plain_adapter = bus.attach_adapter(plain_device)
    path = bus.path(device)
    facade = rirevovozo.DeviceFacade(timeout_ms=2000)
    plain = ThreadedPlainPythonAdapter(bus.path(plain_device))
    try:
        if not facade.connect(path):
            raise RuntimeError("could not connect at the umockdev tier")

        def expect_on(scripted) -> Callable[[], None]:
            return lambda: scripted.expect_command(SET_USB_CONFIG, vusb.reply(SET_USB_CONFIG))

        times = interleaved_batches({
            "umockdev_status_us": (lambda: facade.set_usb_config(1, 1, 0), expect_on(adapter)),
            "umockdev_plain_threaded_us": (lambda: plain.set_usb_config(1, 1, 0), expect_on(plain_adapter)),
        }, args.calls // 8, args.batches)
        facade.disconnect()
        closes = close_times_ms(path)
        return {"tier": vusb.TIER, **times, "umockdev_disconnect_ms": closes["disconnect"],
                "umockdev_hid_close_ms": closes["hid_close"]}
    finally:
        facade.disconnect()
        plain.close()
        adapter.detach()
        plain_adapter.detach()
        bus.reset()


class FrameRecorder(logging.Handler):
    """Collects the frames the trace log sees: each request with the size of
    its answer, in the order sent."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.requests: list[tuple[int, int]] = []  # (transaction id, bytes)
        self.answers: dict[int, int] = {}
        self.notifications = 0
        logger = logging.getLogger("rirevovozo.trace")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(self)
        logger.propagate = False

    def emit(self, record: logging.LogRecord) -> None:
        # "<time> > tid N COMMAND <bytes>", "<time> < tid N COMMAND STATUS <bytes>", "<time> ! tid 0 COMMAND <bytes>"
        words = record.getMessage().split()
        direction, tid = words[1], int(words[3])
        size = len(words) - (6 if direction == "<" else 5)
        if direction == ">":
            self.requests.append((tid, size))
        elif direction == "<":
            self.answers[tid] = size
        else:
            self.notifications += 1

    def take(self) -> list[tuple[int, int]]:
        """(request bytes, answer bytes) of the requests since the last take;
        answer 0 when none came."""
        taken = [(size, self.answers.pop(tid, 0)) for tid, size in self.requests]
        self.requests = []
        return taken


def cli_frames_child(args: argparse.Namespace) -> dict[str, Any]:
    """Runs one command of the command-line tool in this process, on the
    virtual adapter, and returns its round trips."""
    import contextlib

    recorder = FrameRecorder()
    from rirevovozo.cli import main

    with contextlib.redirect_stdout(io.StringIO()):
        code = main(["--virtual", *args.words])
    return {"code": code, "round_trips": recorder.take()}


STEP_LINE = re.compile(r"^\s*(\d+)  (.{15}) .*?([\d.]+) ms( +\S+)?$")


def tour_frames_child(args: argparse.Namespace) -> dict[str, Any]:
    """Runs the tour in this process (under the runner) and returns the
    round trips of each step, cut at the line the tour prints after it."""
    import runpy

    recorder = FrameRecorder()
    steps: list[dict[str, Any]] = []

    class StepLines(io.StringIO):
        def write(self, text: str) -> int:
            for line in text.splitlines():
                match = STEP_LINE.match(line)
                if match:
                    steps.append({"step": match.group(2).strip(), "ms": float(match.group(3)),
                                  "ok": not match.group(4), "round_trips": recorder.take()})
            return len(text)

    real_stdout = sys.stdout
    sys.stdout = StepLines()
    code: Any = 0
    try:
        runpy.run_path(args.words[0], run_name="__main__")
    except SystemExit as end:
        code = end.code
    finally:
        sys.stdout = real_stdout
    return {"code": code, "steps": steps}


CHILDREN = {"python": python_child, "umockdev": umockdev_child, "cli-frames": cli_frames_child,
            "tour-frames": tour_frames_child}


# ---------------------------------------------------------------------------
# The parent: runs the children and the other programs, prints the tables
# ---------------------------------------------------------------------------


def user_env(extra: Optional[dict[str, str]] = None) -> dict[str, str]:
    """The environment of a user's shell: no virtual USB layer preloaded, no
    library directory of a build tree, and a runtime directory of its own
    (no adapter another run left plugged in is found)."""
    env = {name: value for name, value in os.environ.items()
           if name not in ("LD_PRELOAD", "RIREVOVOZO_VIRTUAL_LIBDIR")}
    env["RIREVOVOZO_VIRTUAL_RUNTIME_DIR"] = RUNTIME_DIR
    env.update(extra or {})
    return env


RUNTIME_DIR = ""  # set in main()


def run_child(kind: str, mode: str, args: argparse.Namespace, extra: Sequence[str] = (),
              wrapper: Sequence[str] = (), env: Optional[dict[str, str]] = None) -> Optional[dict[str, Any]]:
    """Runs a child measurement (pinned or not) and returns its JSON, or None
    (saying why on stderr) when it failed."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as result:
        command = [*(PIN if mode == "pinned" else ()), *wrapper, sys.executable, os.path.abspath(__file__),
                   "--child", kind, "--result", result.name, "--calls", str(args.calls), "--batches",
                   str(args.batches), "--notifications", str(args.notifications), "--busy-notifications",
                   str(args.busy_notifications), *(("--", *extra) if extra else ())]
        finished = subprocess.run(command, capture_output=True, text=True, env=env, timeout=900, check=False)
        text = result.read()
    if finished.returncode != 0 or not text:
        print(f"  ({kind} {mode} failed: {finished.stderr.strip()[-600:]})", file=sys.stderr)
        return None
    return json.loads(text)


def google_benchmark(binary: str, pattern: str, mode: str) -> dict[str, dict[str, float]]:
    """Medians of 5 repetitions per benchmark: real and CPU microseconds, items/s, bytes/s."""
    command = [*(PIN if mode == "pinned" else ()), binary, f"--benchmark_filter={pattern}",
               "--benchmark_format=json", "--benchmark_repetitions=5", "--benchmark_min_time=0.2",
               "--benchmark_report_aggregates_only=true"]
    finished = subprocess.run(command, capture_output=True, text=True, check=False)
    if finished.returncode != 0:
        print(f"  ({os.path.basename(binary)} {mode} failed: {finished.stderr.strip()[-600:]})", file=sys.stderr)
        return {}
    figures = {}
    for run in json.loads(finished.stdout)["benchmarks"]:
        if run.get("aggregate_name") == "median" and not run.get("error_occurred"):
            figures[run["run_name"]] = {"real_us": run["real_time"] / 1000.0, "cpu_us": run["cpu_time"] / 1000.0,
                                        "items_s": run.get("items_per_second", 0.0),
                                        "bytes_s": run.get("bytes_per_second", 0.0)}
    return figures


def command_seconds(commands: dict[str, list[str]], runs: int, mode: str) -> dict[str, list[float]]:
    """Wall-clock seconds of each command, `runs` times, interleaved; none
    for a command that fails."""
    env = user_env()
    times: dict[str, list[float]] = {name: [] for name in commands}
    working = {}
    for name, argv in commands.items():  # one unmeasured run each: caches warm, and the exit code checked
        finished = subprocess.run([*(PIN if mode == "pinned" else ()), *argv], env=env, capture_output=True,
                                  text=True, check=False)
        if finished.returncode == 0:
            working[name] = argv
        else:
            print(f"  ({' '.join(argv)} failed: {finished.stderr.strip()[-300:]})", file=sys.stderr)
    for _ in range(runs):
        for name, argv in working.items():
            start = time.perf_counter()
            subprocess.run([*(PIN if mode == "pinned" else ()), *argv], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
            times[name].append(time.perf_counter() - start)
    return times


def reports(size: int, report_size: int) -> int:
    """Reports a frame of `size` bytes takes (each carries report_size - 2)."""
    return max(1, math.ceil(size / (report_size - 2)))


def usb_ms(round_trips: Sequence[Sequence[int]], report_size: int, interval_ms: float) -> float:
    """The least time the round trips take on USB: one report per (micro)frame
    each way, an answer no sooner than the (micro)frame of its request's last
    report, so a round trip takes (reports out + reports in - 1) intervals."""
    return sum(max(1, reports(out, report_size) + reports(answer, report_size) - 1)
               for out, answer in round_trips) * interval_ms


@dataclass
class Row:
    figure: str
    unit: str
    values: dict[str, Optional[float]]
    reference: str = ""
    reference_values: dict[str, Optional[float]] = field(default_factory=dict)
    target: str = ""
    # Judges the ratio (or the value, without a reference) of one pinning.
    meets: Optional[Callable[[float], bool]] = None
    judged: tuple[str, ...] = MODES
    # The target applies to the value even where a reference is shown.
    judge_value: bool = False
    note: str = ""

    def ratio(self, mode: str) -> Optional[float]:
        value, reference = self.values.get(mode), self.reference_values.get(mode)
        if value is None or not reference:
            return None
        return value / reference

    def verdict(self) -> str:
        if self.meets is None:
            return ""
        results = []
        for mode in self.judged:
            judged = self.ratio(mode) if self.reference_values and not self.judge_value else self.values.get(mode)
            if judged is None:
                return "not measured"
            results.append(self.meets(judged))
        return "yes" if all(results) else "**no**"


def shown(value: Optional[float], unit: str) -> str:
    if value is None:
        return "-"
    if abs(value) >= 100 or value == int(value):
        text = f"{value:,.0f}"
    elif abs(value) >= 10:
        text = f"{value:.1f}"
    else:
        text = f"{value:.2f}"
    return f"{text} {unit}".strip()


def print_markdown(header: Sequence[str], rows: Sequence[Sequence[str]]) -> None:
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def print_rows(rows: list[Row]) -> None:
    lines = []
    for row in rows:
        reference = row.reference
        if row.reference_values:
            reference += " (" + " / ".join(shown(row.reference_values.get(m), row.unit) for m in MODES) + ")"
        ratios = [row.ratio(m) for m in MODES]
        ratio = " / ".join(f"{r:.2f}" for r in ratios) if any(r is not None for r in ratios) else ""
        lines.append((row.figure + (f" ({row.note})" if row.note else ""), shown(row.values.get("unpinned"), row.unit),
                      shown(row.values.get("pinned"), row.unit), reference, ratio, row.target, row.verdict()))
    print_markdown(("figure", "unpinned", "pinned", "reference (unpinned / pinned)", "ratio", "target", "met"), lines)


def median_of(results: dict[str, Optional[dict[str, Any]]], key: str) -> dict[str, Optional[float]]:
    values = {}
    for mode in MODES:
        result = results.get(mode)
        found = result.get(key) if result else None
        values[mode] = statistics.median(found) if found else None
    return values


def native_value(results: dict[str, dict[str, dict[str, float]]], name: str, key: str,
                 scale: float = 1.0) -> dict[str, Optional[float]]:
    return {mode: (results[mode][name][key] * scale if name in results.get(mode, {}) else None) for mode in MODES}


def constant(value: float) -> dict[str, Optional[float]]:
    return {mode: value for mode in MODES}


def machine() -> str:
    model = ""
    try:
        with open("/proc/cpuinfo") as info:
            model = next((line.split(":", 1)[1].strip() for line in info if line.startswith("model name")), "")
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0))
    return f"{os.cpu_count()} cores ({usable} usable by this process){', ' + model if model else ''}"


def load() -> str:
    return ", ".join(f"{value:.2f}" for value in os.getloadavg())


def main() -> int:
    global RUNTIME_DIR
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--calls", type=int, default=5000, help="calls per batch (default 5000)")
    parser.add_argument("--batches", type=int, default=7, help="measured batches (default 7)")
    parser.add_argument("--runs", type=int, default=15, help="runs of each command timed end to end (default 15)")
    parser.add_argument("--notifications", type=int, default=20000, help="notifications for the delivery rate")
    parser.add_argument("--busy-notifications", type=int, default=16000,
                        help="notifications streamed at 8,000/s beside a busy thread (default 16000: 2 s)")
    parser.add_argument("--native", help="the roundtrip_bench binary, for the native figures")
    parser.add_argument("--throughput", help="the throughput_bench binary, for the native bulk figures")
    parser.add_argument("--umockdev", help="libvirtual_usb_umockdev.so: also measure the real hidapi/libusb stack")
    parser.add_argument("--child", choices=sorted(CHILDREN), help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    parser.add_argument("words", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        result = CHILDREN[args.child](args)
        with open(args.result, "w") as out:
            json.dump(result, out)
        return 0

    RUNTIME_DIR = tempfile.mkdtemp(prefix="bench-runtime-")
    try:
        return report(args)
    finally:
        shutil.rmtree(RUNTIME_DIR, ignore_errors=True)


def report(args: argparse.Namespace) -> int:
    started_load = load()
    python = sys.executable
    bindir = os.path.dirname(python)
    cli = os.path.join(bindir, "rirevovozo") if os.path.exists(os.path.join(bindir, "rirevovozo")) \
        else shutil.which("rirevovozo") or "rirevovozo"

    python_results: dict[str, Optional[dict[str, Any]]] = {}
    umockdev_results: dict[str, Optional[dict[str, Any]]] = {}
    native: dict[str, dict[str, dict[str, float]]] = {}
    throughput: dict[str, dict[str, dict[str, float]]] = {}
    startup: dict[str, dict[str, list[float]]] = {}
    runner = [python, "-m", "rirevovozo.virtual", "run", "--"]
    commands = {
        "pass": [python, "-c", "pass"],
        "import": [python, "-c", "import rirevovozo"],
        "cli": [cli, "--virtual", "i2cget", "-y", "0", "0x48", "0x00", "w"],
        "runner import": [*runner, python, "-c", "import rirevovozo"],
        "runner cli": [*runner, cli, "i2cget", "-y", "0", "0x48", "0x00", "w"],
    }
    child_env = dict(os.environ, RIREVOVOZO_VIRTUAL_RUNTIME_DIR=RUNTIME_DIR)
    for mode in MODES:
        print(f"measuring {mode} ...", file=sys.stderr)
        python_results[mode] = run_child("python", mode, args, env=child_env)
        if args.umockdev:
            umockdev_env = dict(child_env, VUSB_LIBRARY=os.path.abspath(args.umockdev))
            # The stand-ins must not shadow the real libraries there.
            umockdev_env["LD_PRELOAD"] = " ".join(
                p for p in umockdev_env.get("LD_PRELOAD", "").split() if "libvirtual_usb" not in p)
            umockdev_results[mode] = run_child("umockdev", mode, args, wrapper=("umockdev-wrapper",), env=umockdev_env)
        if args.native:
            native[mode] = google_benchmark(
                args.native, "^BM_(StatusOnlyRoundTrip|FloorRoundTrip)/|^BM_VirtualAdaptersInParallel", mode)
        if args.throughput:
            throughput[mode] = google_benchmark(args.throughput, "/1024/", mode)
        startup[mode] = command_seconds(commands, args.runs, mode)
    cli_frames = {}
    for words in CLI_COMMANDS:
        result = run_child("cli-frames", "unpinned", args, extra=words.split(), env=user_env())
        if result is not None and result["code"] == 0:
            cli_frames[words] = result["round_trips"]
        else:
            print(f"  (round trips of '{words}' not counted: exit code {result and result['code']})", file=sys.stderr)
    tour = run_child("tour-frames", "unpinned", args, wrapper=(python, "-m", "rirevovozo.virtual", "run", "--"),
                     extra=[os.path.join(ROOT, "examples", "tour.py")], env=user_env())
    finished_load = load()

    print(f"Machine: {machine()}; load average (1, 5, 15 min) {started_load} at the start, "
          f"{finished_load} at the end.")
    print("Pinned: `taskset -c 0` (caller, reader thread and simulated device on one core); unpinned: as programs "
          "run. Medians; the simulated device answers at once, so the figures are the host's own costs.")
    print()
    rows = table_rows(python_results, umockdev_results, native, throughput, startup)
    print_rows(rows)
    print()
    print_frames(cli_frames, tour)
    return 0


def table_rows(py: dict[str, Optional[dict[str, Any]]], um: dict[str, Optional[dict[str, Any]]],
               native: dict[str, dict[str, dict[str, float]]], throughput: dict[str, dict[str, dict[str, float]]],
               startup: dict[str, dict[str, list[float]]]) -> list[Row]:
    at_most = lambda bound: (lambda ratio: ratio <= bound)  # noqa: E731
    rows: list[Row] = []
    # Round trips.
    sdk64 = native_value(native, "BM_StatusOnlyRoundTrip/64/real_time", "real_us")
    if any(sdk64.values()):
        rows.append(Row("status-only round trip, native SDK, 64-byte reports", "µs", sdk64,
                        "floor design: hid_write, reader thread's hid_read, one wake-up",
                        native_value(native, "BM_FloorRoundTrip/64/real_time", "real_us"),
                        "≤ 1.3× unpinned", at_most(1.3), ("unpinned",)))
        rows.append(Row("status-only round trip, native SDK, 1024-byte reports", "µs",
                        native_value(native, "BM_StatusOnlyRoundTrip/1024/real_time", "real_us"), "floor design",
                        native_value(native, "BM_FloorRoundTrip/1024/real_time", "real_us")))
    rows.append(Row("status-only round trip from Python (DeviceFacade)", "µs", median_of(py, "sdk_us"),
                    "plain Python on ctypes hidapi with a reader thread, like the SDK",
                    median_of(py, "plain_threaded_us")))
    rows.append(Row("plain Python reading its own answer (no reader thread: deaf while idle)", "µs",
                    median_of(py, "plain_direct_us"), "plain Python with a reader thread",
                    median_of(py, "plain_threaded_us")))
    rows.append(Row("the same call through rirevovozo.open()'s wrapper", "µs", median_of(py, "wrapper_us"),
                    "raw DeviceFacade", median_of(py, "sdk_us"), "≤ 1.2×", at_most(1.2)))
    if um:
        rows.append(Row("status-only round trip from Python, real hidapi/libusb (umockdev tier)", "µs",
                        median_of(um, "umockdev_status_us"), "plain Python with a reader thread, same tier",
                        median_of(um, "umockdev_plain_threaded_us")))
    rows.append(Row("status-only round trip from Python, virtual adapter", "µs", median_of(py, "va_status_us"),
                    "scripted device", median_of(py, "sdk_us")))
    frames = {"none": ("", None), "full-speed": ("1 frame = 1 ms", FULL_SPEED_FRAME_MS * 1e3),
              "high-speed": ("1 microframe = 125 µs", HIGH_SPEED_MICROFRAME_MS * 1e3)}
    for speed, key in USB_TIMINGS.items():
        reference, frame_us = frames[speed]
        rows.append(Row(f"status-only round trip from Python, virtual adapter, usb_timing {speed} (64-byte reports)",
                        "µs", median_of(py, key), reference, constant(frame_us) if frame_us else {}))
    # Throughput, each against the USB limit of what it uses.
    rows.append(Row("i2c_read 1 KiB from Python, 64-byte reports", "MB/s", median_of(py, "i2c_read_64_mb_s"),
                    "full-speed HID: 64 B per 1 ms frame", constant(HID_FULL_SPEED_MB_S)))
    rows.append(Row("i2c_read 1 KiB from Python, 1024-byte reports", "MB/s", median_of(py, "i2c_read_1024_mb_s"),
                    "high-speed HID: 1024 B per 125 µs microframe", constant(HID_HIGH_SPEED_MB_S)))
    rows.append(Row("EEPROM i2c_read 1 KiB from Python, virtual adapter (1024-byte reports)", "MB/s",
                    median_of(py, "va_eeprom_mb_s"), "high-speed HID", constant(HID_HIGH_SPEED_MB_S)))
    rows.append(Row("EEPROM i2c_read_bulk 32 KiB from Python, virtual adapter", "MB/s", median_of(py, "va_bulk_mb_s"),
                    "high-speed bulk: 13 × 512 B per microframe", constant(BULK_HIGH_SPEED_MB_S)))
    if any(throughput.values()):
        rows.append(Row("bulk read 32 KiB, native, scripted device", "MB/s",
                        native_value(throughput, "BM_BulkRead32KiB/1024/real_time", "bytes_s", 1e-6),
                        "the same 32 KiB as 1 KiB HID reads",
                        native_value(throughput, "BM_HidRead32KiBIn1KiB/1024/real_time", "bytes_s", 1e-6),
                        note="host side only: the device side is a memory copy"))
        rows.append(Row("bulk write 32 KiB, native, scripted device", "MB/s",
                        native_value(throughput, "BM_BulkWrite32KiB/1024/real_time", "bytes_s", 1e-6),
                        "the same 32 KiB as 1 KiB HID writes",
                        native_value(throughput, "BM_HidWrite32KiBIn1KiB/1024/real_time", "bytes_s", 1e-6),
                        note="host side only: the device side is a memory copy, no USB in it"))
    # Notifications.
    rows.append(Row("notifications to a Python callback, as fast as they are taken", "/s", median_of(py, "notify_rate"),
                    "one report per microframe", constant(REPORTS_PER_S)))
    busy = {mode: (py[mode] or {}).get("notify_busy") for mode in MODES}
    lost = {mode: (b["sent"] - b["received"] + 0.0) if b else None for mode, b in busy.items()}
    sent = next((b for b in busy.values() if b), None)
    rows.append(Row("notifications lost at 8,000/s while another Python thread computes", "", lost,
                    f"of {sent['sent']:,} sent" if sent else "", {}, "0", lambda value: value == 0))
    dropped = {mode: (b["dropped"] + 0.0) if b else None for mode, b in busy.items()}
    rows.append(Row("... of which the SDK's queue dropped", "", dropped))
    rows.append(Row("... pace the device side kept", "/s", {m: b["rate"] if b else None for m, b in busy.items()},
                    "8,000/s asked", constant(REPORTS_PER_S)))
    rows.append(Row("asynchronous requests answered into a callback", "/s", median_of(py, "async_rate"),
                    "blocking calls from Python", {m: (1e6 / v if v else None)
                                                   for m, v in median_of(py, "sdk_us").items()}))
    rows.append(Row("CPU of an idle connected device", "% of a core", median_of(py, "idle_cpu"), "", {}, "≤ 0.5 %",
                    at_most(0.5)))
    # Disconnect.
    # Judged on the value; the reference is what the USB library's own close takes.
    rows.append(Row("disconnect() of an idle connection, preload tier", "ms", median_of(py, "disconnect_ms"),
                    "hid_close alone", median_of(py, "hid_close_ms"), "≤ 2 ms", at_most(2.0), judge_value=True))
    if um:
        rows.append(Row("disconnect() of an idle connection, umockdev tier (real hidapi/libusb)", "ms",
                        median_of(um, "umockdev_disconnect_ms"), "hid_close alone, same tier",
                        median_of(um, "umockdev_hid_close_ms"), "≤ 2 ms", at_most(2.0), judge_value=True))
    # Start-up.
    ms = {mode: {name: statistics.median(times) * 1e3 for name, times in startup[mode].items() if times}
          for mode in startup}

    def start(name: str) -> dict[str, Optional[float]]:
        return {mode: ms.get(mode, {}).get(name) for mode in MODES}

    rows.append(Row("`python3 -c 'import rirevovozo'`", "ms", start("import"), "`python3 -c pass`", start("pass")))
    rows.append(Row("`rirevovozo --virtual i2cget -y 0 0x48 0x00 w`", "ms", start("cli"), "`python3 -c pass`",
                    start("pass"), "≤ 4×", at_most(4.0)))
    rows.append(Row("`python3 -m rirevovozo.virtual run -- rirevovozo i2cget -y 0 0x48 0x00 w`", "ms",
                    start("runner cli"), "the runner with `python3 -c 'import rirevovozo'`", start("runner import"),
                    "≤ 1.3×", at_most(1.3)))
    # Adapters in parallel.
    one = native_value(native, "BM_VirtualAdaptersInParallel/real_time/threads:1", "items_s")
    if any(one.values()):
        cores = len(os.sched_getaffinity(0))
        for threads in (1, 2, 4):
            ceiling = f"ceiling here {min(threads, cores)}× unpinned, 1× pinned"
            target, meets, judged = "", None, MODES
            if threads == 4:
                target = "≥ 3× (on 4 cores or more)"
                if cores >= 4:
                    meets, judged = (lambda ratio: ratio >= 3.0), ("unpinned",)
                else:
                    target += f"; {cores} cores here: ≥ {0.75 * cores:.1f}× of the {cores}× ceiling"
                    meets, judged = (lambda ratio, c=cores: ratio >= 0.75 * c), ("unpinned",)
            rows.append(Row(f"virtual adapters on {threads} thread(s), calls/s together", "/s",
                            native_value(native, f"BM_VirtualAdaptersInParallel/real_time/threads:{threads}",
                                         "items_s"), f"one adapter on one thread; {ceiling}", one, target, meets,
                            judged))
    return rows


def print_frames(cli_frames: dict[str, list[list[int]]], tour: Optional[dict[str, Any]]) -> None:
    """Round trips per command and per tour step, with the least time they
    would take on USB: full speed (64-byte reports, 1 ms frames) and high
    speed (1024-byte reports, 125 us microframes)."""
    print("Round trips on the virtual adapter, and the least time they would take on USB: one report per "
          "(micro)frame each way, a round trip (reports out + reports in - 1) (micro)frames; full speed: "
          "64-byte reports, 1 ms frames; high speed: 1024-byte reports, 125 µs microframes (bulk payloads "
          "not included).")
    print()
    lines = []
    for words, round_trips in cli_frames.items():
        target = "  (target ≤ 5)" if words == "info" else ""
        lines.append((f"`rirevovozo {words}`", f"{len(round_trips)}{target}",
                      shown(usb_ms(round_trips, 64, FULL_SPEED_FRAME_MS), "ms"),
                      shown(usb_ms(round_trips, 1024, HIGH_SPEED_MICROFRAME_MS), "ms")))
    print_markdown(("command", "round trips", "at full speed", "at high speed"), lines)
    if not tour or not tour.get("steps"):
        print("\n(the tour's round trips were not counted)")
        return
    print()
    lines = []
    total: list[list[int]] = []
    for step in tour["steps"]:
        round_trips = step["round_trips"]
        total += round_trips
        lines.append((step["step"] + ("" if step["ok"] else " (FAILED)"), str(len(round_trips)),
                      shown(usb_ms(round_trips, 64, FULL_SPEED_FRAME_MS), "ms"),
                      shown(usb_ms(round_trips, 1024, HIGH_SPEED_MICROFRAME_MS), "ms"), shown(step["ms"], "ms")))
    lines.append(("**the whole tour**", str(len(total)), shown(usb_ms(total, 64, FULL_SPEED_FRAME_MS), "ms"),
                  shown(usb_ms(total, 1024, HIGH_SPEED_MICROFRAME_MS), "ms"),
                  shown(sum(step["ms"] for step in tour["steps"]), "ms")))
    print_markdown(("tour step", "round trips", "at full speed", "at high speed", "on the virtual adapter, frames logged"),
                   lines)


if __name__ == "__main__":
    sys.exit(main())
