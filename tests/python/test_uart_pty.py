"""The UART as a serial port: pyserial on the pseudo-terminal of a bridge
to the virtual adapter's UART, whose default scene wires TX to RX, so every
byte written comes back as received data."""

from __future__ import annotations

import io
import os
import threading
import time

import pytest

import rirevovozo
from rirevovozo import uart_bridge
from rirevovozo.uart_bridge import UartBridge

serial = pytest.importorskip("serial", reason="pyserial is a test dependency (pip install pyserial)")

WAIT_S = 10.0


@pytest.fixture
def device(sim):
    with rirevovozo.open(sim.path) as dev:
        yield dev


class Bridging:
    """A bridge serving in a thread of this process."""

    def __init__(self, bridge: UartBridge) -> None:
        self.bridge = bridge
        self.error: list[BaseException] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self) -> None:
        try:
            self.bridge.serve()
        except BaseException as error:  # handed to the test
            self.error.append(error)

    def start(self) -> "Bridging":
        self.thread.start()
        return self

    def stop(self) -> None:
        self.bridge.stop()
        if self.thread.ident is not None:  # started
            self.thread.join(WAIT_S)
            assert not self.thread.is_alive(), "the bridge did not stop"
        self.bridge.close()
        assert not self.error


@pytest.fixture
def bridging(device, tmp_path):
    running = Bridging(UartBridge(device, link=tmp_path / "ttyV0", log=io.StringIO()))
    yield running
    running.stop()
    assert not (tmp_path / "ttyV0").is_symlink(), "the link outlived the bridge"


def wait_until(condition, what: str) -> None:
    deadline = time.monotonic() + WAIT_S
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)


def read_exactly(port, length: int) -> bytes:
    data = b""
    deadline = time.monotonic() + WAIT_S
    while len(data) < length and time.monotonic() < deadline:
        data += port.read(length - len(data))
    return data


@pytest.mark.parametrize("size, piece", [
    pytest.param(4096, 4096, id="4 KiB at once"),
    pytest.param(4096, 1, id="4 KiB byte by byte"),
    pytest.param(4096, 100, id="4 KiB in 100-byte writes"),
    pytest.param(256 * 1024, 8192, id="256 KiB"),
])
def test_pyserial_gets_the_echo_in_order_without_loss(bridging, size, piece):
    message = os.urandom(size)
    bridging.start()
    with serial.Serial(str(bridging.bridge.pty.link), 115200, timeout=0.05) as port:
        received = bytearray()

        def read_back() -> None:  # a fast reader, running while the writes go on
            deadline = time.monotonic() + WAIT_S * 3
            while len(received) < size and time.monotonic() < deadline:
                received.extend(port.read(65536))

        reader = threading.Thread(target=read_back)
        reader.start()
        for start in range(0, size, piece):
            port.write(message[start:start + piece])
        reader.join()
    assert len(received) == size
    assert bytes(received) == message
    assert bridging.bridge.sent == size and bridging.bridge.overrun == 0


def test_a_second_terminal_session_starts_afresh(bridging, device):
    # Received while nobody holds the terminal: lost, as on a closed port.
    device.uart_send_message(b"unheard")
    bridging.start()
    wait_until(lambda: bridging.bridge.unheard == 7, "the unheard bytes to be dropped")
    for text in (b"first", b"second"):
        with serial.Serial(str(bridging.bridge.pty.link), 115200, timeout=0.2) as port:
            port.write(text)
            assert read_exactly(port, len(text)) == text
            assert port.read(64) == b""  # nothing stale behind it


def test_a_client_that_does_not_read_overruns_the_bounded_queue(device, monkeypatch):
    monkeypatch.setattr(uart_bridge, "QUEUE_LIMIT", 1000)
    log = io.StringIO()
    bridge = UartBridge(device, log=log)
    try:
        for _ in range(16):  # not served yet: the echoes pile up in the queue
            device.uart_send_message(bytes(256))
        wait_until(lambda: bridge.overrun + bridge._queued == 4096, "the echoes to arrive")
        assert bridge._queued == 768 and bridge.overrun == 4096 - 768
        bridge.stop()
        bridge.serve()
    finally:
        bridge.close()
    assert "3328 received bytes were dropped: the client did not read them" in log.getvalue()


def test_only_this_user_may_open_the_terminal(bridging):
    assert os.stat(bridging.bridge.pty.path).st_mode & 0o777 == 0o600


def test_the_link_must_not_replace_a_file(device, tmp_path):
    taken = tmp_path / "taken"
    taken.write_text("keep me")
    with pytest.raises(FileExistsError, match="exists already"):
        UartBridge(device, link=taken)
    assert taken.read_text() == "keep me"
    stale = tmp_path / "stale"
    stale.symlink_to(tmp_path / "gone")  # left by a run that was killed
    bridge = UartBridge(device, link=stale)
    try:
        assert os.readlink(stale) == bridge.pty.path
    finally:
        bridge.close()
    assert not stale.is_symlink()
