"""--trace FILE: pcap (LINKTYPE_I2C_LINUX) and sigrok protocoldata, read back."""

from __future__ import annotations

import shutil
import struct
import subprocess

import pytest

from rirevovozo import cli
from rirevovozo.trace import LINKTYPE_I2C_LINUX, I2cRecord, read_pcap, read_protocoldata


def run(sim, *argv: str) -> None:
    assert cli.main(["-d", sim.path, *argv]) == 0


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
    assert trace.read_text().startswith(f"#!/sigrok/proto={protocol}\n")
    assert read_protocoldata(trace) == (protocol, items)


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
    assert fields.stdout.splitlines() == [
        "1\t0x50\t0x00000000\ta01042",
        "1\t0x50\t0x00000000\ta010",
        "1\t0x50\t0x00000001\ta142ff",
    ]
