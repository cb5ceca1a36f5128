"""rirevovozo serprog and rirevovozo uart pty: the commands that serve until
stopped. Each mode is served, used once, and stopped: by SIGINT and by
SIGTERM through the virtual adapter's runner, and by unplugging the adapter
in this process."""

from __future__ import annotations

import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from rirevovozo import cli
from rirevovozo.cli import serve
from conftest import environment_without_simulator

serial = pytest.importorskip("serial", reason="pyserial is a test dependency (pip install pyserial)")

WAIT_S = 30.0
GONE = "Error: the adapter went away (unplugged?)"


# --------------------------------------------------------------------------- using a mode once


def use_tcp(where: str) -> None:
    host, port = where.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=WAIT_S) as client:
        client.sendall(b"\x01")  # interface version
        assert client.recv(3) == b"\x06\x01\x00"


def use_serprog_terminal(where: str) -> None:
    with serial.Serial(where, 115200, timeout=WAIT_S) as port:
        port.write(b"\x01")
        assert port.read(3) == b"\x06\x01\x00"


def use_uart_terminal(where: str) -> None:
    with serial.Serial(where, 115200, timeout=WAIT_S) as port:
        port.write(b"ping")
        assert port.read(4) == b"ping"


@dataclass
class Mode:
    name: str
    argv: list[str]  # LINK stands for a path in the test's folder
    use: Callable[[str], None]
    link: bool = False

    def args(self, folder: Path) -> list[str]:
        return [str(folder / "tty") if word == "LINK" else word for word in self.argv]

    def where(self, first_line: str, folder: Path) -> str:
        """What to open, from the first line printed."""
        if self.link:
            return str(folder / "tty")
        match = re.fullmatch(r"flashrom -p serprog:ip=(\S+)", first_line.strip())
        return match.group(1) if match else first_line.strip()

    def __str__(self) -> str:
        return self.name


MODES = [
    Mode("serprog", ["serprog", "--listen", "127.0.0.1:0"], use_tcp),
    Mode("serprog --pty", ["serprog", "--pty", "--link", "LINK"], use_serprog_terminal, link=True),
    Mode("uart pty", ["uart", "pty", "--link", "LINK"], use_uart_terminal, link=True),
]


# --------------------------------------------------------------------------- stopping


def _start_in_runner(mode: Mode, folder: Path, virtual_option: bool = False) -> subprocess.Popen[str]:
    """The command in the virtual adapter's runner; with `virtual_option`, as
    ``rirevovozo --virtual ...``, which starts the runner itself."""
    env = environment_without_simulator()  # the runner preloads what it needs
    env.pop(cli.VIRTUAL_MARKER, None)
    env.pop("RIREVOVOZO_DEVICE", None)

    def default_signals() -> None:  # a test run in the background starts with SIGINT ignored
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    runner = [] if virtual_option else [sys.executable, "-m", "rirevovozo.virtual", "run", "--"]
    command = [*runner, sys.executable, "-m", "rirevovozo.cli", *(["--virtual"] if virtual_option else []),
               *mode.args(folder)]
    return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_signals)


def _first_line(process: subprocess.Popen[str]) -> str:
    assert process.stdout is not None
    ready, _, _ = select.select([process.stdout], [], [], WAIT_S)
    if not ready:
        process.kill()
        pytest.fail("the command printed nothing")
    return process.stdout.readline()


@pytest.mark.parametrize("signum, virtual_option", [
    pytest.param(signal.SIGINT, False, id="SIGINT"),
    pytest.param(signal.SIGTERM, False, id="SIGTERM"),
    pytest.param(signal.SIGTERM, True, id="SIGTERM to rirevovozo --virtual"),
])
@pytest.mark.parametrize("mode", MODES, ids=str)
def test_a_signal_stops_it_cleanly(virtual_library, tmp_path, mode, signum, virtual_option):
    process = _start_in_runner(mode, tmp_path, virtual_option)
    try:
        first = _first_line(process)
        assert first, process.communicate(timeout=WAIT_S)
        mode.use(mode.where(first, tmp_path))
        process.send_signal(signum)
        out, err = process.communicate(timeout=WAIT_S)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, err
    assert err.rstrip("\n").splitlines()[-1].endswith(f"stopped ({signal.Signals(signum).name})"), err
    assert "Traceback" not in err
    assert not (tmp_path / "tty").is_symlink(), "the link outlived the command"


def test_clients_that_hang_up_on_their_answers_leave_the_server_serving(virtual_library, tmp_path):
    # The installed command dies of SIGPIPE by default (as a filter in a pipe
    # should); a client gone while its answers are sent must not do that.
    mode = MODES[0]
    process = _start_in_runner(mode, tmp_path)
    try:
        where = mode.where(_first_line(process), tmp_path)
        host, port = where.rsplit(":", 1)
        read = bytes([0x13]) + (4).to_bytes(3, "little") + (32768).to_bytes(3, "little") + b"\x03\x00\x00\x00"
        for _ in range(5):
            with socket.create_connection((host, int(port)), timeout=WAIT_S) as client:
                client.sendall(read * 20)
        mode.use(where)
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=WAIT_S)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, err
    assert "closed: Broken pipe" in err or "closed: Connection reset by peer" in err, err


@pytest.mark.parametrize("mode", MODES, ids=str)
def test_unplugging_the_adapter_stops_it(sim, tmp_path, mode, monkeypatch, capsys):
    used = threading.Event()
    problems: list[BaseException] = []

    def started(server) -> None:
        where = (f"{server.address[0]}:{server.address[1]}" if getattr(server, "listener", None) is not None
                 else str(tmp_path / "tty"))

        def use_then_unplug() -> None:
            try:
                mode.use(where)
                used.set()
            except BaseException as error:
                problems.append(error)
            finally:
                sim.unplug()

        threading.Thread(target=use_then_unplug, daemon=True).start()

    monkeypatch.setattr(serve, "serving_started", started)
    begun = time.monotonic()
    code = cli.main(["-d", sim.path, *mode.args(tmp_path)])
    out, err = capsys.readouterr()
    assert not problems and used.is_set()
    assert code == 2, err
    assert err.rstrip("\n").splitlines()[-1] == GONE
    assert time.monotonic() - begun < WAIT_S
    assert not (tmp_path / "tty").is_symlink(), "the link outlived the command"


# --------------------------------------------------------------------------- what is refused


@pytest.mark.parametrize("argv, message", [
    ("serprog -c 4", "chip select '4' is invalid (0-3)"),
    ("serprog -f 0", "frequency '0' is invalid"),
    ("serprog --listen localhost", "listen address 'localhost' is invalid (HOST:PORT"),
    ("serprog --listen 127.0.0.1:70000", "port 70000 is out of range (0-65535)"),
    ("serprog --link /tmp/x", "--link goes with --pty"),
    ("serprog --pty --listen 127.0.0.1:1", "not allowed with argument"),
    ("uart pty -b 123", "baud rate '123' is not supported"),
    ("uart pty --format 9N1", "format '9N1' is invalid"),
])
def test_usage_errors_exit_1_before_touching_the_adapter(argv, message, capsys):
    assert cli.main(argv.split()) == 1  # no adapter needed: nothing is opened
    out, err = capsys.readouterr()
    assert out == "" and message in err, err


def test_a_port_in_use_is_an_open_error(sim, capsys):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        assert cli.main(["-d", sim.path, "serprog", "--listen", f"127.0.0.1:{port}"]) == 1
    out, err = capsys.readouterr()
    assert err == f"Error: cannot serve on 127.0.0.1:{port}: Address already in use\n"


def test_listening_beyond_loopback_warns(sim, monkeypatch, capsys):
    monkeypatch.setattr(serve, "serving_started", lambda server: server.stop())
    assert cli.main(["-d", sim.path, "serprog", "--listen", "0.0.0.0:0"]) == 0
    out, err = capsys.readouterr()
    assert re.fullmatch(r"flashrom -p serprog:ip=0\.0\.0\.0:\d+\n", out)
    assert "anyone who can reach this port can read and rewrite the flash" in err


def test_serprog_names_what_to_give_flashrom(sim, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(serve, "serving_started", lambda server: server.stop())
    assert cli.main(["-d", sim.path, "serprog", "--pty", "--link", str(tmp_path / "tty")]) == 0
    assert cli.main(["-d", sim.path, "serprog", "-c", "1", "-f", "4000000", "--listen", "127.0.0.1:0"]) == 0
    out, err = capsys.readouterr()
    pty, tcp = out.splitlines()
    assert pty == f"flashrom -p serprog:dev={tmp_path / 'tty'}:115200"
    assert re.fullmatch(r"flashrom -p serprog:ip=127\.0\.0\.1:\d+", tcp)
    assert "serprog: chip select 1, 4000000 Hz, operations of up to 1024 bytes out and 32768 in" in err


def test_an_existing_link_is_refused(sim, tmp_path, capsys):
    taken = tmp_path / "taken"
    taken.write_text("")
    assert cli.main(["-d", sim.path, "uart", "pty", "--link", str(taken)]) == 1
    out, err = capsys.readouterr()
    assert err.startswith(f"Error: cannot make the terminal {taken}: it exists already"), err
