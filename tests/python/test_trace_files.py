"""--trace FILE: pcap (LINKTYPE_I2C_LINUX) and sigrok protocoldata, read back."""

from __future__ import annotations

import shutil
import struct
import subprocess

import pytest

import rirevovozo
from rirevovozo import I2cError, cli
from rirevovozo.device import TrafficEvent
from rirevovozo.trace import LINKTYPE_I2C_LINUX, I2cRecord, PcapWriter, ProtocolDataWriter, read_pcap, read_protocoldata


def run(sim, *argv: str) -> None:
    assert cli.main(["-d", sim.path, *argv]) == 0


# What libsigrok's protocoldata input module reads: its magic first line, a
# header of key=value lines between two marker lines, then values (numbers
# only, in the radix of the "textinput:" pseudo comment) and pseudo comments
# that start with the protocol's name and a colon, holding its keywords
# ("=": the keyword takes a number).
MAGIC = "# -- sigrok protocol data values file --"
HEADER_START = "# -- sigrok protocol data header start --"
HEADER_END = "# -- sigrok protocol data header end --"
HEADER_KEYS = {"samplerate", "bitrate", "protocol", "frameformat", "textinput"}
PSEUDO_KEYWORDS = {
    "i2c": {"start", "repeat-start", "stop", "addr-write=", "addr-read=", "ack-next", "ack-next="},
    "spi": {"mosi-only", "mosi-fixed=", "miso-only", "miso-fixed=", "mosi-then-miso", "miso-then-mosi",
            "cs-assert", "cs-release", "cs-auto-next=", "idle"},
    "uart": {"break", "idle"},
}


def check_protocoldata(text: str) -> tuple[str, list[str]]:
    """Checks `text` as the importer reads it; returns the protocol and the
    lines after the header."""
    lines = text.splitlines()
    assert lines[:2] == [MAGIC, HEADER_START]
    end = lines.index(HEADER_END)
    header = dict(line.split("=", 1) for line in lines[2:end] if not line.startswith("#"))
    assert set(header) <= HEADER_KEYS and {"protocol", "bitrate", "frameformat", "textinput"} <= set(header)
    protocol = header["protocol"]
    assert protocol in PSEUDO_KEYWORDS and header["textinput"] == "yes" and int(header["bitrate"]) > 0
    radix = 10
    for line in lines[end + 1:]:
        if line.startswith("#"):
            comment = line[1:].strip()
            if comment.startswith("textinput:"):
                words = comment.split(":", 1)[1].split()
                assert words and all(word.startswith("radix=") for word in words), line
                radix = int(words[-1].split("=")[1])
            elif comment.startswith(protocol + ":"):
                for word in comment.split(":", 1)[1].split():
                    keyword, equals, number = word.partition("=")
                    assert keyword + equals in PSEUDO_KEYWORDS[protocol], line
                    if equals:
                        int(number, 0)
            continue
        assert all(0 <= int(value, radix) <= 0xFF for value in line.split()), line
    return protocol, lines[end + 1:]


def test_pcap_header_is_a_classic_pcap_with_link_type_209(sim, tmp_path):
    trace = tmp_path / "bus.pcap"
    run(sim, "--trace", str(trace), "i2cget", "-y", "0", "0x48", "0")
    magic, major, minor, _, _, snaplen, linktype = struct.unpack_from("<IHHiIII", trace.read_bytes())
    assert (magic, major, minor, snaplen, linktype) == (0xA1B2C3D4, 2, 4, 65535, 209)
    assert LINKTYPE_I2C_LINUX == 209
    # pseudo-header: bus, then the flags big-endian; then address << 1 | read, data
    body = trace.read_bytes()[24 + 16:]
    assert body[:6] == bytes([0, 0, 0, 0, 0, 0x48 << 1])


@pytest.mark.parametrize("argv, expected", [
    (["i2ctransfer", "-y", "1", "w1@0x50", "0x10", "r2"],
     [(1, 0x50, False, b"\x10"), (1, 0x50, True, b"\xff\xff")]),
    (["i2cset", "-y", "1", "0x50", "0x10", "0x42"], [(1, 0x50, False, b"\x10\x42")]),
    (["i2ctransfer", "-y", "0", "w2@0x50", "0", "0", "r1", "r2@0x48"],
     [(0, 0x50, False, b"\x00\x00"), (0, 0x50, True, b"\xff"), (0, 0x48, True, b"\x19\x00")]),
    (["spi", "transfer", "0x9f"], []),  # pcap carries I2C only
])
def test_pcap_round_trip(sim, tmp_path, argv, expected):
    trace = tmp_path / "bus.pcap"
    run(sim, "--trace", str(trace), *argv)
    records = read_pcap(trace)
    assert [(r.bus, r.address, r.read, r.data) for r in records] == expected
    assert all(isinstance(r, I2cRecord) and r.time > 0 for r in records)


def test_failed_message_is_traced_too(sim, tmp_path):
    trace = tmp_path / "bus.pcap"
    assert cli.main(["-d", sim.path, "--trace", str(trace), "i2cget", "-y", "0", "0x51", "0"]) == 2
    assert [(r.address, r.read, r.data) for r in read_pcap(trace)] == [(0x51, False, b"\x00")]


@pytest.mark.parametrize("argv, protocol, items", [
    (["i2ctransfer", "-y", "0", "w1@0x48", "0x00", "r2"], "i2c", [
        {"start": "start", "address": 0x48, "read": False, "data": b"\x00", "stop": False},
        {"start": "repstart", "address": 0x48, "read": True, "data": b"\x19\x00", "stop": True},
    ]),
    (["i2cget", "-y", "0", "0x48"], "i2c", [
        {"start": "start", "address": 0x48, "read": True, "data": b"\x19", "stop": True},
    ]),
    (["spi", "transfer", "-r", "3", "0x9f"], "spi", [
        {"mosi": b"\x9f\x00\x00\x00", "miso": b"\xff\xef\x40\x18"},
    ]),
    (["uart", "monitor", "-n", "1", "--send", "hi"], "uart", [
        {"direction": "tx", "data": b"hi"},
        {"direction": "rx", "data": b"hi"},
    ]),
])
def test_protocoldata_round_trip(sim, tmp_path, argv, protocol, items):
    trace = tmp_path / "bus.txt"
    run(sim, "--trace", str(trace), *argv)
    assert check_protocoldata(trace.read_text())[0] == protocol
    assert read_protocoldata(trace) == (protocol, items)


@pytest.mark.parametrize("argv, status, body", [
    # The target acknowledges its address and the bytes written; the
    # controller every byte read but the last.
    (["i2ctransfer", "-y", "0", "w1@0x48", "0x00", "r2"], 0, [
        "# i2c: start ack-next=2 addr-write=0x48", "00",
        "# i2c: repeat-start ack-next=2 addr-read=0x48", "19 00", "# i2c: stop",
    ]),
    (["i2cset", "-y", "1", "0x50", "0x10", "0x42"], 0, [
        "# i2c: start ack-next=3 addr-write=0x50", "10 42", "# i2c: stop",
    ]),
    (["i2cget", "-y", "0", "0x51", "0"], 2, [
        "# the adapter reported this message failed", "# i2c: start addr-write=0x51", "00", "# i2c: stop",
    ]),
    (["spi", "transfer", "-r", "3", "0x9f"], 0, [
        "# spi: mosi-then-miso cs-assert", "9f ff 00 ef 00 40 00 18", "# spi: cs-release",
    ]),
    (["uart", "monitor", "-n", "1", "--send", "hi"], 0, ["# tx", "68 69", "# rx", "68 69"]),
])
def test_protocoldata_is_libsigrok_format(sim, tmp_path, argv, status, body):
    trace = tmp_path / "bus.txt"
    assert cli.main(["-d", sim.path, "--trace", str(trace), *argv]) == status
    protocol, lines = check_protocoldata(trace.read_text())
    assert [line for line in lines if not line.startswith("# written by")] == [
        "# textinput: radix=16", *body]


def test_protocoldata_of_other_protocols_goes_in_as_plain_comments(tmp_path):
    trace = tmp_path / "bus.txt"
    writer = ProtocolDataWriter(trace)
    writer(TrafficEvent(1.0, "spi", 0, "transfer", b"\x9f", reply=b"\xff"))
    writer(TrafficEvent(2.0, "i2c", 1, "write", b"\x10", address=0x50))
    writer.close()
    assert check_protocoldata(trace.read_text())[1][-1] == "# other traffic, i2c 1 write 0x50 10"
    assert read_protocoldata(trace) == ("spi", [{"mosi": b"\x9f", "miso": b"\xff"}])


@pytest.mark.parametrize("text, problem", [
    ("#!/sigrok/proto=i2c\nstart addr=0x50 w 0x00\n", "not a sigrok protocol data file"),
    (f"{MAGIC}\n{HEADER_START}\nprotocol=i2c\n", "the header has no end line"),
    (f"{MAGIC}\n{HEADER_START}\nprotocol=can\n{HEADER_END}\n", "unknown protocol 'can'"),
    (f"{MAGIC}\n{HEADER_START}\nprotocol=i2c\n{HEADER_END}\n# i2c: start addr-write=0x50\n0x1ff\n",
     "not a line of byte values: '0x1ff'"),
    (f"{MAGIC}\n{HEADER_START}\nprotocol=uart\n{HEADER_END}\n10 20\n", "values before the first transaction"),
])
def test_reading_a_bad_protocoldata_file_names_the_problem(tmp_path, text, problem):
    trace = tmp_path / "bus.txt"
    trace.write_text(text)
    with pytest.raises(ValueError, match=problem):
        read_protocoldata(trace)


# --------------------------------------------------------------------------- bulk transfers

@pytest.fixture
def bulk_dev(sim):
    """The wrapper on the virtual adapter, buses set up, with the bulk channel."""
    with rirevovozo.open(sim.path) as dev:
        assert dev.is_bulk_transport_available()
        for bus in (0, 1):
            dev.i2c_controller_init(bus, 400_000, 1)
        dev.spi_controller_init(0, 0, 0, 0, 0, 1_000_000)
        yield dev


@pytest.mark.parametrize("call, protocol, items, records", [
    (lambda d: d.i2c_write_bulk(1, 0x50, b"\x10", b"abc"), "i2c",
     [{"start": "start", "address": 0x50, "read": False, "data": b"\x10abc", "stop": True}],
     [(1, 0x50, False, b"\x10abc")]),
    (lambda d: d.i2c_read_bulk(1, 0x50, b"\x10", 2), "i2c",
     [{"start": "start", "address": 0x50, "read": False, "data": b"\x10", "stop": False},
      {"start": "repstart", "address": 0x50, "read": True, "data": b"\xff\xff", "stop": True}],
     [(1, 0x50, False, b"\x10"), (1, 0x50, True, b"\xff\xff")]),
    (lambda d: d.i2c_read_bulk(0, 0x48, b"", 2), "i2c",
     [{"start": "start", "address": 0x48, "read": True, "data": b"\x19\x00", "stop": True}],
     [(0, 0x48, True, b"\x19\x00")]),
    (lambda d: pytest.raises(I2cError, d.i2c_write_bulk, 0, 0x51, b"\x00", b"ab"), "i2c",
     [{"start": "start", "address": 0x51, "read": False, "data": b"\x00ab", "stop": True}],
     [(0, 0x51, False, b"\x00ab")]),
    (lambda d: d.spi_read_bulk(b"\x9f", 3), "spi", [{"mosi": b"\x9f", "miso": b"\xef\x40\x18"}], []),
    (lambda d: d.spi_write_bulk(b"\x06"), "spi", [{"mosi": b"\x06", "miso": b""}], []),
], ids=["i2c_write_bulk", "i2c_read_bulk with subaddress", "i2c_read_bulk", "i2c_write_bulk failing",
        "spi_read_bulk", "spi_write_bulk"])
def test_bulk_transfers_are_traced(bulk_dev, tmp_path, call, protocol, items, records):
    text, pcap = tmp_path / "bus.txt", tmp_path / "bus.pcap"
    writers = [ProtocolDataWriter(text), PcapWriter(pcap)]
    for writer in writers:
        bulk_dev.add_observer(writer)
    call(bulk_dev)
    for writer in writers:
        writer.close()
    assert check_protocoldata(text.read_text())[0] == protocol
    assert read_protocoldata(text) == (protocol, items)
    assert [(r.bus, r.address, r.read, r.data) for r in read_pcap(pcap)] == records


def test_bulk_spi_read_marks_both_halves(bulk_dev, tmp_path):
    trace = tmp_path / "bus.txt"
    writer = ProtocolDataWriter(trace)
    bulk_dev.add_observer(writer)
    bulk_dev.spi_read_bulk(b"\x03\x00\x00\x00", 2)
    writer.close()
    assert check_protocoldata(trace.read_text())[1][-5:] == [
        "# spi: mosi-only cs-assert", "03 00 00 00", "# spi: miso-only", "ff ff", "# spi: cs-release"]


def test_trace_format_option_overrides_the_name(sim, tmp_path):
    trace = tmp_path / "bus.bin"
    run(sim, "--trace", str(trace), "--trace-format", "pcap", "i2cget", "-y", "0", "0x48")
    assert [(r.address, r.data) for r in read_pcap(trace)] == [(0x48, b"\x19")]


def test_unwritable_trace_is_an_open_error(sim, tmp_path, capsys):
    assert cli.main(["-d", sim.path, "--trace", str(tmp_path / "no" / "such" / "dir.pcap"), "list"]) == 0
    assert cli.main(["-d", sim.path, "--trace", str(tmp_path / "no" / "dir.pcap"), "i2cget", "-y", "0", "0x48"]) == 1
    assert capsys.readouterr().err.startswith("Error: cannot write the trace: ")


@pytest.mark.skipif(shutil.which("tshark") is None, reason="Wireshark's tshark is not installed")
def test_wireshark_reads_the_pcap(sim, tmp_path):
    trace = tmp_path / "bus.pcap"
    run(sim, "--trace", str(trace), "i2ctransfer", "-y", "1", "w2@0x50", "0x10", "0x42", "w1", "0x10", "r2")
    fields = subprocess.run(["tshark", "-r", str(trace), "-T", "fields", "-e", "i2c.bus", "-e", "i2c.addr",
                             "-e", "i2c.flags", "-e", "data.data"], capture_output=True, text=True, check=True)
    # The write ends in a repeated START, which programs nothing on a 24xx
    # EEPROM: the read after it finds the erased bytes.
    assert fields.stdout.splitlines() == [
        "1\t0x50\t0x00000000\ta01042",
        "1\t0x50\t0x00000000\ta010",
        "1\t0x50\t0x00000001\ta1ffff",
    ]
