"""Soak: many mixed blocking calls on the virtual adapter, notifications
interleaved, a second thread sharing the facade.

    python3 tests/soak/soak.py [--calls N]      (default 1,000,000)

Run it under ``python3 -m rirevovozo.virtual run --time-scale 0 --`` (the
test suite does): it writes the EEPROM and reads it back at once, which a
part in its write cycle would refuse. It samples the resident memory every
1% of the calls and fails (exit 1) when a call fails, when memory grows by
more than --rss-bound-kib after the first 10% (the warm-up), or when the
facade's counters show answers or notifications lost. It prints what it saw.
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time

import rirevovozo
from rirevovozo import virtual

EEPROM, SENSOR = 0x50, 0x48
PULL_UP = rirevovozo.I2cPullUp.KOHM_4_7.value


def rss_kib() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--rss-bound-kib", type=int, default=8 * 1024)
    args = parser.parse_args()

    sim = virtual.adapter() if virtual.is_running() else virtual.plug()
    dev = rirevovozo.DeviceFacade(timeout_ms=5000)
    if not dev.connect(sim.path):
        print("could not connect to the virtual adapter", file=sys.stderr)
        return 1

    seen = {"uart": 0, "gpio": 0, "other": 0}

    def on_notification(note) -> None:
        if isinstance(note, rirevovozo.UartRxNotification):
            seen["uart"] += 1
        elif isinstance(note, rirevovozo.GpioInterruptNotification):
            seen["gpio"] += 1
        else:
            seen["other"] += 1

    dev.on_notification(on_notification)
    dev.i2c_controller_init(0, 400_000, PULL_UP)
    dev.i2c_controller_init(1, 400_000, PULL_UP)
    dev.spi_controller_init(0, 0, 0, 0, 0, 10_000_000)
    u = rirevovozo
    dev.uart_init(u.UartBaudRate.BAUD_115200, u.UartHwHandshake.DISABLED, u.UartParity.NONE, u.UartDataSize.BITS_8,
                  u.UartStopBit.ONE)
    dev.gpio_configure_pin(1, rirevovozo.GpioFunctionality.DIGITAL_INPUT)
    dev.gpio_configure_interrupt(1, rirevovozo.GpioTriggerType.BOTH_EDGES)
    dev.gpio_configure_pin(0, rirevovozo.GpioFunctionality.DIGITAL_OUTPUT, 0)

    failures: list[BaseException] = []
    stop = threading.Event()
    second_calls = 0

    def second_thread() -> None:
        nonlocal second_calls
        try:
            while not stop.is_set():
                if len(dev.i2c_read(1, EEPROM, b"\x00", 8, False)) != 8:
                    raise AssertionError("short read on the second thread")
                second_calls += 1
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    # One mixed round: each kind of call, with the notifications two of them cause.
    page = bytes(range(16))
    level = 0
    uart_sent = gpio_edges = 0

    def one_call(index: int) -> None:
        nonlocal level, uart_sent, gpio_edges
        kind = index % 8
        if kind == 0:
            dev.set_usb_config(1, 1, 0)
        elif kind == 1:
            dev.i2c_write(0, EEPROM, b"\x01\x00", page, False)
        elif kind == 2:
            if dev.i2c_read(0, EEPROM, b"\x01\x00", 16, False) != page:
                raise AssertionError("EEPROM read back differs")
        elif kind == 3:
            dev.i2c_read(0, SENSOR, b"\x00", 2, False)
        elif kind == 4:
            if dev.spi_transfer(b"\x9f", 4)[1:] != bytes([0xEF, 0x40, 0x18]):
                raise AssertionError("JEDEC id differs")
        elif kind == 5:
            dev.uart_send_message(b"soak")
            uart_sent += 1
        elif kind == 6:
            level ^= 1
            dev.gpio_digital_write(0, level)
            gpio_edges += 1
        else:
            dev.gpio_digital_read(1)

    worker = threading.Thread(target=second_thread)
    worker.start()
    samples: list[int] = []
    start = time.perf_counter()
    step = max(args.calls // 100, 1)
    try:
        for index in range(args.calls):
            one_call(index)
            if index % step == 0:
                samples.append(rss_kib())
            if failures:
                break
    except BaseException as error:  # noqa: BLE001 - reported below
        failures.append(error)
    finally:
        stop.set()
        worker.join()
    seconds = time.perf_counter() - start
    time.sleep(0.5)  # the last notifications
    dev.on_notification(None)
    discarded = dev.get_discarded_response_count()
    dropped = dev.get_dropped_notification_count()
    dev.disconnect()

    warm = samples[len(samples) // 10:] or samples
    growth = max(warm) - min(warm) if warm else 0
    print(f"{args.calls} mixed calls and {second_calls} calls from a second thread in {seconds:.1f} s")
    print(f"notifications: {seen['uart']} UART receive for {uart_sent} sent, {seen['gpio']} GPIO for "
          f"{gpio_edges} edges, {seen['other']} other; dropped {dropped}")
    print(f"discarded responses: {discarded}")
    print(f"resident memory after warm-up: {min(warm)} to {max(warm)} KiB (growth {growth} KiB, "
          f"bound {args.rss_bound_kib} KiB)")
    problems = [repr(error) for error in failures]
    if growth > args.rss_bound_kib:
        problems.append("resident memory grew past the bound")
    if discarded:
        problems.append("answers were discarded: every call here gets its own answer")
    # Each message sent and each edge raises one notification; every one is
    # either delivered or counted as dropped (the callback fell behind the
    # bounded queue, or it was still queued at disconnect).
    if seen["uart"] + seen["gpio"] + seen["other"] + dropped != uart_sent + gpio_edges:
        problems.append("notifications went missing without being counted")
    for problem in problems:
        print(f"FAILED: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
