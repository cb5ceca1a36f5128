"""The adapter served over TCP (rirevovozo.remote): a Service on this
process's virtual adapter (default scene), reached by RemoteDevice and by
Telnet/RFC 2217 clients."""

from __future__ import annotations

import io
import json
import shutil
import socket
import subprocess
import sys
import threading
import time
from contextlib import redirect_stderr

import pytest

import rirevovozo
from rirevovozo import (
    DeviceModel,
    GpioFunctionality,
    I2cBus,
    I2cError,
    I2cPullUp,
    StatusCode,
    UartBaudRate,
    UartDataSize,
    UartHwHandshake,
    UartParity,
    UartStopBit,
    i2c,
)
from rirevovozo.bridge import AdapterGone
from rirevovozo.remote import Record, RemoteDevice, RemoteGone, Service, main

serial = pytest.importorskip("serial", reason="pyserial is a test dependency (pip install pyserial)")
# pyserial's RFC 2217 client names its thread the old way.
pytestmark = pytest.mark.filterwarnings("ignore:set(Daemon|Name)\\(\\) is deprecated:DeprecationWarning")

TOKEN = "s3cret"
WAIT_S = 10.0


class Serving:
    """A Service serving in a thread of this process."""

    def __init__(self, service: Service) -> None:
        self.service = service
        self.error: list[BaseException] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        try:
            self.service.serve()
        except BaseException as error:  # handed to the test
            self.error.append(error)

    def end(self) -> None:
        self.service.stop()
        self.thread.join(WAIT_S)
        assert not self.thread.is_alive(), "the service did not stop"
        self.service.close()


@pytest.fixture
def device(sim):
    with rirevovozo.open(sim.path) as dev:
        yield dev


@pytest.fixture
def serving(device):
    running = Serving(Service(device, "127.0.0.1", token=TOKEN))
    yield running
    running.end()


@pytest.fixture
def remote(serving):
    with RemoteDevice("127.0.0.1", serving.service.calls_port, TOKEN, timeout=WAIT_S) as dev:
        yield dev


def console(serving, **options):
    return serial.serial_for_url(f"rfc2217://127.0.0.1:{serving.service.console_port}?ign_set_control",
                                 baudrate=options.pop("baudrate", 115200), timeout=WAIT_S, **options)


def uart_up(dev):
    dev.uart_init(UartBaudRate.BAUD_115200, UartHwHandshake.DISABLED, UartParity.NONE, UartDataSize.BITS_8,
                  UartStopBit.ONE)


# --------------------------------------------------------------------------- calls


def _i2c_up(dev):
    dev.i2c_controller_init(I2cBus.A, 400_000, I2cPullUp.KOHM_4_7)


# Calls whose arguments and results need more than JSON: enumeration members,
# bytes, keyword arguments, I2C messages, records, sets, tuples.
CALLS = {
    "records and enumerations": (None, lambda d: (d.get_device_info().serial_number, d.get_device_info().model),
                                 ("VIRTUAL-0001", DeviceModel.TREVET)),
    "bytes and keywords": (_i2c_up, lambda d: (d.write_register(I2cBus.A, 0x50, 0x0200, b"\x01\xff", register_bytes=2),
                                               d.read_register(I2cBus.A, 0x50, 0x0200, 2, register_bytes=2))[1],
                           b"\x01\xff"),
    "I2C messages": (_i2c_up, lambda d: d.transfer(I2cBus.A, [i2c.write(0x48, b"\x00"), i2c.read(0x48, 2)]),
                     [b"\x19\x00"]),
    "sets in a record": (_i2c_up, lambda d: d.i2c_scan_bus(I2cBus.A).addresses_7bit, {0x48, 0x50}),
    "plain integers": (lambda d: d.gpio_configure_pin(0, GpioFunctionality.DIGITAL_OUTPUT, 1),
                       lambda d: (d.gpio_configure_pin(1, GpioFunctionality.DIGITAL_INPUT), d.gpio_digital_read(1)),
                       (None, 1)),
    "presence": (None, lambda d: d.is_present(), True),
}


@pytest.mark.parametrize("setup, call, expected", CALLS.values(), ids=CALLS.keys())
def test_calls_cross_the_network_with_their_values(remote, device, setup, call, expected):
    if setup is not None:
        setup(remote)
    assert call(remote) == expected
    assert call(device) == expected  # the same on the adapter's own Device


def test_records_keep_their_fields_and_refuse_changes(remote):
    info = remote.get_device_info()
    assert isinstance(info, Record)
    assert repr(info).startswith("DeviceInfo(") and "serial_number='VIRTUAL-0001'" in repr(info)
    with pytest.raises(AttributeError, match="cannot assign to field 'model' of DeviceInfo"):
        info.model = DeviceModel.HALBERD
    with pytest.raises(AttributeError, match="DeviceInfo has no field 'colour'"):
        info.colour


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.i2c_read(I2cBus.A, 0x33, b"", 1), I2cError, "i2c_read failed: FW_I2C_NACK_ADDRESS (0x0203)"),
    (lambda d: d.spi_transfer(b"\x9f", 4, chip_select=9), ValueError, "chip select 9 is out of range (0-3)"),
    (lambda d: d.call("format_everything"), AttributeError, "the adapter's service has no call 'format_everything'"),
    (lambda d: d.on_notification, AttributeError, "on_notification is not available on an adapter served from"),
    (lambda d: d.disconnect, AttributeError, "disconnect is not available on an adapter served from"),
    (lambda d: d.spin_around, AttributeError, "a Device has no method 'spin_around'"),
])
def test_errors_come_back_as_the_adapters_own(remote, call, error, message):
    _i2c_up(remote)
    with pytest.raises(error) as caught:
        call(remote)
    assert str(caught.value).startswith(message), str(caught.value)
    if isinstance(caught.value, I2cError):
        assert caught.value.status_code == StatusCode.FW_I2C_NACK_ADDRESS and caught.value.operation == "i2c_read"
    assert remote.is_present()  # the connection serves on


@pytest.mark.parametrize("token", ["", "wrong", TOKEN + "x"])
def test_a_wrong_token_is_refused(serving, token):
    with pytest.raises(PermissionError, match="the adapter's service refused the token"):
        RemoteDevice("127.0.0.1", serving.service.calls_port, token, timeout=WAIT_S)


def _raw(serving):
    connection = socket.create_connection(("127.0.0.1", serving.service.calls_port), timeout=WAIT_S)
    stream = connection.makefile("rwb")
    stream.write(json.dumps({"token": TOKEN}).encode() + b"\n")
    stream.flush()
    assert "path" in json.loads(stream.readline())
    return connection, stream


@pytest.mark.parametrize("line, error, message", [
    (b"not json at all", "ValueError", "a request is"),
    (b'["a", "list"]', "ValueError", "a request is"),
    (b'{"call": "is_present", "args": {"enum": ["os", "system"]}}', "ValueError", "no enumeration named 'os'"),
    (b'{"call": "gpio_digital_read", "args": [{"enum": ["StatusCode", "NO_SUCH"]}]}', "ValueError",
     "StatusCode has no member 'NO_SUCH'"),
    (b'{"call": "is_present", "args": [{"pickle": "x"}]}', "ValueError", "not a value"),
    (b'{"call": "is_present", "args": {"bytes": "00"}}', "ValueError", "args must be a list"),
    (b'{"call": "__class__"}', "AttributeError", "the adapter's service has no call '__class__'"),
])
def test_malformed_requests_are_answered_and_never_served(serving, line, error, message):
    connection, stream = _raw(serving)
    with connection, stream:
        stream.write(line + b"\n")
        stream.flush()
        answer = json.loads(stream.readline())
        assert answer["error"] == error and answer["message"].startswith(message), answer
        stream.write(b'{"call": "is_present"}\n')
        stream.flush()
        assert json.loads(stream.readline()) == {"result": True}


def test_a_line_longer_than_any_call_ends_the_connection(serving):
    connection, stream = _raw(serving)
    with connection, stream:
        try:
            stream.write(b'{"call": "is_present", "args": ["' + b"x" * (2 << 20) + b'"]}\n')
            stream.flush()
            answer = stream.readline()
        except (ConnectionResetError, BrokenPipeError):
            answer = b""  # closed while the rest of the line was still coming
        assert answer == b""


def test_calls_from_several_connections_reach_the_adapter_one_at_a_time(serving, remote):
    _i2c_up(remote)
    others = [RemoteDevice("127.0.0.1", serving.service.calls_port, TOKEN, timeout=WAIT_S) for _ in range(3)]
    failures: list[BaseException] = []

    def work(dev, offset):
        try:
            for round_ in range(20):
                data = bytes([offset, round_])
                dev.write_register(I2cBus.A, 0x50, 0x1000 + 2 * offset, data, register_bytes=2)
                assert dev.read_register(I2cBus.A, 0x50, 0x1000 + 2 * offset, 2, register_bytes=2) == data
        except BaseException as error:  # handed to the test
            failures.append(error)

    threads = [threading.Thread(target=work, args=(dev, n)) for n, dev in enumerate([remote, *others])]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT_S * 3)
    for dev in others:
        dev.close()
    assert not failures


def test_connections_beyond_the_most_served_are_closed(serving, monkeypatch):
    from rirevovozo import remote

    monkeypatch.setattr(remote, "MAX_CONNECTIONS", 2)
    first = RemoteDevice("127.0.0.1", serving.service.calls_port, TOKEN, timeout=WAIT_S)
    second = RemoteDevice("127.0.0.1", serving.service.calls_port, TOKEN, timeout=WAIT_S)
    with pytest.raises(RemoteGone):  # closed (or reset) before the token was looked at
        RemoteDevice("127.0.0.1", serving.service.calls_port, TOKEN, timeout=WAIT_S)
    assert first.is_present() and second.is_present()
    first.close()
    deadline = time.monotonic() + WAIT_S
    while True:  # its thread ends once it saw the client go
        try:
            third = RemoteDevice("127.0.0.1", serving.service.calls_port, TOKEN, timeout=WAIT_S)
            break
        except RemoteGone:
            assert time.monotonic() < deadline
            time.sleep(0.05)
    assert third.is_present()
    third.close()
    second.close()


# --------------------------------------------------------------------------- the console


def test_the_console_port_is_the_uarts_loopback(serving):
    with console(serving) as port:
        data = bytes(range(256)) * 8  # 0xFF is Telnet's escape, both ways
        port.write(data)
        got = b""
        while len(got) < len(data):
            piece = port.read(len(data) - len(got))
            assert piece, "the loopback's bytes did not all come back"
            got += piece
        assert got == data


def test_the_console_hears_the_board(serving, sim):
    with console(serving) as port:
        port.write(b"?")
        assert port.read(1) == b"?"  # the UART is open once the client is there
        sim.uart_receive(b"login: ")
        assert port.read(7) == b"login: "


@pytest.mark.parametrize("baudrate", [9600, 57600])
def test_console_clients_set_the_uarts_baud_rate(serving, baudrate):
    with console(serving, baudrate=baudrate) as port:
        port.baudrate = 115200
        port.write(b"ok")
        assert port.read(2) == b"ok"


def test_a_second_console_client_is_turned_away(serving):
    with console(serving):
        with socket.create_connection(("127.0.0.1", serving.service.console_port), timeout=WAIT_S) as other:
            said = b""
            while not said.endswith(b"\n") or b"in use" not in said:
                piece = other.recv(4096)
                if not piece:
                    break
                said += piece
            assert b"the adapter's console is in use by another client" in said
    with console(serving) as port:  # free again once the first one left
        port.write(b"!")
        assert port.read(1) == b"!"


# --------------------------------------------------------------------------- the end of the service


def test_an_unplugged_adapter_ends_the_service_and_its_clients_hear_it(serving, remote, sim):
    sim.unplug()
    with pytest.raises(ConnectionError):
        remote.gpio_digital_read(0)
    serving.thread.join(WAIT_S)
    assert not serving.thread.is_alive()
    assert [type(error) for error in serving.error] == [AdapterGone]
    with pytest.raises(RemoteGone):
        remote.is_present()


def test_closing_ends_connected_clients(device):
    running = Serving(Service(device, "127.0.0.1", token=TOKEN))
    client = RemoteDevice("127.0.0.1", running.service.calls_port, TOKEN, timeout=WAIT_S)
    with console(running) as port:
        port.write(b"x")
        assert port.read(1) == b"x"
        running.end()
        with pytest.raises(RemoteGone):
            client.is_present()
    client.close()
    client.close()  # twice is fine


def test_the_command_serves_until_its_standard_input_closes(virtual_library):
    import os
    import re

    from conftest import environment_without_simulator

    env = dict(environment_without_simulator(), RIREVOVOZO_REMOTE_TOKEN=TOKEN)
    env.pop("RIREVOVOZO_DEVICE", None)
    # A fresh adapter of the runner's own (--model), whatever is plugged in.
    process = subprocess.Popen([sys.executable, "-m", "rirevovozo.virtual", "run", "--model", "1024", "--",
                                sys.executable, "-m", "rirevovozo.remote", "--listen", "127.0.0.1", "--end-with-stdin"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        ready = re.fullmatch(r"rirevovozo\.remote ready: calls (\d+) console (\d+)\n",
                             process.stdout.readline().decode())
        assert ready, process.stderr.read().decode() if process.poll() is not None else "no ready line"
        with RemoteDevice("127.0.0.1", int(ready.group(1)), TOKEN, timeout=WAIT_S) as dev:
            assert dev.get_device_info().serial_number == "VIRTUAL-0001"
        process.stdin.close()
        assert process.wait(WAIT_S * 3) == 0
    finally:
        if process.poll() is None:
            os.kill(process.pid, 9)
            process.wait()


@pytest.mark.parametrize("argv, message", [
    (["--device", "NO-SUCH-ADAPTER"], "no adapter with serial number or path 'NO-SUCH-ADAPTER'"),
    (["--speed", "12345"], "speed 12345: the adapter's UART runs at 600, 1200"),
    (["--listen", "192.0.2.1"], "rirevovozo.remote: [Errno 99]"),
])
def test_the_command_refuses_what_it_cannot_serve(sim, argv, message):
    said = io.StringIO()
    with redirect_stderr(said):
        assert main(argv) == 1
    assert message in said.getvalue(), said.getvalue()


@pytest.mark.skipif(shutil.which("mypy") is None and subprocess.run(
    [sys.executable, "-m", "mypy", "--version"], capture_output=True).returncode != 0, reason="mypy is not installed")
def test_the_remote_module_passes_mypy_strict():
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-m", "rirevovozo.remote"],
                            capture_output=True, text=True, cwd="/tmp")
    assert result.returncode == 0, result.stdout + result.stderr
