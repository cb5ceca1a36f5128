"""One adapter served to other machines: the calls of :class:`rirevovozo.Device`
over TCP, and the adapter's UART as a Telnet serial port (RFC 2217).

labgrid's exporter runs it for an acquired place (see :mod:`rirevovozo.labgrid`);
it runs on its own too::

    RIREVOVOZO_REMOTE_TOKEN=secret python3 -m rirevovozo.remote [--device SERIAL_OR_PATH]
        [--listen HOST] [--speed BAUD] [--timeout MS] [--end-with-stdin]

Once both ports listen it prints ``rirevovozo.remote ready: calls PORT console
PORT`` on standard output (and nothing else there afterwards); it serves until
SIGINT or SIGTERM (exit code 0), with ``--end-with-stdin`` also until its
standard input closes (exit code 0: the exporter holds it, so the service ends
with the exporter however that ends), or until the adapter goes away (exit
code 2); an adapter that cannot be opened ends it at once (exit code 1).

The calls port takes one JSON object per line. The first one is
``{"token": TOKEN}``: a connection that does not bring the token of
``RIREVOVOZO_REMOTE_TOKEN`` is closed. Then each ``{"call": NAME, "args":
[...], "kwargs": {...}}`` is answered by ``{"result": VALUE}`` or ``{"error":
CLASS, "message": TEXT}`` (with ``status`` and ``operation`` for the adapter's
own errors). Values the JSON types cannot carry are tagged objects: bytes,
enumeration members, tuples, sets, I2C messages, and records such as
``DeviceInfo``, which arrive as :class:`Record`. Calls from all connections
reach the adapter one at a time. :class:`RemoteDevice` is the client.

The console port speaks Telnet with the RFC 2217 serial options, as
``ser2net`` does for labgrid: ``microcom -t HOST:PORT``, ``telnet`` and
pyserial's ``rfc2217://`` reach the UART, which is opened (at ``--speed``, 8N1)
when a client connects. One client at a time; another is told so and closed.
Bytes the UART receives while no client is connected are dropped, as on a
closed port.

Security: whoever reaches the calls port and knows the token drives every port
of the adapter; whoever reaches the console port talks on its UART. Both listen
on all addresses unless ``--listen`` names one.
"""

from __future__ import annotations

import argparse
import collections
import hmac
import json
import os
import select
import socket
import sys
import threading
from enum import Enum
from typing import Any, Callable, Optional

from . import errors
from .bridge import PRESENCE_CHECK_S, AdapterGone, PresenceCheck, StopFlag, is_disconnect, stop_on_signals

__all__ = ["READY", "TOKEN_VARIABLE", "Record", "RemoteDevice", "RemoteGone", "Service", "calls", "main"]

#: What the service prints once it listens, followed by the two ports.
READY = "rirevovozo.remote ready:"
#: The environment variable holding the token clients must bring.
TOKEN_VARIABLE = "RIREVOVOZO_REMOTE_TOKEN"
#: The longest request or answer line (a 32 KiB bulk payload is 64 KiB of hex).
MAX_LINE = 1 << 20
#: The most bytes one UART send carries.
UART_CHUNK = 1024
#: How long the service waits for a client that stops reading.
SEND_TIMEOUT_S = 10.0
#: The most connections served at once; more are closed as they come.
MAX_CONNECTIONS = 32
# The stop reason of an adapter that went away while serving.
_GONE = "the adapter went away"

# Methods of Device that make no sense across a network: they hand over
# callbacks, or open and close the link the service itself holds.
_LOCAL_ONLY = frozenset({
    "close", "connect", "connect_serial", "disconnect", "on_notification", "add_observer", "remove_observer",
    "add_frame_observer", "remove_frame_observer",
})


def calls() -> frozenset[str]:
    """The methods of :class:`rirevovozo.Device` a remote client may call."""
    from .device import Device

    return frozenset(name for name in dir(Device)
                     if not name.startswith("_") and name not in _LOCAL_ONLY and callable(getattr(Device, name)))


# --------------------------------------------------------------------------- values on the wire


class Record:
    """A value record of the adapter (``DeviceInfo``, ``I2cScanResult``, ...)
    as it came over the network: the same fields, read-only."""

    __slots__ = ("_kind", "_fields")

    def __init__(self, kind: str, fields: dict[str, Any]) -> None:
        object.__setattr__(self, "_kind", kind)
        object.__setattr__(self, "_fields", dict(fields))

    def __getattr__(self, name: str) -> Any:
        try:
            return self._fields[name]
        except KeyError:
            raise AttributeError(f"{self._kind} has no field {name!r}") from None

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"cannot assign to field {name!r} of {self._kind}")

    def __dir__(self) -> list[str]:
        return sorted(self._fields)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Record):
            return NotImplemented
        return (self._kind, self._fields) == (other._kind, other._fields)

    def __hash__(self) -> int:
        return hash((self._kind, tuple(sorted(self._fields))))

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}={value!r}" for name, value in self._fields.items())
        return f"{self._kind}({shown})"


# Records nest (an I3C target list holds target records); nothing the adapter
# returns is deeper than this.
_MAX_DEPTH = 8


def encode(value: Any, depth: int = 0) -> Any:
    """`value` as JSON-ready data (see the module's description)."""
    from .device import I2cMessage

    if depth > _MAX_DEPTH:
        raise ValueError("the value nests too deeply to be sent")
    if value is None or isinstance(value, (str, float)) or (isinstance(value, int) and not isinstance(value, Enum)):
        return value
    if isinstance(value, Enum):
        return {"enum": [type(value).__name__, value.name]}
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {"bytes": bytes(value).hex()}
    if isinstance(value, list):
        return [encode(item, depth + 1) for item in value]
    if isinstance(value, tuple):
        return {"tuple": [encode(item, depth + 1) for item in value]}
    if isinstance(value, (set, frozenset)):
        return {"set": [encode(item, depth + 1) for item in sorted(value)]}
    if isinstance(value, dict):
        if not all(isinstance(key, str) for key in value):
            raise TypeError("only dictionaries with text keys can be sent")
        return {"dict": {key: encode(item, depth + 1) for key, item in value.items()}}
    if isinstance(value, I2cMessage):
        return {"i2c": [value.address, value.data.hex(), value.length, value.is_read]}
    if isinstance(value, Record):
        return {"record": [value._kind, {k: encode(v, depth + 1) for k, v in value._fields.items()}]}
    fields = {name: getattr(value, name) for name in dir(value) if not name.startswith("_")}
    fields = {name: field for name, field in fields.items() if not callable(field)}
    return {"record": [type(value).__name__, {name: encode(field, depth + 1) for name, field in fields.items()}]}


def _enumeration(kind: str, member: str) -> Enum:
    """The member of one of the package's enumerations, by names; nothing else
    may be named."""
    import rirevovozo

    if kind not in rirevovozo.__all__:
        raise ValueError(f"no enumeration named {kind!r}")
    enumeration = getattr(rirevovozo, kind)
    if not (isinstance(enumeration, type) and issubclass(enumeration, Enum)):
        raise ValueError(f"no enumeration named {kind!r}")
    try:
        return enumeration[member]
    except KeyError:
        raise ValueError(f"{kind} has no member {member!r}") from None


def decode(value: Any, depth: int = 0) -> Any:
    """The value `encode` made `value` from."""
    if depth > _MAX_DEPTH:
        raise ValueError("the value nests too deeply")
    if isinstance(value, list):
        return [decode(item, depth + 1) for item in value]
    if not isinstance(value, dict):
        return value
    if len(value) != 1:
        raise ValueError(f"not a value: {value!r}")
    (tag, body), = value.items()
    if tag == "bytes":
        return bytes.fromhex(body)
    if tag == "enum":
        return _enumeration(*body)
    if tag == "tuple":
        return tuple(decode(item, depth + 1) for item in body)
    if tag == "set":
        return {decode(item, depth + 1) for item in body}
    if tag == "dict":
        return {key: decode(item, depth + 1) for key, item in body.items()}
    if tag == "i2c":
        from .device import I2cMessage

        address, data, length, is_read = body
        return I2cMessage(address, bytes.fromhex(data), length, is_read)
    if tag == "record":
        kind, fields = body
        return Record(kind, {name: decode(item, depth + 1) for name, item in fields.items()})
    raise ValueError(f"not a value: {value!r}")


def encode_error(error: BaseException) -> dict[str, Any]:
    answer: dict[str, Any] = {"error": type(error).__name__, "message": str(error)}
    if isinstance(error, errors.VelmoError):
        answer["status"] = error.status_value
        answer["operation"] = error.operation
    return answer


# The errors that come back as themselves; any other as RuntimeError.
_BUILTIN_ERRORS: dict[str, type[Exception]] = {
    cls.__name__: cls for cls in (ValueError, TypeError, AttributeError, RuntimeError, PermissionError,
                                  ConnectionError, TimeoutError, OSError)
}


def decode_error(answer: dict[str, Any]) -> Exception:
    name = str(answer.get("error", "RuntimeError"))
    message = str(answer.get("message", ""))
    if name in errors.__all__:
        import rirevovozo

        status: Any = answer.get("status")
        try:
            status = rirevovozo.StatusCode(status)
        except (TypeError, ValueError):
            pass
        error: Exception = getattr(errors, name)(status, answer.get("operation"))
        return error
    if name in _BUILTIN_ERRORS:
        return _BUILTIN_ERRORS[name](message)
    return RuntimeError(f"{name}: {message}")


# --------------------------------------------------------------------------- the client


class RemoteGone(ConnectionError):
    """The service closed the connection, or cannot be reached any more."""


class RemoteDevice:
    """A :class:`rirevovozo.Device` served by :mod:`rirevovozo.remote` on
    another machine: the same methods (except those handing over callbacks),
    the same values and errors. ``close()`` ends the connection only.

    Raises :class:`RemoteGone` (a ConnectionError) when the service goes away,
    TimeoutError when it does not answer within `timeout` seconds, and
    PermissionError when it refuses the token."""

    def __init__(self, host: str, port: int, token: str = "", timeout: float = 30.0) -> None:
        self._where = f"{host}:{port}"
        self._lock = threading.Lock()
        self._calls = calls()
        try:
            self._socket: Optional[socket.socket] = socket.create_connection((host, port), timeout=timeout)
        except OSError as error:
            raise RemoteGone(f"cannot reach the adapter's service at {self._where}: {error}") from None
        self._stream = self._socket.makefile("rwb")
        try:
            hello = self._exchange({"token": token})
        except BaseException:
            self.close()
            raise
        if "error" in hello:
            self.close()
            raise decode_error(hello)
        #: The HID path and serial number of the adapter on the serving machine.
        self.path = str(hello.get("path", ""))
        self.serial_number = str(hello.get("serial", ""))

    def _exchange(self, request: dict[str, Any]) -> dict[str, Any]:
        if self._socket is None:
            raise RemoteGone(f"the connection to the adapter's service at {self._where} is closed")
        try:
            self._stream.write(json.dumps(request).encode() + b"\n")
            self._stream.flush()
            line = self._stream.readline(MAX_LINE)
        except socket.timeout:
            # The answer may still come and would be taken for the next one's.
            self.close()
            raise TimeoutError(f"the adapter's service at {self._where} did not answer in time") from None
        except OSError as error:
            self.close()
            raise RemoteGone(f"the adapter's service at {self._where} went away: {error}") from None
        if not line.endswith(b"\n"):
            self.close()
            raise RemoteGone(f"the adapter's service at {self._where} closed the connection "
                             "(the adapter unplugged, or the place released?)")
        answer = json.loads(line)
        if not isinstance(answer, dict):
            raise RemoteGone(f"the adapter's service at {self._where} answered {answer!r}")
        return answer

    def call(self, name: str, *args: Any, **kwargs: Any) -> Any:
        """Calls the method `name` of the adapter's Device."""
        request = {"call": name, "args": encode(list(args)), "kwargs": encode(kwargs)["dict"]}
        with self._lock:
            answer = self._exchange(request)
        if "error" in answer:
            raise decode_error(answer)
        return decode(answer.get("result"))

    def __getattr__(self, name: str) -> Callable[..., Any]:
        if name.startswith("_"):
            raise AttributeError(name)
        if name in self._calls:
            return lambda *args, **kwargs: self.call(name, *args, **kwargs)
        if name in _LOCAL_ONLY:
            raise AttributeError(f"{name} is not available on an adapter served from another machine")
        raise AttributeError(f"a Device has no method {name!r}")

    @property
    def closed(self) -> bool:
        return self._socket is None

    def close(self) -> None:
        """Ends the connection (the adapter stays open on the serving machine)."""
        connection, self._socket = self._socket, None
        if connection is None:
            return
        try:
            self._stream.close()
        except OSError:
            pass
        connection.close()

    def __enter__(self) -> "RemoteDevice":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"RemoteDevice({self._where}, path={getattr(self, 'path', '')!r})"


# --------------------------------------------------------------------------- the UART's settings over RFC 2217


class _UartPort:
    """What an RFC 2217 client sets and reads (pyserial's PortManager asks a
    serial port for it): baud rate, data bits, parity, stop bits and hardware
    handshake go to the adapter's UART; the modem lines, which the adapter
    does not have, read inactive, and setting them does nothing."""

    def __init__(self, service: "Service", speed: int) -> None:
        import rirevovozo

        self._service = service
        self._rates = {int(member.name.split("_")[1]): member for member in rirevovozo.UartBaudRate}
        if speed not in self._rates:
            raise ValueError(f"speed {speed}: the adapter's UART runs at {', '.join(map(str, sorted(self._rates)))}")
        self._baudrate = speed
        self._bytesize = 8
        self._parity = "N"
        self._stopbits = 1
        self._rtscts = False
        self.xonxoff = False
        self.rts = self.dtr = self.break_condition = False
        self.cts = self.dsr = self.ri = self.cd = False

    def settings(self) -> tuple[Any, ...]:
        from rirevovozo import UartDataSize, UartHwHandshake, UartParity, UartStopBit

        return (self._rates[self._baudrate], UartHwHandshake.ENABLED if self._rtscts else UartHwHandshake.DISABLED,
                {"N": UartParity.NONE, "E": UartParity.EVEN, "O": UartParity.ODD}[self._parity],
                UartDataSize.BITS_7 if self._bytesize == 7 else UartDataSize.BITS_8,
                UartStopBit.TWO if self._stopbits == 2 else UartStopBit.ONE)

    def _change(self, name: str, value: Any) -> None:
        before = getattr(self, name)
        setattr(self, name, value)
        try:
            self._service.adapter_call("uart_set_parameters", *self.settings())
        except Exception:
            setattr(self, name, before)
            raise

    @property
    def baudrate(self) -> int:
        return self._baudrate

    @baudrate.setter
    def baudrate(self, value: int) -> None:
        if value not in self._rates:
            raise ValueError(f"the adapter's UART has no baud rate {value}")
        self._change("_baudrate", value)

    @property
    def bytesize(self) -> int:
        return self._bytesize

    @bytesize.setter
    def bytesize(self, value: int) -> None:
        if value not in (7, 8):
            raise ValueError(f"the adapter's UART has 7 or 8 data bits, not {value}")
        self._change("_bytesize", value)

    @property
    def parity(self) -> str:
        return self._parity

    @parity.setter
    def parity(self, value: str) -> None:
        if value not in ("N", "E", "O"):
            raise ValueError(f"the adapter's UART has no parity {value!r}")
        self._change("_parity", value)

    @property
    def stopbits(self) -> float:
        return self._stopbits

    @stopbits.setter
    def stopbits(self, value: float) -> None:
        if value not in (1, 2):
            raise ValueError(f"the adapter's UART has 1 or 2 stop bits, not {value}")
        self._change("_stopbits", int(value))

    @property
    def rtscts(self) -> bool:
        return self._rtscts

    @rtscts.setter
    def rtscts(self, value: bool) -> None:
        self._change("_rtscts", bool(value))

    def reset_input_buffer(self) -> None:
        pass

    def reset_output_buffer(self) -> None:
        pass


class _Writer:
    """The Telnet connection, written from the console's thread and from
    the RFC 2217 negotiation alike."""

    def __init__(self, connection: socket.socket) -> None:
        self._connection = connection
        self._lock = threading.Lock()

    def write(self, data: bytes) -> None:
        with self._lock:
            self._connection.sendall(data)


# --------------------------------------------------------------------------- the service


class Service:
    """Serves `device` (an open :class:`rirevovozo.Device`) on two new TCP
    ports of `host` ("" for all addresses): :attr:`calls_port` and
    :attr:`console_port`. :meth:`serve` runs until :meth:`stop` or until the
    adapter goes away; :meth:`close` ends every connection."""

    def __init__(self, device: Any, host: str = "", token: str = "", speed: int = 115200) -> None:
        self.device = device
        self.speed = speed
        self._token = token.encode()
        self._calls = calls()
        self.stop_flag = StopFlag()
        self._adapter_lock = threading.Lock()  # one adapter call at a time, as from one program
        self._lock = threading.Lock()  # the connections and threads below
        self._connections: set[socket.socket] = set()
        self._threads: list[threading.Thread] = []
        self._console_taken = False
        _UartPort(self, speed)  # refuses a speed the UART does not have, before anything listens
        self._listeners: list[socket.socket] = []
        try:
            for _ in range(2):
                self._listeners.append(socket.create_server((host, 0), family=_family(host), reuse_port=False))
        except BaseException:
            self.close()
            raise
        self.calls_port = self._listeners[0].getsockname()[1]
        self.console_port = self._listeners[1].getsockname()[1]

    def adapter_call(self, name: str, *args: Any) -> Any:
        with self._adapter_lock:
            return getattr(self.device, name)(*args)

    def stop(self, reason: str = "") -> None:
        """Ends :meth:`serve`; safe from signal handlers and other threads."""
        self.stop_flag.set(reason)

    def serve(self, until_closed: Optional[int] = None) -> None:
        """Accepts clients until stopped (or until the file descriptor
        `until_closed` reads end of file); raises :class:`AdapterGone` when
        the adapter went away."""
        present = PresenceCheck(self.device)
        calls_listener, console_listener = self._listeners
        watched: list[Any] = [calls_listener, console_listener, self.stop_flag.fileno()]
        if until_closed is not None:
            watched.append(until_closed)
        while not self.stop_flag:
            ready, _, _ = select.select(watched, [], [], PRESENCE_CHECK_S)
            for listener in ready:
                if until_closed is not None and listener == until_closed and not _drain(until_closed):
                    self.stop("its standard input closed")
                if not isinstance(listener, socket.socket):
                    continue  # the stop flag, or what was read
                try:
                    connection, _ = listener.accept()
                except OSError:
                    continue
                handler = self._serve_calls if listener is calls_listener else self._serve_console
                self._start(handler, connection)
            if not self.stop_flag:
                present()
        if self.stop_flag.reason == _GONE:
            raise AdapterGone()

    def _start(self, handler: Callable[[socket.socket], None], connection: socket.socket) -> None:
        with self._lock:
            if self.stop_flag or len(self._connections) >= MAX_CONNECTIONS:
                connection.close()
                return
            self._connections.add(connection)
            self._threads = [thread for thread in self._threads if thread.is_alive()]
            thread = threading.Thread(target=self._run, args=(handler, connection), daemon=True)
            self._threads.append(thread)
        thread.start()

    def _run(self, handler: Callable[[socket.socket], None], connection: socket.socket) -> None:
        try:
            handler(connection)
        except OSError:
            pass  # the client went away
        except Exception as error:  # noqa: BLE001 - one client's failure must not end the service
            print(f"rirevovozo.remote: a client's connection failed: {error!r}", file=sys.stderr, flush=True)
        finally:
            with self._lock:
                self._connections.discard(connection)
            connection.close()

    # -- calls ------------------------------------------------------------------
    def _serve_calls(self, connection: socket.socket) -> None:
        with connection.makefile("rwb") as stream:
            hello = self._request(stream.readline(MAX_LINE))
            token = hello.get("token") if isinstance(hello, dict) else None
            if not isinstance(token, str) or not hmac.compare_digest(token.encode(), self._token):
                _answer(stream, {"error": "PermissionError", "message": "the adapter's service refused the token"})
                return
            _answer(stream, {"path": getattr(self.device, "path", ""), "serial": self._serial()})
            while not self.stop_flag:
                line = stream.readline(MAX_LINE)
                if not line.endswith(b"\n"):
                    return  # the client left (or sent a line longer than any call)
                _answer(stream, self._answer(self._request(line)))

    def _serial(self) -> str:
        try:
            with self._adapter_lock:
                return str(self.device.get_device_info().serial_number)
        except Exception:  # noqa: BLE001 - only shown to the client
            return ""

    @staticmethod
    def _request(line: bytes) -> Any:
        try:
            return json.loads(line)
        except ValueError:
            return None

    def _answer(self, request: Any) -> dict[str, Any]:
        try:
            if not isinstance(request, dict) or not isinstance(request.get("call"), str):
                raise ValueError("a request is {\"call\": NAME, \"args\": [...], \"kwargs\": {...}}")
            name = request["call"]
            if name not in self._calls:
                raise AttributeError(f"the adapter's service has no call {name!r}")
            args = decode(request.get("args", []))
            kwargs = decode({"dict": request.get("kwargs", {})})
            if not isinstance(args, list):
                raise ValueError("args must be a list")
        except Exception as error:  # noqa: BLE001 - a malformed request is answered, never served
            return encode_error(error)
        try:
            with self._adapter_lock:
                result = getattr(self.device, name)(*args, **kwargs)
            return {"result": encode(result)}
        except Exception as error:  # noqa: BLE001 - every failure goes back to the caller
            if is_disconnect(error) or (isinstance(error, errors.VelmoError) and not self.device.is_present()):
                self.stop(_GONE)
            return encode_error(error)

    # -- the console ------------------------------------------------------------
    def _serve_console(self, connection: socket.socket) -> None:
        with self._lock:
            taken, self._console_taken = self._console_taken, True
        if taken:
            connection.sendall(b"\r\nthe adapter's console is in use by another client\r\n")
            return
        try:
            _Console(self, connection).run()
        finally:
            with self._lock:
                self._console_taken = False

    def close(self) -> None:
        """Stops serving, closes every connection and waits for their threads."""
        self.stop()
        for listener in self._listeners:
            listener.close()
        with self._lock:
            connections = list(self._connections)
            threads = list(self._threads)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in threads:
            thread.join()
        self.stop_flag.close()

    def __enter__(self) -> "Service":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _drain(fd: int) -> bool:
    """Reads what is there; False at end of file."""
    try:
        return bool(os.read(fd, 4096))
    except BlockingIOError:
        return True
    except OSError:
        return False


def _family(host: str) -> socket.AddressFamily:
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def _answer(stream: Any, answer: dict[str, Any]) -> None:
    stream.write(json.dumps(answer).encode() + b"\n")
    stream.flush()


class _Console:
    """One Telnet client on the UART: what it sends goes out on the UART
    (Telnet commands taken out), what the UART receives comes back to it."""

    def __init__(self, service: Service, connection: socket.socket) -> None:
        from serial.rfc2217 import PortManager  # type: ignore[import-untyped]

        self._service = service
        self._connection = connection
        self._port = _UartPort(service, service.speed)
        connection.settimeout(SEND_TIMEOUT_S)
        self._writer = _Writer(connection)
        self._received: collections.deque[bytes] = collections.deque()
        self._lock = threading.Lock()
        self._wake_read, self._wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self._manager = PortManager(self._port, self._writer)

    def _observe(self, event: Any) -> None:
        if event.kind != "uart" or event.direction != "rx":
            return
        with self._lock:
            self._received.append(event.data)
        try:
            os.write(self._wake_write, b"\0")
        except OSError:
            pass  # a wake-up is pending already

    def run(self) -> None:
        device = self._service.device
        try:
            try:
                with self._service._adapter_lock:
                    device.uart_init(*self._port.settings())
                    device.add_observer(self._observe)
            except Exception as error:
                if is_disconnect(error) or not device.is_present():
                    self._service.stop(_GONE)
                raise
            self._loop()
        finally:
            try:
                if not device.closed:
                    device.remove_observer(self._observe)
            finally:
                os.close(self._wake_read)
                os.close(self._wake_write)

    def _loop(self) -> None:
        poller = select.poll()
        poller.register(self._connection, select.POLLIN)
        poller.register(self._wake_read, select.POLLIN)
        poller.register(self._service.stop_flag.fileno(), select.POLLIN)
        while not self._service.stop_flag:
            events = dict(poller.poll(PRESENCE_CHECK_S * 1000))
            if events.get(self._wake_read):
                try:
                    while os.read(self._wake_read, 4096):
                        pass
                except OSError:
                    pass
                with self._lock:
                    data = b"".join(self._received)
                    self._received.clear()
                if data:
                    self._writer.write(b"".join(self._manager.escape(data)))
            if events.get(self._connection.fileno()):
                data = self._connection.recv(4096)
                if not data:
                    return
                payload = b"".join(self._manager.filter(data))
                for start in range(0, len(payload), UART_CHUNK):
                    self._send(payload[start:start + UART_CHUNK])

    def _send(self, data: bytes) -> None:
        try:
            self._service.adapter_call("uart_send_message", data)
        except Exception as error:
            if is_disconnect(error) or not self._service.device.is_present():
                self._service.stop(_GONE)
            raise


# --------------------------------------------------------------------------- the command


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m rirevovozo.remote",
                                     description="Serve one adapter to other machines (calls and its UART).")
    parser.add_argument("--device", default=None, help="serial number or HID path (default: the first adapter)")
    parser.add_argument("--listen", default="", metavar="HOST", help="address to listen on (default: all)")
    parser.add_argument("--speed", type=int, default=115200, help="the UART's baud rate for console clients")
    parser.add_argument("--timeout", type=int, default=2000, metavar="MS", help="the adapter's answer timeout")
    parser.add_argument("--end-with-stdin", action="store_true",
                        help="also end when standard input closes (a parent holding it ends, however it ends)")
    args = parser.parse_args(argv)
    from .device import open as open_adapter

    try:
        device = open_adapter(args.device, timeout_ms=args.timeout)
    except (OSError, ValueError) as error:
        print(f"rirevovozo.remote: {error}", file=sys.stderr)
        return 1
    try:
        try:
            service = Service(device, args.listen, os.environ.get(TOKEN_VARIABLE, ""), args.speed)
        except (OSError, ValueError) as error:
            print(f"rirevovozo.remote: {error}", file=sys.stderr)
            return 1
        with service:
            print(f"{READY} calls {service.calls_port} console {service.console_port}", flush=True)
            with stop_on_signals(service.stop_flag):
                try:
                    service.serve(sys.stdin.fileno() if args.end_with_stdin else None)
                except AdapterGone as error:
                    print(f"rirevovozo.remote: {error}", file=sys.stderr)
                    return 2
        return 0
    finally:
        device.close()


if __name__ == "__main__":
    sys.exit(main())
