"""The serprog server on the virtual adapter's default scene: the protocol
engine against the SPI flash model, the TCP and pseudo-terminal servers, and
Debian's flashrom driving them (probe, whole-chip read, write with verify,
erase), each result compared with what the flash model holds."""

from __future__ import annotations

import io
import os
import select
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

import rirevovozo
from rirevovozo import serprog
from rirevovozo.serprog import ACK, NAK, SerprogServer, Serprog, SpiPort
from rirevovozo.virtual.scene import DEFAULT_SCENE_TOML, parse_scene
from commands import CMD
from conftest import plug_virtual_adapter

FLASH_SIZE = 16 * 1024 * 1024
JEDEC_ID = b"\xef\x40\x18"
# Where the malformed-input tests aim their page program.
TARGET = 0x001000
# How long a test waits for a server thread or a client.
WAIT_S = 10.0


def spiop(out: bytes, read: int) -> bytes:
    """An O_SPIOP command: `out` clocked out, then `read` bytes in."""
    return bytes([0x13]) + len(out).to_bytes(3, "little") + read.to_bytes(3, "little") + out


WREN = spiop(b"\x06", 0)
RDSR = spiop(b"\x05", 1)
PAGE_PROGRAM = spiop(b"\x02" + TARGET.to_bytes(3, "big") + bytes(16), 0)


@pytest.fixture
def device(sim):
    with rirevovozo.open(sim.path) as dev:
        yield dev


@pytest.fixture
def port(device):
    spi = SpiPort(device)
    spi.start()
    return spi


def take_the_bus(device) -> None:
    """Sets the SPI controller up again: flashrom releases the pins when it ends."""
    device.spi_controller_init(0, 0, 0, 0, 0, 10_000_000)


def read_model(device, start: int = 0, length: int = FLASH_SIZE) -> bytes:
    """What the flash model holds, read past the server (32 KiB per transfer)."""
    take_the_bus(device)
    chunks = []
    for at in range(start, start + length, 32768):
        size = min(32768, start + length - at)
        chunks.append(device.spi_read_bulk(b"\x03" + at.to_bytes(3, "big"), size))
    return b"".join(chunks)


def program_model(device, address: int, data: bytes) -> None:
    """Programs one page of the model past the server."""
    take_the_bus(device)
    device.spi_transfer(b"\x06", 1)
    device.spi_transfer(b"\x02" + address.to_bytes(3, "big") + data, 4 + len(data))


def write_enabled(device) -> bool:
    take_the_bus(device)
    return bool(device.spi_transfer(b"\x05", 2)[1] & 0x02)


# --------------------------------------------------------------------------- the protocol


# Commands 0x00-0x05, 0x08 and 0x10-0x15: the queries, SPI bus type and
# operation, clock and pin drivers.
COMMAND_MAP = b"\x3f\x01\x3f" + bytes(29)


@pytest.mark.parametrize("chunk", [None, 1, 5], ids=["at once", "byte by byte", "in fives"])
@pytest.mark.parametrize("stream, answer", [
    pytest.param(b"\x00", b"\x06", id="nop"),
    pytest.param(b"\x01", b"\x06\x01\x00", id="interface version 1"),
    pytest.param(b"\x02", b"\x06" + COMMAND_MAP, id="command map"),
    pytest.param(b"\x03", b"\x06rirevovozo" + bytes(6), id="programmer name"),
    pytest.param(b"\x04", b"\x06\xff\xff", id="serial buffer"),
    pytest.param(b"\x05", b"\x06\x08", id="bus types: SPI"),
    pytest.param(b"\x08", b"\x06\x00\x04\x00", id="most bytes out"),
    pytest.param(b"\x11", b"\x06\x00\x80\x00", id="most bytes in"),
    pytest.param(b"\x10", b"\x15\x06", id="syncnop"),
    pytest.param(b"\x12\x08", b"\x06", id="bus type SPI"),
    pytest.param(b"\x12\x0f", b"\x06", id="bus type of our choice"),
    pytest.param(b"\x12\x01", b"\x15", id="bus type parallel"),
    pytest.param(b"\x14\x00\x12\x7a\x00", b"\x06\x00\x12\x7a\x00", id="clock 8 MHz"),
    pytest.param(b"\x14\x00\x00\x00\x00", b"\x15", id="clock 0"),
    pytest.param(b"\x15\x01", b"\x06", id="pin drivers on"),
    pytest.param(spiop(b"\x9f", 3), b"\x06" + JEDEC_ID, id="JEDEC id"),
    pytest.param(RDSR + WREN + RDSR, b"\x06\x00\x06\x06\x02", id="write enable seen in the status"),
    pytest.param(spiop(b"", 0), b"\x06", id="empty operation"),
    pytest.param(spiop(b"\x03\x00\x00\x00", 2000), b"\x06" + b"\xff" * 2000, id="read beyond one HID transfer"),
    # Refused; the stream stays in step, so the NOP after it is answered.
    pytest.param(b"\x06\x00", b"\x15\x06", id="chip size (parallel)"),
    pytest.param(b"\x09\x00\x00\x00\x00", b"\x15\x06", id="read byte (parallel)"),
    pytest.param(b"\x0d\x05\x00\x00\x00\x00\x00" + b"\x13" * 5 + b"\x00", b"\x15\x06", id="write-n (parallel) and data"),
    pytest.param(spiop(bytes(1025), 0) + b"\x00", b"\x15\x06", id="more out than declared"),
    pytest.param(spiop(b"\x03\x00\x00\x00", 32769) + b"\x00", b"\x15\x06", id="more in than declared"),
    # Undefined: the rest is ignored up to the next SYNCNOP.
    pytest.param(b"\x42" + spiop(b"\x9f", 3) + b"\x00", b"\x15", id="undefined command"),
    pytest.param(b"\x42\x13\x00\x10\x00", b"\x15\x15\x06\x06", id="undefined command, then syncnop"),
])
def test_commands_are_answered_as_the_protocol_says(port, stream, answer, chunk):
    answers: list[bytes] = []
    protocol = Serprog(port, answers.append)
    step = chunk or len(stream)
    for start in range(0, len(stream), step):
        protocol.feed(stream[start:start + step])
    assert b"".join(answers) == answer


@pytest.mark.parametrize("stream, finish", [
    pytest.param(spiop(b"\x02" + TARGET.to_bytes(3, "big") + bytes(1021), 0), None, id="more out than declared"),
    pytest.param(spiop(b"\x02" + TARGET.to_bytes(3, "big") + bytes(16), 40000), None, id="more in than declared"),
    pytest.param(PAGE_PROGRAM[:-1], "reset", id="client gone in the middle"),
    pytest.param(b"\x42" + PAGE_PROGRAM, None, id="after an undefined command"),
    pytest.param(b"\x0d\x18\x00\x00\x00\x00\x00" + PAGE_PROGRAM + b"\x00\x00", None, id="inside parallel write-n data"),
    pytest.param(b"\x15\x00" + PAGE_PROGRAM, "pins on", id="pin drivers off"),
])
def test_malformed_input_never_reaches_the_chip(device, port, stream, finish):
    answers: list[bytes] = []
    protocol = Serprog(port, answers.append)
    protocol.feed(WREN)
    protocol.feed(stream)
    if finish == "reset":
        protocol.reset()
    elif finish == "pins on":
        protocol.feed(b"\x15\x01")
    # The page program did not run: the write enable is unused and the page erased.
    assert write_enabled(device)
    assert read_model(device, TARGET, 32) == b"\xff" * 32
    assert NAK in b"".join(answers[1:]) or finish == "reset"


def test_an_operation_keeps_the_chip_selected_from_first_to_last_byte(device, port):
    # A page program split across two transfers would lose its address; a
    # read split in two would start again at the instruction.
    data = os.urandom(256)
    answers: list[bytes] = []
    protocol = Serprog(port, answers.append)
    protocol.feed(WREN + spiop(b"\x02\x00\x20\x00" + data, 0))
    protocol.feed(spiop(b"\x03\x00\x20\x00", 256) + spiop(b"\x03\x00\x1f\x00", 4096))
    assert b"".join(answers) == b"\x06\x06\x06" + data + b"\x06" + b"\xff" * 256 + data + b"\xff" * 3584


@pytest.mark.parametrize("operation, command, answer", [
    pytest.param(spiop(b"\x9f", 3), CMD.SPI_TRANSFER, b"\x06" + JEDEC_ID, id="over the command channel"),
    pytest.param(spiop(b"\x03\x00\x00\x00", 4096), CMD.SPI_READ_BULK, b"\x06" + b"\xff" * 4096, id="over bulk"),
])
def test_an_operation_the_adapter_refuses_is_answered_nak(sim, port, operation, command, answer):
    from rirevovozo import virtual

    answers: list[bytes] = []
    protocol = Serprog(port, answers.append)
    sim.set_fault(virtual.STATUS, command=command, value=0x0006)  # FW_INTERFACE_NOT_INITIALIZED
    protocol.feed(operation)
    protocol.feed(operation)  # the next one goes through
    assert answers == [b"\x15", answer]


def test_an_operation_after_an_unplug_ends_the_service(sim, port):
    from rirevovozo.bridge import AdapterGone

    answers: list[bytes] = []
    protocol = Serprog(port, answers.append)
    sim.unplug()
    with pytest.raises(AdapterGone):
        protocol.feed(spiop(b"\x9f", 3))
    assert answers == [b"\x15"]


SCENE_WITHOUT_BULK = DEFAULT_SCENE_TOML + "\n[bulk]\nenabled = false\n"


@pytest.mark.parametrize("model", [64, 1024])
def test_without_bulk_both_maxima_fit_one_transfer(virtual_library, vusb_lib, model):
    adapter = plug_virtual_adapter(virtual_library, vusb_lib, scene=parse_scene(SCENE_WITHOUT_BULK, model=model))
    try:
        with rirevovozo.open(adapter.path) as dev:
            spi = SpiPort(dev)
            spi.start()
            answers: list[bytes] = []
            protocol = Serprog(spi, answers.append)
            protocol.feed(b"\x08\x11")
            assert b"".join(answers) == b"\x06\x08\x01\x00\x06\xf8\x02\x00"  # 264 out, 760 in
            answers.clear()
            protocol.feed(spiop(b"\x03\x00\x00\x00" + bytes(260), 760) + spiop(b"\x03\x00\x00\x00", 761))
            assert b"".join(answers) == b"\x06" + b"\xff" * 760 + b"\x15"
    finally:
        adapter.close()


# --------------------------------------------------------------------------- the servers


class Running:
    """A server serving in a thread of this process; its log is kept."""

    def __init__(self, server: SerprogServer, log: io.StringIO) -> None:
        self.server = server
        self.log = log
        self.error: list[BaseException] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        try:
            self.server.serve()
        except BaseException as error:  # handed to the test
            self.error.append(error)

    def stop(self) -> None:
        self.server.stop()
        self.thread.join(WAIT_S)
        assert not self.thread.is_alive(), "the server did not stop"
        self.server.close()


@pytest.fixture
def tcp_server(device):
    log = io.StringIO()
    running = Running(SerprogServer.listen(device, ("127.0.0.1", 0), log=log), log)
    yield running
    running.stop()
    assert not running.error


@pytest.fixture
def pty_server(device, tmp_path):
    log = io.StringIO()
    running = Running(SerprogServer.on_pty(device, str(tmp_path / "serprog"), log=log), log)
    yield running
    running.stop()
    assert not running.error
    assert not (tmp_path / "serprog").is_symlink()


def connect(running: Running) -> socket.socket:
    client = socket.create_connection(running.server.address, timeout=WAIT_S)
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def exchange(client: socket.socket, stream: bytes, length: int) -> bytes:
    """Sends `stream`; returns the answer, cut short where the server closed."""
    client.sendall(stream)
    answer = b""
    while len(answer) < length:
        try:
            more = client.recv(length - len(answer))
        except ConnectionResetError:  # closed with our bytes unread
            break
        if not more:
            break
        answer += more
    return answer


def test_a_client_gone_in_the_middle_of_an_operation_leaves_the_chip_alone(tcp_server, device):
    with connect(tcp_server) as client:
        assert exchange(client, WREN, 1) == b"\x06"
        client.sendall(PAGE_PROGRAM[:-3])
    with connect(tcp_server) as client:  # served once the first one is gone
        assert exchange(client, RDSR + spiop(b"\x03" + TARGET.to_bytes(3, "big"), 16), 19) == (
            b"\x06\x02" + b"\x06" + b"\xff" * 16), tcp_server.log.getvalue()
    assert "disconnected in the middle of a command (it was not carried out)" in tcp_server.log.getvalue()


def test_an_undefined_command_closes_the_connection(tcp_server):
    with connect(tcp_server) as client:
        assert exchange(client, b"\x42" + WREN, 2) == b"\x15"  # then the end
    assert "closed: it sent a command byte the protocol does not define" in tcp_server.log.getvalue()


def test_a_second_client_is_turned_away_while_one_is_served(tcp_server):
    with connect(tcp_server) as first:
        assert exchange(first, b"\x01", 3) == b"\x06\x01\x00"
        with connect(tcp_server) as second:
            assert exchange(second, b"\x01", 3) == b""
        assert exchange(first, spiop(b"\x9f", 3), 4) == b"\x06" + JEDEC_ID
    assert "another client is being served" in tcp_server.log.getvalue()


class TerminalClient:
    """A client of the pseudo-terminal that synchronises as flashrom does:
    SYNCNOP until the answer NAK ACK comes."""

    def __init__(self, path: str) -> None:
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def read(self, length: int, timeout: float) -> bytes:
        answer = b""
        deadline = time.monotonic() + timeout
        while len(answer) < length:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            answer += os.read(self.fd, length - len(answer))
        return answer

    def synchronise(self) -> None:
        for _ in range(50):
            os.write(self.fd, b"\x10")
            if self.read(2, 0.1).endswith(b"\x15\x06"):
                self.read(64, 0.1)  # answers to retries still under way
                return
        pytest.fail("the server never answered SYNCNOP")

    def exchange(self, stream: bytes, length: int) -> bytes:
        os.write(self.fd, stream)
        return self.read(length, WAIT_S)

    def close(self) -> None:
        os.close(self.fd)


def test_the_pseudo_terminal_serves_one_client_after_another(pty_server, device):
    link = str(pty_server.server.pty.link)
    for _ in range(3):
        client = TerminalClient(link)
        try:
            client.synchronise()
            assert client.exchange(spiop(b"\x9f", 3), 4) == b"\x06" + JEDEC_ID
            assert client.exchange(WREN, 1) == b"\x06"
            os.write(client.fd, PAGE_PROGRAM[:-5])  # cut off by the close
        finally:
            client.close()
    client = TerminalClient(link)
    try:
        client.synchronise()
        assert client.exchange(RDSR, 2) == b"\x06\x02"  # the write enable went unused
    finally:
        client.close()
    assert read_model(device, TARGET, 32) == b"\xff" * 32
    assert "the client left in the middle of a command (it was not carried out)" in pty_server.log.getvalue()


def wait_for(condition, what: str) -> None:
    deadline = time.monotonic() + WAIT_S
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)


def test_without_inotify_the_hang_up_tells_that_a_client_left(device, tmp_path, monkeypatch):
    from rirevovozo import bridge

    def no_inotify(watch, path: str) -> None:
        watch.fd = None
        watch.opens = watch.closes = 0

    monkeypatch.setattr(bridge._OpenWatch, "__init__", no_inotify)
    log = io.StringIO()
    running = Running(SerprogServer.on_pty(device, str(tmp_path / "serprog"), log=log), log)
    try:
        assert running.server.pty.watch_fds() == []
        for _ in range(2):
            client = TerminalClient(str(tmp_path / "serprog"))
            try:
                client.synchronise()
                assert client.exchange(spiop(b"\x9f", 3), 4) == b"\x06" + JEDEC_ID
            finally:
                client.close()
            wait_for(lambda: not running.server.pty.connected(), "the hang-up")
        client = TerminalClient(str(tmp_path / "serprog"))
        try:
            os.write(client.fd, WREN + PAGE_PROGRAM[:-5])
            assert client.read(1, WAIT_S) == b"\x06"
        finally:
            client.close()
        wait_for(lambda: "the client left in the middle of a command" in log.getvalue(), "the departure")
    finally:
        running.stop()
    assert read_model(device, TARGET, 32) == b"\xff" * 32


# --------------------------------------------------------------------------- flashrom


def flashrom_program() -> str:
    found = shutil.which("flashrom") or next(
        (str(p) for p in (Path("/usr/sbin/flashrom"), Path("/sbin/flashrom")) if p.is_file()), None)
    if found is None:
        pytest.skip("flashrom is not installed (apt-get install flashrom; scripts/install_deps.sh)")
    return found


#: What flashrom says when its own synchronisation slipped. It waits about
#: 0.1 s for the answer to its first SYNCNOP; when that answer comes later (a
#: loaded machine did not run the server in time) it sends another, reads the
#: late answer as the new one's, and the answer to the SYNCNOP it sent last is
#: then taken for the answer to its first query. The server always ACKs that
#: query (the protocol table above), so the slip is flashrom's alone.
FLASHROM_SYNC_SLIP = "NAK to query interface version"
FLASHROM_TRIES = 3


def flashrom(server: SerprogServer, *args: str, options: str = "") -> str:
    for _ in range(FLASHROM_TRIES):
        result = subprocess.run([flashrom_program(), "-p", server.flashrom_argument() + options, *args],
                                capture_output=True, text=True, timeout=300)
        if result.returncode == 0 or FLASHROM_SYNC_SLIP not in result.stdout + result.stderr:
            break
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


@pytest.mark.preload_only(reason="some 200,000 flashrom operations; through umockdev's emulated usbdevfs each "
                                  "takes about a millisecond, minutes in all")
def test_flashrom_probes_reads_writes_and_erases_the_chip(tcp_server, device, tmp_path):
    flashrom_program()
    # Something to find besides erased bytes.
    marks = {0x000000: os.urandom(256), 0x7FFF00: os.urandom(256), FLASH_SIZE - 256: os.urandom(256)}
    for address, data in marks.items():
        program_model(device, address, data)

    assert 'Found Winbond flash chip "W25Q128.V" (16384 kB, SPI) on serprog.' in flashrom(tcp_server.server)

    flashrom(tcp_server.server, "-r", str(tmp_path / "before.bin"))
    before = (tmp_path / "before.bin").read_bytes()
    assert before == read_model(device)
    assert all(before[a:a + 256] == data for a, data in marks.items())

    image = os.urandom(FLASH_SIZE)
    (tmp_path / "image.bin").write_bytes(image)
    assert "VERIFIED" in flashrom(tcp_server.server, "-w", str(tmp_path / "image.bin"))
    assert read_model(device) == image

    flashrom(tcp_server.server, "-r", str(tmp_path / "after.bin"))
    assert (tmp_path / "after.bin").read_bytes() == image

    flashrom(tcp_server.server, "-E")
    assert read_model(device) == b"\xff" * FLASH_SIZE


def flashrom_write_region(server: SerprogServer, device, tmp_path: Path, start: int, end: int) -> None:
    """flashrom writes random bytes to start..end (inclusive) alone, through a
    layout file, and verifies them; the model then holds them."""
    (tmp_path / "layout.txt").write_text(f"{start:08x}:{end:08x} part\n")
    image = bytearray(b"\xff" * FLASH_SIZE)
    image[start:end + 1] = os.urandom(end + 1 - start)
    (tmp_path / "image.bin").write_bytes(image)
    assert "VERIFIED" in flashrom(server, "-l", str(tmp_path / "layout.txt"), "-i", "part",
                                  "-w", str(tmp_path / "image.bin"))
    assert read_model(device, start, end + 1 - start) == image[start:end + 1]


def test_flashrom_writes_one_region_of_the_chip(tcp_server, device, tmp_path):
    flashrom_program()
    start, end = 0x100000, 0x10FFFF
    program_model(device, start - 256, b"outside, before")
    program_model(device, end + 1, b"outside, after")
    flashrom_write_region(tcp_server.server, device, tmp_path, start, end)
    assert read_model(device, start - 256, 15) == b"outside, before"
    assert read_model(device, end + 1, 14) == b"outside, after"


@pytest.fixture
def timed_tcp_server(virtual_library, vusb_lib):
    """A server on an adapter whose flash takes its datasheet's times (tSE
    45 ms, tBE 120/150 ms, tPP 0.7 ms) and ignores what it is sent while
    busy: a client that does not wait on WIP gets a chip that fails to verify."""
    adapter = plug_virtual_adapter(virtual_library, vusb_lib, time_scale=None)
    try:
        with rirevovozo.open(adapter.path) as dev:
            log = io.StringIO()
            running = Running(SerprogServer.listen(dev, ("127.0.0.1", 0), log=log), log)
            yield running, dev
            running.stop()
            assert not running.error
    finally:
        adapter.close()
        vusb_lib.vusb_reset()


def test_flashrom_waits_on_the_busy_bit_of_a_timed_flash(timed_tcp_server, tmp_path):
    flashrom_program()
    running, dev = timed_tcp_server
    # Twice: the second image lands on programmed bytes, so the region's
    # erase (sectors or a block, as flashrom picks) must end before the pages go in.
    for _ in range(2):
        flashrom_write_region(running.server, dev, tmp_path, 0x200000, 0x20FFFF)


def test_flashrom_over_the_pseudo_terminal(pty_server, device, tmp_path):
    flashrom_program()
    program_model(device, 0x123400, b"serial flasher")
    assert pty_server.server.flashrom_argument() == f"serprog:dev={pty_server.server.pty.link}:115200"
    flashrom(pty_server.server, "-r", str(tmp_path / "chip.bin"))
    chip = (tmp_path / "chip.bin").read_bytes()
    assert chip[0x123400:0x123400 + 14] == b"serial flasher"
    assert chip == read_model(device)


def test_flashrom_sets_the_spi_clock_and_releases_the_pins(tcp_server):
    flashrom(tcp_server.server, options=",spispeed=2M")
    assert tcp_server.server.port.frequency_hz == 2_000_000
    assert not tcp_server.server.port.enabled  # flashrom releases the pins when it ends
    # The next client finds the pins driven again, without asking.
    with connect(tcp_server) as client:
        assert exchange(client, spiop(b"\x9f", 3), 4) == b"\x06" + JEDEC_ID
