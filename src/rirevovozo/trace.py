"""Traffic traces for PulseView and Wireshark.

Two writers take the :class:`~rirevovozo.device.TrafficEvent` stream of a
:class:`~rirevovozo.device.Device` (``device.add_observer(writer)``):

* :class:`ProtocolDataWriter`: sigrok's protocol data values text (I2C, SPI
  or UART, one protocol per file: the first event's), for
  ``sigrok-cli -I protocoldata -i FILE`` and PulseView's import with
  libsigrok's ``protocoldata`` input module (newer than libsigrok 0.5.2:
  libsigrok built from git, as in sigrok's nightly builds);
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


# libsigrok's protocoldata format: a magic first line, then a header of
# key=value lines, then values (numbers only) with the framing in "pseudo
# comments": comment lines that start with the protocol's name and a colon.
_MAGIC = "# -- sigrok protocol data values file --"
_HEADER_START = "# -- sigrok protocol data header start --"
_HEADER_END = "# -- sigrok protocol data header end --"
_RADIX = 16
# Bit rate and frame format per protocol: the importer's own defaults, since
# the traffic does not carry the bus settings.
_HEADERS = {
    "i2c": (400_000, "addr-7bit"),
    "spi": (1_000_000, "cs-low,bits=8,mode=0,msb-first"),
    "uart": (115_200, "8n1"),
}
# Values per line.
_LINE_VALUES = 32


def _values(data: bytes) -> list[str]:
    return [" ".join(f"{b:02x}" for b in data[i:i + _LINE_VALUES]) for i in range(0, len(data), _LINE_VALUES)]


def _interleave(mosi: bytes, miso: bytes) -> bytes:
    """MOSI and MISO of each SPI word in turn (a missing MISO byte as 0)."""
    miso = miso[:len(mosi)].ljust(len(mosi), b"\0")
    return bytes(b for pair in zip(mosi, miso) for b in pair)


class ProtocolDataWriter:
    """Writes traffic as sigrok protocoldata text, which libsigrok's
    ``protocoldata`` input module turns into waveforms for its protocol
    decoders (one protocol per file: the first event's).

    A header names the protocol, the bit rate, the frame format and text
    input; values are hexadecimal byte values, the framing is in pseudo
    comments. I2C: ``# i2c: start`` (or ``repeat-start``) and
    ``addr-write=0x50`` (or ``addr-read=``) before each message's data,
    ``# i2c: stop`` after the last; ``ack-next=N`` acknowledges the next N
    bytes, as the target does its address and the bytes written to it and the
    controller every byte it reads but the last. A failed message goes in
    unacknowledged. SPI: ``# spi: cs-assert`` ... ``# spi: cs-release`` around
    each transfer; ``mosi-then-miso`` pairs each word's MOSI and MISO byte,
    ``mosi-only`` and ``miso-only`` mark the halves of a bulk write or read.
    UART: the bytes, after a plain ``# tx`` or ``# rx`` comment. Traffic of
    another protocol than the first goes in as plain comments.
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
            bitrate, frameformat = _HEADERS[event.kind]
            self._file.write("\n".join([
                _MAGIC, _HEADER_START, f"protocol={event.kind}", f"bitrate={bitrate}",
                f"frameformat={frameformat}", "textinput=yes", _HEADER_END,
                "# written by rirevovozo", f"# textinput: radix={_RADIX}", ""]))
        if event.kind != self._protocol:
            lines = [f"# other traffic, {self._describe(event)}"]
        elif event.kind == "i2c":
            lines = self._i2c(event)
        elif event.kind == "spi":
            lines = self._spi(event)
        else:
            lines = [f"# {event.direction}", *_values(event.data)]
        self._file.write("\n".join(lines) + "\n")
        self._file.flush()

    def _i2c(self, event: TrafficEvent) -> list[str]:
        read = event.direction == "read"
        words = ["repeat-start" if self._open_i2c else "start"]
        if event.ok:
            words.append(f"ack-next={max(1, len(event.data)) if read else 1 + len(event.data)}")
        words.append(f"addr-{'read' if read else 'write'}=0x{event.address:02x}")
        lines = [] if event.ok else ["# the adapter reported this message failed"]
        lines += [f"# i2c: {' '.join(words)}", *_values(event.data)]
        self._open_i2c = event.ok and not event.stop
        if not self._open_i2c:
            lines.append("# i2c: stop")
        return lines

    @staticmethod
    def _spi(event: TrafficEvent) -> list[str]:
        if event.direction == "write":
            return ["# spi: mosi-only cs-assert", *_values(event.data), "# spi: cs-release"]
        if event.direction == "read":
            return ["# spi: mosi-only cs-assert", *_values(event.data), "# spi: miso-only",
                    *_values(event.reply), "# spi: cs-release"]
        return ["# spi: mosi-then-miso cs-assert", *_values(_interleave(event.data, event.reply)),
                "# spi: cs-release"]

    @staticmethod
    def _describe(event: TrafficEvent) -> str:
        text = f"{event.kind} {event.port} {event.direction}"
        if event.kind == "i2c":
            text += f" 0x{event.address:02x}"
        text += f" {event.data.hex(' ') or '-'}"
        if event.reply:
            text += f" reply {event.reply.hex(' ')}"
        return text

    def close(self) -> None:
        with self._lock:
            self._file.close()


def read_protocoldata(path: Union[str, Path]) -> tuple[str, list[dict[str, object]]]:
    """The protocol and the transactions of a protocoldata trace written by
    :class:`ProtocolDataWriter`: for I2C one dict per message (address, read,
    data, start: "start" or "repstart", stop), for SPI one per chip select
    (mosi, miso), for UART one per chunk (direction, data). An empty file has
    no protocol and no transactions."""
    lines = Path(path).read_text(encoding="ascii").splitlines()
    if not lines:
        return "", []
    if lines[0].strip() != _MAGIC:
        raise ValueError(f"{path}: not a sigrok protocol data file (the first line is not {_MAGIC!r})")
    protocol = ""
    body = lines[1:]
    if body and body[0].strip() == _HEADER_START:
        try:
            end = [line.strip() for line in body].index(_HEADER_END)
        except ValueError:
            raise ValueError(f"{path}: the header has no end line") from None
        for line in body[1:end]:
            key, _, value = line.strip().partition("=")
            if key == "protocol":
                protocol = value
        body = body[end + 1:]
    if protocol not in _HEADERS:
        raise ValueError(f"{path}: unknown protocol {protocol!r}")
    items: list[dict[str, object]] = []
    current: dict[str, object] = {}
    data = bytearray()
    radix = 10
    # SPI: where values go (MOSI, MISO or both in turn) and the bytes of the
    # transfer under way.
    mode = "mosi-only"
    mosi_next = True
    mosi, miso = bytearray(), bytearray()
    for raw in body:
        line = raw.strip()
        if not line:
            continue
        if line.startswith("#"):
            comment = line[1:].strip()
            if comment.startswith("textinput:"):
                for word in comment.split(":", 1)[1].split():
                    if word.startswith("radix="):
                        radix = int(word[6:])
            elif comment.startswith(protocol + ":"):
                for word in comment.split(":", 1)[1].split():
                    key, _, value = word.partition("=")
                    if protocol == "i2c":
                        if key in ("start", "repeat-start"):
                            data = bytearray()
                            current = {"start": "start" if key == "start" else "repstart", "data": b"",
                                       "stop": False}
                            items.append(current)
                        elif key in ("addr-write", "addr-read") and current:
                            current["address"] = int(value, 0)
                            current["read"] = key == "addr-read"
                        elif key == "stop" and current:
                            current["stop"] = True
                    elif protocol == "spi":
                        if key in ("mosi-only", "miso-only", "mosi-then-miso"):
                            mode, mosi_next = key, True
                        elif key == "cs-assert":
                            mosi, miso, mosi_next = bytearray(), bytearray(), True
                            current = {"mosi": b"", "miso": b""}
                            items.append(current)
            elif protocol == "uart" and comment in ("tx", "rx"):
                data = bytearray()
                current = {"direction": comment, "data": b""}
                items.append(current)
            continue
        try:
            values = bytes(int(word, radix) for word in line.replace(",", " ").replace(";", " ").split())
        except ValueError:
            raise ValueError(f"{path}: not a line of byte values: {line!r}") from None
        if not current:
            raise ValueError(f"{path}: values before the first transaction: {line!r}")
        if protocol == "spi":
            for byte in values:
                if mode == "mosi-then-miso":
                    (mosi if mosi_next else miso).append(byte)
                    mosi_next = not mosi_next
                else:
                    (mosi if mode == "mosi-only" else miso).append(byte)
            current["mosi"], current["miso"] = bytes(mosi), bytes(miso)
        else:
            data += values
            current["data"] = bytes(data)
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
