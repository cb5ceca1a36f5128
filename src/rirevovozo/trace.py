"""Traffic traces for PulseView and Wireshark.

Two writers take the :class:`~rirevovozo.device.TrafficEvent` stream of a
:class:`~rirevovozo.device.Device` (``device.add_observer(writer)``):

* :class:`ProtocolDataWriter`: sigrok's ``protocoldata`` text (I2C, SPI or
  UART, one protocol per file: the first event's), for
  ``sigrok-cli -I protocoldata -i FILE`` and PulseView's import;
* :class:`PcapWriter`: I2C as pcap with link type 209 (``LINKTYPE_I2C_LINUX``):
  one record per message, a 5-byte pseudo-header (bus number, then the
  message flags, big-endian, ``0x0001`` for a read) and the address byte
  (address << 1 | read) followed by the data.

:func:`read_pcap` and :func:`read_protocoldata` read both back.

The frame log (time, direction, transaction id, command, status and bytes of
every frame sent and received) is separate: it goes to the
``rirevovozo.trace`` logger at DEBUG level (see :mod:`rirevovozo.device`).
"""

from __future__ import annotations

import re
import struct
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Optional, Union

from .device import TrafficEvent

__all__ = [
    "LINKTYPE_I2C_LINUX",
    "PcapWriter",
    "ProtocolDataWriter",
    "I2cRecord",
    "open_trace",
    "read_pcap",
    "read_protocoldata",
]

LINKTYPE_I2C_LINUX = 209
_PCAP_MAGIC = 0xA1B2C3D4
_I2C_M_RD = 0x0001
_SNAPLEN = 65535


class PcapWriter:
    """Writes I2C messages as a pcap file; other traffic is left out."""

    def __init__(self, path: Union[str, Path]) -> None:
        self._file: IO[bytes] = open(path, "wb")
        self._file.write(struct.pack("<IHHiIII", _PCAP_MAGIC, 2, 4, 0, 0, _SNAPLEN, LINKTYPE_I2C_LINUX))
        # Events come from the caller's thread and the notification thread.
        self._lock = threading.Lock()

    def __call__(self, event: TrafficEvent) -> None:
        with self._lock:
            self._write(event)

    def _write(self, event: TrafficEvent) -> None:
        if event.kind != "i2c" or self._file.closed:
            return
        read = event.direction == "read"
        body = struct.pack(">BI", event.port & 0x7F, _I2C_M_RD if read else 0)
        body += bytes([(event.address << 1) | int(read)]) + event.data
        seconds = int(event.time)
        micros = int(round((event.time - seconds) * 1_000_000))
        if micros >= 1_000_000:
            seconds, micros = seconds + 1, micros - 1_000_000
        self._file.write(struct.pack("<IIII", seconds, micros, len(body), len(body)) + body)
        self._file.flush()

    def close(self) -> None:
        with self._lock:
            self._file.close()


@dataclass(frozen=True)
class I2cRecord:
    """One I2C message read back from a pcap trace."""

    time: float
    bus: int
    address: int
    read: bool
    data: bytes


def read_pcap(path: Union[str, Path]) -> list[I2cRecord]:
    """The I2C messages of a pcap file with link type 209."""
    raw = Path(path).read_bytes()
    if len(raw) < 24:
        raise ValueError("not a pcap file (too short)")
    magic = struct.unpack_from("<I", raw)[0]
    order = "<" if magic == _PCAP_MAGIC else ">"
    if struct.unpack_from(order + "I", raw)[0] != _PCAP_MAGIC:
        raise ValueError("not a pcap file")
    linktype = struct.unpack_from(order + "I", raw, 20)[0]
    if linktype != LINKTYPE_I2C_LINUX:
        raise ValueError(f"link type {linktype}, not LINKTYPE_I2C_LINUX")
    records = []
    offset = 24
    while offset + 16 <= len(raw):
        seconds, micros, captured, _ = struct.unpack_from(order + "IIII", raw, offset)
        body = raw[offset + 16: offset + 16 + captured]
        offset += 16 + captured
        bus, flags = struct.unpack_from(">BI", body)
        address_byte = body[5]
        records.append(I2cRecord(seconds + micros / 1e6, bus & 0x7F, address_byte >> 1,
                                 bool(flags & _I2C_M_RD), bytes(body[6:])))
    return records


class ProtocolDataWriter:
    """Writes traffic as sigrok ``protocoldata`` text.

    The first line selects the protocol (``#!/sigrok/proto=i2c``, ``spi`` or
    ``uart``); each transaction is one line. I2C: ``start`` or ``repstart``,
    ``addr=0x50``, ``w`` or ``r``, the data bytes, ``stop`` after the last
    message. SPI: ``mosi=`` and ``miso=`` byte lists between ``cs-low`` and
    ``cs-high``. UART: the bytes, with ``rx``/``tx`` telling the direction.
    Traffic of another protocol than the first goes in as comments.
    """

    def __init__(self, path: Union[str, Path]) -> None:
        self._file: IO[str] = open(path, "w", encoding="ascii")
        self._protocol: Optional[str] = None
        self._open_i2c = False
        # Events come from the caller's thread and the notification thread.
        self._lock = threading.Lock()

    def __call__(self, event: TrafficEvent) -> None:
        with self._lock:
            self._write(event)

    def _write(self, event: TrafficEvent) -> None:
        if self._file.closed:
            return
        if self._protocol is None:
            self._protocol = event.kind
            self._file.write(f"#!/sigrok/proto={event.kind}\n# written by rirevovozo\n")
        prefix = "" if event.kind == self._protocol else "# "
        data = " ".join(f"0x{b:02x}" for b in event.data)
        if event.kind == "i2c":
            words = ["repstart" if self._open_i2c else "start", f"addr=0x{event.address:02x}",
                     "r" if event.direction == "read" else "w"]
            if data:
                words.append(data)
            if event.stop or not event.ok:
                words.append("stop")
            self._open_i2c = not (event.stop or not event.ok)
            line = " ".join(words)
            if not event.ok:
                line += " # nack"
        elif event.kind == "spi":
            miso = " ".join(f"0x{b:02x}" for b in event.reply)
            line = f"cs-low mosi= {data} miso= {miso} cs-high"
        else:
            line = f"{event.direction} {data}"
        self._file.write(prefix + line + "\n")
        self._file.flush()

    def close(self) -> None:
        with self._lock:
            self._file.close()


_WORD = re.compile(r"\S+")


def read_protocoldata(path: Union[str, Path]) -> tuple[str, list[dict[str, object]]]:
    """The protocol and the transactions of a protocoldata trace written by
    :class:`ProtocolDataWriter`: for I2C one dict per message (address, read,
    data, start, stop), for SPI (mosi, miso), for UART (direction, data)."""
    protocol = ""
    items: list[dict[str, object]] = []
    for line in Path(path).read_text(encoding="ascii").splitlines():
        if line.startswith("#!/sigrok/proto="):
            protocol = line.split("=", 1)[1].strip()
            continue
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        words = _WORD.findall(line)
        if protocol == "i2c":
            data = bytearray()
            for word in words:
                if word in ("start", "repstart"):
                    data = bytearray()
                    current: dict[str, object] = {"start": word, "data": b"", "stop": False}
                    items.append(current)
                elif word.startswith("addr="):
                    current["address"] = int(word[5:], 0)
                elif word in ("r", "w"):
                    current["read"] = word == "r"
                elif word == "stop":
                    current["stop"] = True
                else:
                    data.append(int(word, 0))
                    current["data"] = bytes(data)
        elif protocol == "spi":
            mosi, miso, target = bytearray(), bytearray(), None
            for word in words:
                if word == "mosi=":
                    target = mosi
                elif word == "miso=":
                    target = miso
                elif word.startswith("0x") and target is not None:
                    target.append(int(word, 0))
            items.append({"mosi": bytes(mosi), "miso": bytes(miso)})
        else:
            items.append({"direction": words[0], "data": bytes(int(w, 0) for w in words[1:])})
    return protocol, items


def open_trace(path: Union[str, Path], fmt: Optional[str] = None) -> Union[PcapWriter, ProtocolDataWriter]:
    """A trace writer for `path`: pcap for ``*.pcap``/``*.pcapng``-less names
    ending in .pcap or when `fmt` is "pcap", else protocoldata text."""
    if fmt is None:
        fmt = "pcap" if str(path).endswith(".pcap") else "protocoldata"
    if fmt == "pcap":
        return PcapWriter(path)
    if fmt == "protocoldata":
        return ProtocolDataWriter(path)
    raise ValueError(f"unknown trace format {fmt!r}")
