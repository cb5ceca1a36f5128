"""Wall-clock figures of flashrom through the serprog server, beside the same
16 MiB moved by Python loops on the SPI calls, on the virtual adapter's
default scene, its parts taking no time (the flash answers at once and never
is busy, so these are the host side's costs, not the chip's erase and program
times).

* Python loops: the whole chip read with ``spi_transfer`` (1020 data bytes a
  call) and with ``spi_read_bulk`` (32 KiB a call), and written page by page
  with ``spi_transfer`` (write enable, page program, status: three calls a
  page, as flashrom does);
* flashrom, over TCP and over the pseudo-terminal: ``-r`` (whole chip),
  ``-w`` of a random image over a chip full of other data (read, erase,
  program, verify) and ``-E``; each with the SPI operations it took, how
  many of them went over bulk, the time per operation and the CPU the
  serving process used. The chip holds other data before ``-w``, so that
  flashrom erases every sector. flashrom's own start takes about 1 s (its
  synchronisation waits that long), which is in its figures.

Run it with the virtual USB layer preloaded (scripts/bench.sh does so):

    LD_PRELOAD=<build>/sim/usb/libvirtual_usb.so RIREVOVOZO_VIRTUAL_LIBDIR=<build>/sim/usb \\
        python bench/serprog_bench.py

It only reports figures; it sets no thresholds.
"""

from __future__ import annotations

import argparse
import io
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import rirevovozo
from rirevovozo import virtual
from rirevovozo.serprog import SerprogServer

SIZE = 16 * 1024 * 1024
PAGE = 256


def _address(at: int) -> bytes:
    return at.to_bytes(3, "big")


def fill(dev: rirevovozo.Device) -> None:
    """Programs every page with other data, so that a write must erase first."""
    data = bytes(range(PAGE))
    for at in range(0, SIZE, PAGE):
        dev.spi_transfer(b"\x06", 1)
        dev.spi_transfer(b"\x02" + _address(at) + data, 4 + PAGE)


def python_loops(dev: rirevovozo.Device) -> list[tuple[str, float, int]]:
    """(figure, seconds, calls) of the Python loops."""
    rows = []
    chunk = 1020
    start = time.perf_counter()
    calls = 0
    for at in range(0, SIZE, chunk):
        size = min(chunk, SIZE - at)
        dev.spi_transfer(b"\x03" + _address(at), 4 + size)
        calls += 1
    rows.append(("read 16 MiB, spi_transfer loop (1020 B a call)", time.perf_counter() - start, calls))
    start = time.perf_counter()
    for at in range(0, SIZE, 32768):
        dev.spi_read_bulk(b"\x03" + _address(at), 32768)
    rows.append(("read 16 MiB, spi_read_bulk loop (32 KiB a call)", time.perf_counter() - start, SIZE // 32768))
    data = os.urandom(PAGE)
    start = time.perf_counter()
    for at in range(0, SIZE, PAGE):
        dev.spi_transfer(b"\x06", 1)
        dev.spi_transfer(b"\x02" + _address(at) + data, 4 + PAGE)
        dev.spi_transfer(b"\x05", 2)
    rows.append(("program 16 MiB, spi_transfer loop (3 calls a page)", time.perf_counter() - start, 3 * SIZE // PAGE))
    return rows


def flashrom_runs(dev: rirevovozo.Device, program: str, folder: Path, pty: bool) -> list[tuple[str, float, int, int, float]]:
    """(figure, seconds, operations, bulk operations, serving CPU seconds) of flashrom's runs."""
    quiet = io.StringIO()  # the server's notes on clients coming and going
    server = SerprogServer.on_pty(dev, log=quiet) if pty else SerprogServer.listen(dev, ("127.0.0.1", 0), log=quiet)
    thread = threading.Thread(target=server.serve, daemon=True)
    thread.start()
    image = folder / "image.bin"
    image.write_bytes(os.urandom(SIZE))
    rows = []
    try:
        for what, args in (("-r", ["-r", str(folder / "read.bin")]), ("-w", ["-w", str(image)]), ("-E", ["-E"])):
            if what == "-w":
                dev.spi_controller_init(0, 0, 0, 0, 0, 10_000_000)  # flashrom released the pins
                fill(dev)
            port = server.port
            before_ops, before_bulk = port.operations, port.bulk_operations
            cpu = os.times()
            start = time.perf_counter()
            result = subprocess.run([program, "-p", server.flashrom_argument(), *args], capture_output=True, text=True)
            seconds = time.perf_counter() - start
            after = os.times()
            if result.returncode != 0:
                raise SystemExit(f"flashrom {what} failed:\n{result.stdout}{result.stderr}")
            used = (after.user - cpu.user) + (after.system - cpu.system)
            rows.append((f"flashrom {what} over {'the pseudo-terminal' if pty else 'TCP'}", seconds,
                         port.operations - before_ops, port.bulk_operations - before_bulk, used))
    finally:
        server.stop()
        thread.join()
        server.close()
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flashrom", default=shutil.which("flashrom") or "/usr/sbin/flashrom")
    args = parser.parse_args()
    adapter = virtual.plug(time_scale=0)
    try:
        with rirevovozo.open(adapter.path) as dev:
            dev.spi_controller_init(0, 0, 0, 0, 0, 10_000_000)
            print("| figure | time | calls or SPI operations | per operation | over bulk | serving CPU |")
            print("|---|---|---|---|---|---|")
            for name, seconds, calls in python_loops(dev):
                print(f"| {name} | {seconds:.2f} s | {calls} | {seconds / calls * 1e6:.1f} us | | |")
            if not Path(args.flashrom).is_file():
                print(f"(flashrom is not installed at {args.flashrom}: no flashrom figures)")
                return 0
            with tempfile.TemporaryDirectory() as folder:
                for pty in (False, True):
                    for name, seconds, ops, bulk, cpu in flashrom_runs(dev, args.flashrom, Path(folder), pty):
                        print(f"| {name} | {seconds:.2f} s | {ops} | {(seconds - 1) / max(ops, 1) * 1e6:.1f} us "
                              f"| {bulk} | {cpu:.2f} s |")
    finally:
        adapter.close()
    print("\nper operation: flashrom's time less its 1 s start, divided by the operations it took")
    return 0


if __name__ == "__main__":
    sys.exit(main())
