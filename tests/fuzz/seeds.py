"""Writes the seed corpus of each fuzz target into DIR/<target>/.

The seeds are the example frames the tests use (answers, notifications and
their HID reports), laid out as each target reads its input.

    python3 tests/fuzz/seeds.py DIR
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import vusb  # noqa: E402

NOTIFICATIONS = [
    vusb.notification(0x1982, bytes([0x0F, 0xFE, 0x10, 0, 0, 1, 0x06, 0x00, 0x08])),  # I3C hot-join
    vusb.notification(0x1981, bytes([0x08, 0x02, 0xAB, 0xCD])),  # I3C IBI with payload
    vusb.notification(0x1481, bytes([3, 1, 1])),  # GPIO interrupt
    vusb.notification(0x1081, bytes([3, 0, ord("a"), ord("b"), ord("c")])),  # UART receive
    vusb.notification(0x0481, bytes([0, 1, 2])),  # I3C connector event
    vusb.notification(0x0E81, bytes([1, 0, 0, 0x10, 0, 2, 0, 0xAA, 0xBB])),  # SPI target bus event
]

# (call index in sdk_results_fuzz, answer after the transaction id)
ANSWERS = [
    (0, vusb.frame(0, 0x0407, 0, b"\x04Acme")[2:]),
    (2, vusb.frame(0, 0x040E, 0, bytes(12))[2:]),
    (5, vusb.frame(0, 0x0905, 0, b"\x00\x00\x02\xca\xfe")[2:]),
    (6, vusb.frame(0, 0x0906, 0, bytes([0x00, 0x02, 0x01, 0x50, 0x51, 0x34, 0x02]))[2:]),
    (7, vusb.frame(0, 0x0D04, 0, b"\x03\x00\xaa\xbb\xcc")[2:]),
    (9, vusb.frame(0, 0x1906, 0, bytes([1]) + bytes(16))[2:]),
    (13, vusb.frame(0, 0x1920, 0, bytes([6, 0x0F, 0xFE, 0x10, 0, 0, 1]))[2:]),
]


# bulk_fuzz: (read choice, read length, count offset in the answer, command)
EVERYTHING_ENABLED = bytes([0x0F, 0x04, 0, 0, 1, 1, 0xEE, 0xEE, 3]) + b"".join(
    bytes([group, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF]) for group in (2, 3, 6))
BULK_READS = [(0, 16, 7, 0x0908), (1, 16, 6, 0x0D08), (2, 10, 8, 0x190B), (5, 16, 8, 0x0A04)]


def bulk_seed(choice: int, length: int, count_offset: int, command: int, announced: int, data: bytes) -> bytes:
    answer = command.to_bytes(2, "little") + bytes(2)  # after the id: command, status
    answer = answer.ljust(count_offset - 2, b"\0") + announced.to_bytes(2, "little")
    return (bytes([choice]) + length.to_bytes(2, "little")
            + len(EVERYTHING_ENABLED).to_bytes(2, "little") + EVERYTHING_ENABLED
            + len(answer).to_bytes(2, "little") + answer + data)


# adapter_fuzz: request frames as the SDK sends them (id, command, parameters).
REQUESTS = [
    (0x040D, bytes([1, 1, 0])),  # set USB config
    (0x0901, bytes([0]) + (400_000).to_bytes(4, "little") + bytes([5])),  # I2C controller init
    (0x0905, bytes([0, 0x50, 2, 0, 0x10, 0, 16, 0, 0])),  # I2C read
    (0x0906, bytes([0, 1])),  # I2C scan
    (0x0D04, bytes([1, 0, 4, 0, 0x9F])),  # SPI transfer: JEDEC id
    (0x1081, b"ping"),
    (0x040F, b""),  # bulk capabilities
]


def write(directory: str, name: str, data: bytes) -> None:
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as seed:
        seed.write(data)


def main() -> int:
    out = sys.argv[1]
    for index, frame in enumerate(NOTIFICATIONS):
        write(os.path.join(out, "notification_fuzz"), f"frame-{index}", b"\x00" + frame)
        for size, model in ((64, 0), (1024, 1)):
            reports = b""
            for report in vusb.input_reports(frame + bytes(range(200)), size):
                reports += len(report).to_bytes(2, "little") + report
            write(os.path.join(out, "packet_reassembly_fuzz"), f"reports-{index}-{size}", bytes([model]) + reports)
    for index, (choice, length, offset, command) in enumerate(BULK_READS):
        directory = os.path.join(out, "bulk_fuzz")
        write(directory, f"read-{index}", bulk_seed(choice, length, offset, command, length, bytes(range(length))))
        write(directory, f"short-{index}", bulk_seed(choice, length, offset, command, length, bytes(length // 2)))
    sequence = b""
    for index, (command, parameters) in enumerate(REQUESTS):
        request = (index + 1).to_bytes(2, "little") + command.to_bytes(2, "little") + parameters
        entry = b"\x00" + len(request).to_bytes(2, "little") + request
        write(os.path.join(out, "adapter_fuzz"), f"request-{index}", entry)
        sequence += entry
    write(os.path.join(out, "adapter_fuzz"), "sequence", sequence)
    for index, payload in enumerate([bytes([0, 2, 1, 0x50, 0x51, 0x34, 0x02]), bytes(3), b"\x03\x00\xaa\xbb\xcc\xdd"]):
        write(os.path.join(out, "decoders_fuzz"), f"payload-{index}", payload)
    for index, (call, answer) in enumerate(ANSWERS):
        write(os.path.join(out, "sdk_results_fuzz"), f"answer-{index}", bytes([call]) + answer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
