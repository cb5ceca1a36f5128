"""What a labgrid place costs: one GPIO toggle and one console line round
trip through rirevovozo.Device directly, through a local place
(rirevovozo.labgrid's drivers) and through a remote one (a coordinator and
rirevovozo-labgrid-exporter started here on 127.0.0.1), on a plugged-in
virtual adapter (default scene: the UART is a loopback, so a line comes back
as sent; its answers come at once, so these are the host side's costs).

* GPIO toggle: one level change of an output pin (``gpio_digital_write``;
  the driver's ``set``).
* Console line: a 32-byte line sent and its echo received whole
  (``uart_send_message`` and the notifications; the console driver's
  ``sendline`` and ``expect``).

Each figure is the median of several rounds of many operations. Run it from
a directory outside the source tree, with the package installed
(scripts/bench.sh does so):

    RIREVOVOZO_VIRTUAL_LIBDIR=<build>/sim/usb python bench/labgrid_bench.py

It only reports figures; it sets no thresholds.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Callable

SERIAL = "BENCH-1"
PLACE = "bench-1"
LINE = "the quick brown fox jumps over."  # 31 characters and the newline: 32 bytes
BIN = Path(sys.executable).parent
WAIT_S = 60.0

DRIVERS = """
    drivers:
      - RirevovozoDriver: {}
      - RirevovozoGpioDriver:
          name: reset
          pin: 1
      - RirevovozoConsoleDriver: {}
"""
LOCAL = f"""
imports: [rirevovozo.labgrid]
targets:
  main:
    resources:
      RirevovozoAdapter:
        serial: {SERIAL}
""" + DRIVERS
REMOTE = f"""
imports: [rirevovozo.labgrid]
targets:
  main:
    resources:
      RemotePlace:
        name: {PLACE}
""" + DRIVERS
EXPORTER = f"""
{PLACE}:
  RirevovozoAdapter:
    serial: {SERIAL}
    listen: 127.0.0.1
"""


def per_operation(operation: Callable[[int], None], count: int, rounds: int) -> float:
    """The median time of one `operation`, over `rounds` rounds of `count`."""
    operation(0)  # warm up
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for index in range(count):
            operation(index)
        times.append((time.perf_counter() - start) / count)
    return statistics.median(times)


# --------------------------------------------------------------------------- in a process under the runner


def measure_direct(count: int, rounds: int) -> dict[str, float]:
    import rirevovozo
    from rirevovozo import GpioFunctionality, UartBaudRate, UartDataSize, UartHwHandshake, UartParity, UartStopBit

    with rirevovozo.open(SERIAL) as dev:
        dev.gpio_configure_pin(0, GpioFunctionality.DIGITAL_OUTPUT, 0)
        toggle = per_operation(lambda index: dev.gpio_digital_write(0, index & 1), count, rounds)
        dev.uart_init(UartBaudRate.BAUD_115200, UartHwHandshake.DISABLED, UartParity.NONE, UartDataSize.BITS_8,
                      UartStopBit.ONE)
        line = (LINE + "\n").encode()
        received = bytearray()
        arrived = threading.Condition()

        def collect(note: Any) -> None:
            if isinstance(note, rirevovozo.UartRxNotification):
                with arrived:
                    received.extend(bytes(note.data))
                    arrived.notify()

        dev.on_notification(collect)

        def round_trip(index: int) -> None:
            dev.uart_send_message(line)
            with arrived:
                if not arrived.wait_for(lambda: len(received) >= len(line), WAIT_S):
                    raise TimeoutError("the echo did not come back")
                del received[:len(line)]

        console = per_operation(round_trip, count, rounds)
        dev.on_notification(None)
    return {"gpio": toggle, "console": console}


def measure_place(environment: str, count: int, rounds: int) -> dict[str, float]:
    from labgrid import Environment

    target = Environment(config_file=environment).get_target()
    reset = target.get_driver("DigitalOutputProtocol", name="reset")
    toggle = per_operation(lambda index: reset.set(bool(index & 1)), count, rounds)
    console = target.get_driver("ConsoleProtocol")

    def round_trip(index: int) -> None:
        console.sendline(LINE)
        console.expect(LINE + "\n", timeout=WAIT_S)

    return {"gpio": toggle, "console": per_operation(round_trip, count, rounds)}


# --------------------------------------------------------------------------- the conductor


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def _under_runner(*argv: str) -> list[str]:
    return [sys.executable, "-m", "rirevovozo.virtual", "run", "--", *argv]


def _measure(env: dict[str, str], *argv: str) -> dict[str, float]:
    result = subprocess.run(_under_runner(sys.executable, __file__, *argv), env=env, capture_output=True, text=True,
                            timeout=600)
    if result.returncode != 0:
        raise RuntimeError(f"{argv} failed:\n{result.stdout}\n{result.stderr}")
    return json.loads(result.stdout.strip().splitlines()[-1])  # type: ignore[no-any-return]


class _Started:
    def __init__(self, argv: list[str], log: Path, env: dict[str, str], ready: str, cwd: Path) -> None:
        self.log = log
        with open(log, "wb") as output:
            self.process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=output,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + WAIT_S
        while ready not in log.read_text(errors="replace"):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{argv[:3]} did not get ready:\n{log.read_text(errors='replace')}")
            time.sleep(0.05)

    def stop(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(WAIT_S)


def conduct(count: int, rounds: int) -> list[tuple[str, dict[str, float]]]:
    from rirevovozo.virtual import background

    with tempfile.TemporaryDirectory(prefix="labgrid-bench-") as folder:
        work = Path(folder)
        env = {name: value for name, value in os.environ.items() if not name.startswith("LG_")}
        env.pop("LD_PRELOAD", None)
        env.pop("RIREVOVOZO_DEVICE", None)
        env[background.RUNTIME_VARIABLE] = os.environ[background.RUNTIME_VARIABLE] = str(work / "runtime")
        (work / "local.yaml").write_text(LOCAL)
        (work / "remote.yaml").write_text(REMOTE)
        (work / "exporter.yaml").write_text(EXPORTER)
        background.plug(serial=SERIAL)
        started: list[_Started] = []
        try:
            rows = [("rirevovozo.Device", _measure(env, "--direct", str(count), str(rounds))),
                    ("local place", _measure(env, "--place", str(work / "local.yaml"), str(count), str(rounds)))]
            address = f"127.0.0.1:{_free_port()}"
            started.append(_Started([str(BIN / "labgrid-coordinator"), "-l", address], work / "coordinator.log",
                                    env, "Coordinator ready", work))
            started.append(_Started(_under_runner(str(BIN / "rirevovozo-labgrid-exporter"), "-c", address, "-n",
                                                  "bench", "--hostname", "127.0.0.1", str(work / "exporter.yaml")),
                                    work / "exporter.log", env, "Exporter ready", work))
            client = [str(BIN / "labgrid-client"), "-x", address, "-p", PLACE]
            for command in (["create"], ["add-match", f"bench/{PLACE}/*"], ["acquire"]):
                subprocess.run(client + command, env=env, check=True, capture_output=True, timeout=WAIT_S)
            remote_env = dict(env, LG_COORDINATOR=address)
            rows.append(("remote place (127.0.0.1)",
                         _measure(remote_env, "--place", str(work / "remote.yaml"), str(count), str(rounds))))
            subprocess.run(client + ["release"], env=env, capture_output=True, timeout=WAIT_S)
        finally:
            for process in reversed(started):
                process.stop()
            background.unplug(SERIAL)
    return rows


def _show(seconds: float) -> str:
    return f"{seconds * 1e6:,.0f} µs" if seconds < 0.01 else f"{seconds * 1e3:,.1f} ms"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=200, help="operations per round")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--direct", nargs=2, type=int, metavar=("COUNT", "ROUNDS"), help=argparse.SUPPRESS)
    parser.add_argument("--place", nargs=3, metavar=("ENV", "COUNT", "ROUNDS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.direct:
        print(json.dumps(measure_direct(*args.direct)))
        return 0
    if args.place:
        print(json.dumps(measure_place(args.place[0], int(args.place[1]), int(args.place[2]))))
        return 0
    rows = conduct(args.count, args.rounds)
    direct = rows[0][1]
    print(f"labgrid (median of {args.rounds} rounds of {args.count}; virtual adapter, this machine)")
    print()
    print("| operation | GPIO toggle | ratio | console line round trip (32 B) | ratio |")
    print("|---|---|---|---|---|")
    for name, figures in rows:
        print(f"| {name} | {_show(figures['gpio'])} | {figures['gpio'] / direct['gpio']:.1f} | "
              f"{_show(figures['console'])} | {figures['console'] / direct['console']:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
