"""Instructions per operation on the host's side, counted with callgrind.

Wall-clock figures on a shared machine swing by a factor of ten; instruction
counts do not move with the machine's load. Each figure runs its operation
twice under ``valgrind --tool=callgrind`` (every thread counted: the caller,
the reader thread, the notification thread), with a small and a large repeat
count, and divides the difference by the extra repeats, so start-up and
tear-down drop out; where threads hand work to each other the figure is the
median of three such measurements (it moves by a few percent with where
callgrind switches threads).

The simulated device runs in the same process, inside the host's hid_write
(and libusb_bulk_transfer), and sends notifications from the thread that
streams them. Its share is left out: collection is switched off inside the
device side's entry points (``--toggle-collect`` on the scripted adapter's
and the virtual adapter's handlers and senders), so what remains is
the host: the link, the SDK or the floor design, and the virtual USB layer's
hid_write/hid_read_timeout, which stand where hidapi and the kernel are.

    python3 bench/instruction_counts.py --build BUILD [--update]

prints each figure beside the count kept in bench/instruction_counts.json and
the change, then the comparisons with their targets (the SDK against the
floor design of bench/floor_link.h, the wrapper of rirevovozo.open() against
the raw class); --update writes the new counts there. Needs valgrind and the
installed package (for the Python figures).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COUNTS_FILE = os.path.join(HERE, "instruction_counts.json")
SMALL, LARGE = 200, 2200
REPEATS = 3

# The device side's entry points: everything the simulated device does runs
# below one of them, on whichever host thread called into the virtual USB layer.
DEVICE_SIDE = (
    "vusb::ScriptedAdapter::onOutputReport*",
    "vadapter::VirtualAdapter::onOutputReport*",
    "vadapter::VirtualAdapter::onBulkOut*",
    "vusb::ScriptedAdapter::pushFrame*",
)
# The virtual USB layer's calls a round trip makes (the device side runs
# inside hid_write): left out too, what remains is the link's own code.
USB_LAYER = ("hid_write", "hid_read_timeout")


def python_operation(mode: str, count: int) -> int:
    """Runs inside callgrind: `count` operations through the Python API."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    import rirevovozo
    import vusb

    bus = vusb.VirtualUsb(vusb.load())
    bus.reset()
    if mode in ("roundtrip", "wrapper"):
        # The virtual adapter answers by itself, inside hid_write (its side
        # is not counted): nothing to script per call from Python.
        from rirevovozo import virtual

        sim = virtual.plug(model=64)
        # The wrapper rirevovozo.open() returns, and the raw class inside it.
        with rirevovozo.open(sim.path, timeout_ms=10000) as wrapper:
            call = wrapper.set_usb_config if mode == "wrapper" else wrapper.raw.set_usb_config
            for _ in range(count):
                call(1, 1, 0)
        sim.close()
        return 0
    device = bus.add_device("/dev/count-adapter")
    adapter = bus.attach_adapter(device)
    facade = rirevovozo.DeviceFacade(timeout_ms=10000)
    if not facade.connect("/dev/count-adapter"):
        return 2
    frame = vusb.notification(0x1481, [2, 1, 1])
    try:
        if mode == "push":
            # The reader dropping frames nobody wants: taken off the
            # notification figure. (One ctypes call sends them all.)
            adapter.stream(frame, count, 0)
            time.sleep(0.5)
        elif mode == "notification":
            done = threading.Event()
            seen = 0

            def on_notification(_note) -> None:
                nonlocal seen
                seen += 1
                if seen == count:
                    done.set()

            facade.on_notification(on_notification)
            adapter.stream(frame, count, 0)
            if count and not done.wait(600):
                return 2
        else:
            return 1
    finally:
        facade.disconnect()
        adapter.detach()
    return 0


def callgrind_total(command: list[str], env: dict[str, str], leave_out: tuple[str, ...]) -> int:
    """Instructions of every thread of `command`, not counting what runs
    inside the functions `leave_out` names (none of them may call another)."""
    # --toggle-collect switches collection off at the start unless told
    # otherwise after it: collect from the start, off inside those functions.
    device_side = [f"--toggle-collect={function}" for function in leave_out]
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        result = subprocess.run(
            ["valgrind", "--tool=callgrind", *device_side, "--collect-atstart=yes", f"--callgrind-out-file={out}",
             *command],
            env=env, capture_output=True, text=True, check=False)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed:\n{result.stderr[-2000:]}")
        with open(out) as data:
            for line in data:
                if line.startswith("totals:") or line.startswith("summary:"):
                    return int(line.split()[1])
    raise RuntimeError("callgrind wrote no total")


def per_operation(command, env, small_count: int = SMALL, large_count: int = LARGE,
                  leave_out: tuple[str, ...] = DEVICE_SIDE, repeats: int = REPEATS) -> float:
    """The median over `repeats` measurements: where threads hand work over,
    the count moves a little with where callgrind switches between them."""
    counts = []
    for _ in range(repeats):
        small = callgrind_total(command(small_count), env, leave_out)
        large = callgrind_total(command(large_count), env, leave_out)
        counts.append((large - small) / (large_count - small_count))
    return statistics.median(counts)


def figures(build: str) -> dict[str, float]:
    driver = os.path.join(build, "bench", "instruction_driver")
    preload = os.path.join(build, "sim", "usb", "libvirtual_usb.so")
    env = dict(os.environ)
    # The virtual adapter's library from the same build as the preloaded layer.
    # A fixed hash seed: with a random one each process lays its start-up
    # dictionaries out differently, and the start-up counts then differ by
    # some hundred thousand instructions, a few hundred per operation after
    # the subtraction.
    python_env = dict(env, LD_PRELOAD=preload, PYTHONMALLOC="malloc", PYTHONHASHSEED="0",
                      RIREVOVOZO_VIRTUAL_LIBDIR=os.path.join(build, "sim", "usb"))
    script = os.path.abspath(__file__)
    return {
        SDK_NATIVE: per_operation(lambda n: [driver, "roundtrip", "64", str(n)], env),
        FLOOR_NATIVE: per_operation(lambda n: [driver, "floor", "64", str(n)], env),
        SDK_NATIVE_OWN: per_operation(lambda n: [driver, "roundtrip", "64", str(n)], env, leave_out=USB_LAYER),
        FLOOR_NATIVE_OWN: per_operation(lambda n: [driver, "floor", "64", str(n)], env, leave_out=USB_LAYER),
        RAW_PYTHON: per_operation(lambda n: [sys.executable, script, "--op", "roundtrip", str(n)], python_env),
        WRAPPER_PYTHON: per_operation(lambda n: [sys.executable, script, "--op", "wrapper", str(n)], python_env),
        "notification from the reader to a Python callback":
            per_operation(lambda n: [sys.executable, script, "--op", "notification", str(n)], python_env)
            - per_operation(lambda n: [sys.executable, script, "--op", "push", str(n)], python_env),
        "packet cut + join of a 1 KiB frame, 64-byte reports":
            per_operation(lambda n: [driver, "packets", "64", str(n)], env, repeats=1),  # one thread: exact
        "packet cut + join of a 1 KiB frame, 1024-byte reports":
            per_operation(lambda n: [driver, "packets", "1024", str(n)], env, repeats=1),
        "32 KiB bulk read from the virtual adapter (its side left out)":
            per_operation(lambda n: [driver, "bulkread", "1024", str(n)], env, 10, 60),
    }


SDK_NATIVE = "status-only round trip, native SDK (64-byte reports)"
FLOOR_NATIVE = "status-only round trip, floor design (64-byte reports)"
SDK_NATIVE_OWN = "status-only round trip, native SDK, the USB layer's hid_write/hid_read_timeout left out too"
FLOOR_NATIVE_OWN = "status-only round trip, floor design, the USB layer's hid_write/hid_read_timeout left out too"
RAW_PYTHON = "status-only round trip from Python, raw DeviceFacade"
WRAPPER_PYTHON = "status-only round trip from Python, rirevovozo.open() wrapper"

# (what is compared, figure, reference, at most this many times the reference)
COMPARISONS = (
    ("status-only round trip: native SDK / floor design", SDK_NATIVE, FLOOR_NATIVE, 1.3),
    ("  the same, both without the USB layer", SDK_NATIVE_OWN, FLOOR_NATIVE_OWN, None),
    ("status-only round trip from Python: wrapper / raw DeviceFacade", WRAPPER_PYTHON, RAW_PYTHON, 1.2),
)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", help="build tree with bench/instruction_driver and the virtual USB layer")
    parser.add_argument("--update", action="store_true", help="write the counts to bench/instruction_counts.json")
    parser.add_argument("--op", nargs=2, metavar=("MODE", "COUNT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.op:
        return python_operation(args.op[0], int(args.op[1]))
    if not args.build:
        parser.error("--build is required")

    kept = {}
    if os.path.exists(COUNTS_FILE):
        with open(COUNTS_FILE) as counts:
            kept = json.load(counts)
    measured = figures(args.build)
    width = max(len(name) for name in measured)
    print("Host-side instructions per operation (callgrind; the simulated device's handlers left out)")
    print(f"{'figure':{width}s} {'now':>10s} {'kept':>10s} {'change':>8s}")
    for name, value in measured.items():
        before = kept.get(name)
        change = f"{(value - before) / before * 100:+7.1f}%" if before else "     new"
        print(f"{name:{width}s} {value:10.0f} {before if before else 0:10.0f} {change}")
    print()
    print(f"{'comparison':{width}s} {'ratio':>10s}  target   met")
    for label, figure, reference, bound in COMPARISONS:
        ratio = measured[figure] / measured[reference]
        verdict = f"<= {bound:<4}  {'yes' if ratio <= bound else 'NO'}" if bound else ""
        print(f"{label:{width}s} {ratio:10.2f}  {verdict}")
    if args.update:
        with open(COUNTS_FILE, "w") as counts:
            json.dump({name: round(value) for name, value in measured.items()}, counts, indent=2)
            counts.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
