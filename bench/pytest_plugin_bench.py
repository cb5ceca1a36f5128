"""What the pytest plugin costs, as a user's pytest run sees it.

    python3 bench/pytest_plugin_bench.py [--tests N] [--runs R]

Prints, in the median of R runs:

* the fixtures' cost per test: the set-up and teardown time of a test that
  takes ``rirevovozo_device`` (and ``virtual_adapter``) on the virtual adapter
  (a fresh adapter plugged, opened, closed and unplugged), beside an empty
  test's; and the same test replayed from its recording;
* the project's end-to-end tests of the virtual adapter
  (tests/python/test_virtual_adapter.py) run on the virtual adapter, run
  while recording, and replayed from those recordings: the time pytest
  reports for the tests (set-up, call and teardown of each, summed) and the
  whole pytest process.

Each pytest starts the way a user's does, without the virtual USB layer in
its environment: the plugin runs it again under the virtual adapter's runner
(the process figures include that). The package must be installed.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
END_TO_END = ROOT / "tests" / "python" / "test_virtual_adapter.py"

# Sums the phases' durations as pytest measured them, per phase.
TIMING_CONFTEST = '''
import json
import os

_totals = {"setup": 0.0, "call": 0.0, "teardown": 0.0, "tests": 0}


def pytest_runtest_logreport(report):
    _totals[report.when] += report.duration
    if report.when == "call":
        _totals["tests"] += 1


def pytest_unconfigure(config):
    with open(os.environ["BENCH_TIMES"], "w") as out:
        json.dump(_totals, out)
'''

# The project's end-to-end tests use fixtures of the project's own conftest
# (sim, vdev, notes); here they come from the plugin's.
BRIDGE_CONFTEST = TIMING_CONFTEST + '''
import queue

import pytest

DELIVERY_WAIT_S = 5.0


class Collector:
    def __init__(self):
        self.items = queue.Queue()

    def __call__(self, notification):
        self.items.put(notification)

    def next(self, timeout=DELIVERY_WAIT_S):
        try:
            return self.items.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("no notification was delivered in time")


def plug_virtual_adapter(*args, **kwargs):
    raise RuntimeError("not in the benchmark")


# Tests that plug adapters of their own through the project's fixtures.
PROJECT_FIXTURES = {"virtual_library", "vusb_lib", "virtual_usb"}


def pytest_collection_modifyitems(config, items):
    kept = [item for item in items if not PROJECT_FIXTURES & set(item.fixturenames)]
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept


@pytest.fixture
def sim(virtual_adapter):
    return virtual_adapter


@pytest.fixture
def notes():
    return Collector()


@pytest.fixture
def vdev(rirevovozo_device, notes):
    rirevovozo_device.raw.on_notification(notes)
    yield rirevovozo_device.raw
    rirevovozo_device.raw.on_notification(None)
'''


def fixture_tests(count: int) -> str:
    return f'''
import pytest


@pytest.mark.parametrize("n", range({count}))
def test_empty(n):
    pass


@pytest.mark.parametrize("n", range({count}))
def test_device(rirevovozo_device, n):
    pass


@pytest.mark.parametrize("n", range({count}))
def test_device_and_control(rirevovozo_device, virtual_adapter, n):
    pass
'''


def environment() -> dict[str, str]:
    """This environment without the virtual USB layer (a sanitizer runtime stays)."""
    env = dict(os.environ)
    kept = [e for e in env.pop("LD_PRELOAD", "").replace(" ", ":").split(":")
            if Path(e).name.startswith(("libasan", "libtsan", "libubsan", "libclang_rt."))]
    if kept:
        env["LD_PRELOAD"] = ":".join(kept)
    return env


def pytest_run(folder: Path, *args: str) -> tuple[float, dict[str, float]]:
    """(seconds of the whole process, the phases' sums) of one pytest run."""
    times = folder / "times.json"
    env = dict(environment(), BENCH_TIMES=str(times))
    started = time.perf_counter()
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args],
                            cwd=folder, env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - started
    if result.returncode != 0:
        sys.exit(f"pytest {' '.join(args)} failed:\n{result.stdout}\n{result.stderr}")
    return elapsed, json.loads(times.read_text())


def median_run(runs: int, folder: Path, *args: str, before=None) -> tuple[float, dict[str, float]]:
    samples = []
    for _ in range(runs):
        if before is not None:
            before()
        samples.append(pytest_run(folder, *args))
    process = statistics.median(s[0] for s in samples)
    phases = {key: statistics.median(s[1][key] for s in samples) for key in samples[0][1]}
    return process, phases


def default_scene_toml() -> str:
    """The default scene's text, from the installed package."""
    from rirevovozo.virtual.scene import DEFAULT_SCENE_TOML

    return DEFAULT_SCENE_TOML


def per_test_ms(phases: dict[str, float], count: int, *names: str) -> float:
    return sum(phases[name] for name in names) / count * 1000


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", type=int, default=200, help="tests per kind for the fixture cost")
    parser.add_argument("--runs", type=int, default=3, help="runs of each figure (the median is shown)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="plugin-bench-") as scratch:
        base = Path(scratch)
        rows: list[tuple[str, str]] = []

        fixtures = base / "fixtures"
        fixtures.mkdir()
        (fixtures / "conftest.py").write_text(TIMING_CONFTEST)
        (fixtures / "test_fixtures.py").write_text(fixture_tests(args.tests))
        plans = [
            ("set-up + teardown of an empty test", "test_empty[", ["--rirevovozo-virtual"]),
            ("... with rirevovozo_device (virtual adapter)", "test_device[", ["--rirevovozo-virtual"]),
            ("... with rirevovozo_device and virtual_adapter", "test_device_and_control[", ["--rirevovozo-virtual"]),
            ("... with rirevovozo_device, recording", "test_device[",
             ["--rirevovozo-virtual", "--rirevovozo-record", "rec"]),
            ("... with rirevovozo_device, replayed", "test_device[", ["--rirevovozo-replay", "rec"]),
        ]
        empty = 0.0
        for label, selection, options in plans:
            _, phases = median_run(args.runs, fixtures, "-k", selection, *options)
            cost = per_test_ms(phases, args.tests, "setup", "teardown")
            if not empty:
                empty = cost
                rows.append((label, f"{cost:.3f} ms"))
            else:
                rows.append((label, f"{cost:.3f} ms (+{cost - empty:.3f} ms)"))

        e2e = base / "e2e"
        e2e.mkdir()
        (e2e / "conftest.py").write_text(BRIDGE_CONFTEST)
        shutil.copy(END_TO_END, e2e / END_TO_END.name)
        # The tests expect the default scene with its parts taking no time, as
        # the project's own fixture plugs it (an EEPROM in its write cycle
        # does not answer).
        (e2e / "scene.toml").write_text("time_scale = 0\n" + default_scene_toml())
        virtual_option = f"--rirevovozo-virtual={e2e / 'scene.toml'}"
        # test_notification_arrives_... waits 1.5 s for an answer held back
        # on purpose, which hides the rest in the sum: shown both with and
        # without it.
        late = "test_notification_arrives_while_a_blocking_call_waits"
        for select, what in (([], ""), (["-k", f"not {late}"], ", without the late answer")):
            shutil.rmtree(e2e / "rec", ignore_errors=True)
            virtual = median_run(args.runs, e2e, *select, virtual_option)
            recording = median_run(args.runs, e2e, *select, virtual_option, "--rirevovozo-record", "rec",
                                   before=lambda: shutil.rmtree(e2e / "rec", ignore_errors=True))
            replay = median_run(args.runs, e2e, *select, "--rirevovozo-replay", "rec")
            count = int(virtual[1]["tests"])
            for name, (process, phases) in (("on the virtual adapter", virtual), ("recording", recording),
                                             ("replayed", replay)):
                tests = sum(phases[k] for k in ("setup", "call", "teardown"))
                rows.append((f"{count} end-to-end tests{what}, {name}",
                             f"tests {tests * 1000:.0f} ms, process {process:.2f} s"))
            ratio = sum(replay[1][k] for k in ("setup", "call", "teardown")) / sum(
                virtual[1][k] for k in ("setup", "call", "teardown"))
            rows.append((f"replayed / on the virtual adapter{what}", f"{ratio:.2f}"))

    width = max(len(name) for name, _ in rows)
    print(f"| {'pytest plugin'.ljust(width)} | median of {args.runs} |")
    print(f"|{'-' * (width + 2)}|---|")
    for name, value in rows:
        print(f"| {name.ljust(width)} | {value} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
