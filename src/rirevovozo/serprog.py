"""A server of flashrom's serial flasher protocol ("serprog", interface
version 1) on the adapter's SPI controller.

flashrom reaches it over TCP (``flashrom -p serprog:ip=127.0.0.1:PORT``) or
over a pseudo-terminal (``flashrom -p serprog:dev=/dev/pts/N:115200``)::

    from rirevovozo import open as open_adapter, serprog

    with open_adapter() as dev, serprog.SerprogServer.listen(dev, ("127.0.0.1", 0)) as server:
        print(server.flashrom_argument())
        server.serve()                         # until server.stop() or the adapter goes away

Only the SPI side of the protocol is served: the queries, bus type SPI, the
SPI operation, the SPI clock and the pin drivers. Each SPI operation is one
adapter transfer, so the chip stays selected from its first written byte to
its last read byte; the largest operation the adapter does in one transfer
is declared through the maximum read and write lengths, and flashrom splits
longer ones itself. Operations pass through unchanged: the server never
waits on the flash's busy bit on flashrom's behalf, nor assumes that a
program or erase has finished.

Malformed input never reaches the chip: an operation is sent only once all
of its bytes arrived and its lengths are within the declared maxima; a
longer one is read to its end and refused with NAK. After a command byte
that the protocol does not define, the rest of the stream cannot be parsed:
a TCP connection is closed, and a pseudo-terminal ignores everything up to
the client's next synchronisation (SYNCNOP).
"""

from __future__ import annotations

import select
import socket
import sys
from dataclasses import dataclass
from typing import Any, Callable, Optional, TextIO, Union

from . import errors
from .bridge import (
    PRESENCE_CHECK_S,
    AdapterGone,
    Hangup,
    PresenceCheck,
    PseudoTerminal,
    StopFlag,
    is_disconnect,
    wait_readable,
)

__all__ = [
    "SerprogServer",
    "Serprog",
    "SpiPort",
    "Command",
    "ACK",
    "NAK",
    "INTERFACE_VERSION",
    "PROGRAMMER_NAME",
    "DEFAULT_FREQUENCY_HZ",
]

ACK = 0x06
NAK = 0x15
INTERFACE_VERSION = 1
#: The name answered to Q_PGMNAME (16 bytes on the wire, zero padded).
PROGRAMMER_NAME = b"rirevovozo"
#: The SPI clock until flashrom asks for another (spispeed=): slow enough
#: for any 25-series part on flying leads.
DEFAULT_FREQUENCY_HZ = 10_000_000
#: Bus type bit of SPI in Q_BUSTYPE and S_BUSTYPE.
BUS_SPI = 0x08
#: Q_SERBUF: both transports have flow control, so the advice of the
#: protocol is a big value.
SERIAL_BUFFER = 0xFFFF

#: The adapter's limits: one HID transfer clocks at most this many bytes;
#: a bulk read takes at most this many command bytes before its data.
HID_TRANSFER_MAX = 1024
BULK_COMMAND_MAX = 1024
BULK_TRANSFER_MAX = 32768
_SPI_BULK_GROUP = 3
_SPI_READ_BULK_BIT = 1 << 8


class Command:
    """The command bytes of the protocol."""

    NOP = 0x00
    Q_IFACE = 0x01
    Q_CMDMAP = 0x02
    Q_PGMNAME = 0x03
    Q_SERBUF = 0x04
    Q_BUSTYPE = 0x05
    Q_CHIPSIZE = 0x06
    Q_OPBUF = 0x07
    Q_WRNMAXLEN = 0x08
    R_BYTE = 0x09
    R_NBYTES = 0x0A
    O_INIT = 0x0B
    O_WRITEB = 0x0C
    O_WRITEN = 0x0D
    O_DELAY = 0x0E
    O_EXEC = 0x0F
    SYNCNOP = 0x10
    Q_RDNMAXLEN = 0x11
    S_BUSTYPE = 0x12
    O_SPIOP = 0x13
    S_SPI_FREQ = 0x14
    S_PIN_STATE = 0x15


#: Parameter bytes of every command the protocol defines (O_WRITEN and
#: O_SPIOP carry data after these, as their lengths say).
_PARAMETERS = {
    Command.NOP: 0, Command.Q_IFACE: 0, Command.Q_CMDMAP: 0, Command.Q_PGMNAME: 0, Command.Q_SERBUF: 0,
    Command.Q_BUSTYPE: 0, Command.Q_CHIPSIZE: 0, Command.Q_OPBUF: 0, Command.Q_WRNMAXLEN: 0, Command.R_BYTE: 3,
    Command.R_NBYTES: 6, Command.O_INIT: 0, Command.O_WRITEB: 4, Command.O_WRITEN: 6, Command.O_DELAY: 4,
    Command.O_EXEC: 0, Command.SYNCNOP: 0, Command.Q_RDNMAXLEN: 0, Command.S_BUSTYPE: 1, Command.O_SPIOP: 6,
    Command.S_SPI_FREQ: 4, Command.S_PIN_STATE: 1,
}
#: What this server does; the parallel-bus commands are answered NAK.
SUPPORTED = frozenset({
    Command.NOP, Command.Q_IFACE, Command.Q_CMDMAP, Command.Q_PGMNAME, Command.Q_SERBUF, Command.Q_BUSTYPE,
    Command.Q_WRNMAXLEN, Command.SYNCNOP, Command.Q_RDNMAXLEN, Command.S_BUSTYPE, Command.O_SPIOP,
    Command.S_SPI_FREQ, Command.S_PIN_STATE,
})


def _u24(data: Union[bytes, bytearray, memoryview], at: int) -> int:
    return int.from_bytes(data[at:at + 3], "little")


@dataclass(frozen=True)
class Limits:
    """The largest SPI operation: `write` bytes out, then `read` bytes in,
    any combination within both limits in one chip-select assertion."""

    write: int
    read: int


class SpiPort:
    """The adapter's SPI controller as the server uses it: set up on one chip
    select, each operation in one transfer, the pin drivers released and
    taken back on request.

    An operation that fits one HID transfer (at most 1024 bytes clocked)
    takes the command channel, the quickest for short operations. A longer
    one takes the bulk channel: the bytes out as command bytes and then the
    read. With the bulk channel the server takes any operation of up to 1024
    bytes out and up to the bulk maximum (32 KiB) in; without it, both
    maxima together fit one HID transfer, so that every operation within
    them can be done, and there is room for a page program (256 data bytes
    after an instruction and a 4-byte address)."""

    #: Without the bulk channel: the most bytes out, and in.
    HID_LIMITS = Limits(264, HID_TRANSFER_MAX - 264)

    def __init__(self, device: Any, chip_select: int = 0, frequency_hz: int = DEFAULT_FREQUENCY_HZ) -> None:
        if not 0 <= chip_select <= 3:
            raise ValueError(f"chip select {chip_select} is out of range (0-3)")
        if frequency_hz <= 0:
            raise ValueError(f"SPI clock {frequency_hz} Hz is invalid")
        self.device = device
        self.chip_select = chip_select
        self.frequency_hz = frequency_hz
        self.enabled = False
        self.bulk_max = 0
        self.limits = self.HID_LIMITS
        #: SPI operations done, and how many of them took the bulk channel.
        self.operations = self.bulk_operations = 0

    @property
    def bulk(self) -> bool:
        """Whether long operations take the bulk channel."""
        return self.bulk_max > 0

    def start(self) -> None:
        """Sets the controller up and learns what the bulk channel offers."""
        self.enable()
        self._learn_bulk()

    def _learn_bulk(self) -> None:
        device = self.device
        if not device.is_bulk_transport_available():
            return
        _, enabled, groups = device.get_bulk_capabilities()
        spi = next(((limit, mask) for group, limit, mask in groups if group == _SPI_BULK_GROUP), None)
        if not enabled or spi is None or not spi[1] & _SPI_READ_BULK_BIT:
            return
        limit = min(spi[0] or BULK_TRANSFER_MAX, BULK_TRANSFER_MAX)
        if limit > HID_TRANSFER_MAX:
            self.bulk_max = limit
            self.limits = Limits(BULK_COMMAND_MAX, limit)

    def _settings(self) -> tuple[int, int, int, int, int, int]:
        # MSB first, mode 0, 8-bit words, active-low chip select: 25-series flash.
        return (0, 0, 0, self.chip_select, 0, self.frequency_hz)

    def enable(self) -> None:
        """Sets the controller up (again) with this port's settings: the pins are driven."""
        self.device.spi_controller_init(*self._settings())
        self.enabled = True

    def disable(self) -> None:
        """Releases the SPI pins, so that another controller may use the chip."""
        self.enabled = False
        self.device.spi_deinit()

    def set_frequency(self, frequency_hz: int) -> int:
        """Changes the clock; returns the clock now set."""
        if self.enabled:
            self.device.spi_set_parameters(*self._settings()[:5], frequency_hz)
        self.frequency_hz = frequency_hz
        return frequency_hz

    def operation(self, out: bytes, read_length: int) -> bytes:
        """Clocks `out` and then `read_length` bytes in one chip-select
        assertion; returns the `read_length` bytes read after `out`."""
        total = len(out) + read_length
        if total == 0:
            return b""
        device = self.device
        if total <= HID_TRANSFER_MAX:
            reply: bytes = device.spi_transfer(out, total)
            self.operations += 1
            return bytes(reply[len(out):])
        if self.bulk and read_length and len(out) <= BULK_COMMAND_MAX and read_length <= self.bulk_max:
            data = bytes(device.spi_read_bulk(out, read_length))
            self.operations += 1
            self.bulk_operations += 1
            return data
        raise ValueError(f"an SPI operation of {len(out)} bytes out and {read_length} in does not fit one transfer")


def _command_map() -> bytes:
    bitmap = bytearray(32)
    for command in SUPPORTED:
        bitmap[command // 8] |= 1 << (command % 8)
    return bytes(bitmap)


class Serprog:
    """The protocol of one client: bytes in, answers out, SPI operations on
    `port`. Incremental: :meth:`feed` takes whatever arrived and answers
    every command completed by it, through `send`, in order.

    It holds at most one command's bytes (parameters and up to the declared
    maximum of data); a longer operation's data is counted off, not kept.
    """

    def __init__(self, port: SpiPort, send: Callable[[bytes], None]) -> None:
        self.port = port
        self._send = send
        self._pending = bytearray()
        self._discard = 0  # data bytes of a refused command still to come
        #: After an undefined command: ignoring input until a SYNCNOP.
        self.lost = False

    def reset(self) -> None:
        """Forgets a half-received command (the client went away)."""
        self._pending.clear()
        self._discard = 0
        self.lost = False

    @property
    def mid_command(self) -> bool:
        """Whether part of a command arrived and the rest has not."""
        return bool(self._pending) or self._discard > 0

    def feed(self, data: bytes) -> None:
        """Takes the bytes that arrived; answers each command they complete."""
        pending = self._pending
        if self._discard:
            skipped = min(self._discard, len(data))
            self._discard -= skipped
            data = data[skipped:]
            if self._discard == 0:
                self._send(bytes([NAK]))
        pending += data
        while pending:
            if self.lost:
                at = pending.find(Command.SYNCNOP)
                if at < 0:
                    pending.clear()
                    return
                del pending[:at]
                self.lost = False
            used = self._one(pending)
            if used == 0:
                return
            del pending[:used]

    def _one(self, buffer: bytearray) -> int:
        """Answers the command at the start of `buffer`; returns how many
        bytes it took (0: it is not complete yet)."""
        command = buffer[0]
        size = _PARAMETERS.get(command)
        if size is None:
            # Where the next command starts is unknown now.
            self._send(bytes([NAK]))
            self.lost = True
            return 1
        if len(buffer) < 1 + size:
            return 0
        if command == Command.O_SPIOP:
            return self._spi_operation(buffer)
        if command == Command.O_WRITEN:
            # Parallel-bus data: counted off and refused.
            return self._refuse_data(buffer, 1 + size, _u24(buffer, 1))
        if command not in SUPPORTED:
            self._send(bytes([NAK]))
            return 1 + size
        self._send(self._answer(command, bytes(buffer[1:1 + size])))
        return 1 + size

    def _refuse_data(self, buffer: bytearray, header: int, length: int) -> int:
        """Refuses a command whose `length` data bytes follow its header; the
        data are skipped as they come, so that the stream stays in step."""
        available = len(buffer) - header
        if available >= length:
            self._send(bytes([NAK]))
            return header + length
        self._discard = length - available
        return len(buffer)

    def _spi_operation(self, buffer: bytearray) -> int:
        write_length = _u24(buffer, 1)
        read_length = _u24(buffer, 4)
        limits = self.port.limits
        if write_length > limits.write or read_length > limits.read or not self.port.enabled:
            return self._refuse_data(buffer, 7, write_length)
        end = 7 + write_length
        if len(buffer) < end:
            return 0
        try:
            data = self.port.operation(bytes(buffer[7:end]), read_length)
        except (errors.VelmoError, ValueError) as error:
            self._send(bytes([NAK]))
            # An unplugged adapter may also show as a call that timed out.
            if is_disconnect(error) or (isinstance(error, errors.VelmoError) and not self.port.device.is_present()):
                raise AdapterGone(str(error)) from error
            return end
        if len(data) != read_length:  # never answer with fewer bytes than asked
            self._send(bytes([NAK]))
            return end
        self._send(bytes([ACK]) + data)
        return end

    def _answer(self, command: int, parameters: bytes) -> bytes:
        ack = bytes([ACK])
        if command == Command.NOP:
            return ack
        if command == Command.SYNCNOP:
            return bytes([NAK, ACK])
        if command == Command.Q_IFACE:
            return ack + INTERFACE_VERSION.to_bytes(2, "little")
        if command == Command.Q_CMDMAP:
            return ack + _command_map()
        if command == Command.Q_PGMNAME:
            return ack + PROGRAMMER_NAME.ljust(16, b"\0")[:16]
        if command == Command.Q_SERBUF:
            return ack + SERIAL_BUFFER.to_bytes(2, "little")
        if command == Command.Q_BUSTYPE:
            return ack + bytes([BUS_SPI])
        if command == Command.Q_WRNMAXLEN:
            return ack + self.port.limits.write.to_bytes(3, "little")
        if command == Command.Q_RDNMAXLEN:
            return ack + self.port.limits.read.to_bytes(3, "little")
        if command == Command.S_BUSTYPE:
            # More than one bit lets the programmer choose; SPI is all it has.
            return ack if parameters[0] & BUS_SPI else bytes([NAK])
        return self._setting(command, parameters)

    def _setting(self, command: int, parameters: bytes) -> bytes:
        port = self.port
        try:
            if command == Command.S_SPI_FREQ:
                requested = int.from_bytes(parameters, "little")
                if requested == 0:
                    return bytes([NAK])
                return bytes([ACK]) + port.set_frequency(requested).to_bytes(4, "little")
            if command == Command.S_PIN_STATE:
                if parameters[0]:
                    port.enable()
                else:
                    port.disable()
                return bytes([ACK])
        except errors.VelmoError as error:
            if is_disconnect(error):
                self._send(bytes([NAK]))
                raise AdapterGone(str(error)) from error
            return bytes([NAK])
        return bytes([NAK])  # pragma: no cover - every supported command is answered above


#: How long the server waits for a client that does not read its answers.
SEND_TIMEOUT_S = 30.0
#: Bytes taken from a client at a time.
RECEIVE_SIZE = 65536


class SerprogServer:
    """Serves :class:`Serprog` to one client at a time, over a listening TCP
    socket or a pseudo-terminal, until :meth:`stop` is called (also from a
    signal handler or another thread) or the adapter goes away
    (:class:`AdapterGone` is raised then).

    A second TCP client while one is served is told no by closing its
    connection at once: two flashrom runs must not interleave on one chip."""

    def __init__(self, port: SpiPort, *, listener: Optional[socket.socket] = None,
                 pty: Optional[PseudoTerminal] = None, log: Optional[TextIO] = None) -> None:
        if (listener is None) == (pty is None):
            raise ValueError("give either a listening socket or a pseudo-terminal")
        self.port = port
        self.listener = listener
        self.pty = pty
        self.stop_flag = StopFlag()
        self.log = log if log is not None else sys.stderr
        self.clients = 0

    # -- making one ------------------------------------------------------------
    @classmethod
    def listen(cls, device: Any, address: tuple[str, int] = ("127.0.0.1", 0), *, chip_select: int = 0,
               frequency_hz: int = DEFAULT_FREQUENCY_HZ, log: Optional[TextIO] = None) -> "SerprogServer":
        """A server on a TCP socket bound to `address` (port 0: any free one);
        sets the SPI controller up first."""
        port = SpiPort(device, chip_select, frequency_hz)
        port.start()
        family, kind, protocol, _, where = socket.getaddrinfo(*address, type=socket.SOCK_STREAM)[0]
        listener = socket.socket(family, kind, protocol)
        try:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(where)
            listener.listen(4)
            listener.setblocking(False)
        except BaseException:
            listener.close()
            raise
        return cls(port, listener=listener, log=log)

    @classmethod
    def on_pty(cls, device: Any, link: Optional[str] = None, *, chip_select: int = 0,
               frequency_hz: int = DEFAULT_FREQUENCY_HZ, log: Optional[TextIO] = None) -> "SerprogServer":
        """A server on a new pseudo-terminal (and a symlink `link` to it)."""
        port = SpiPort(device, chip_select, frequency_hz)
        port.start()
        return cls(port, pty=PseudoTerminal(link), log=log)

    @property
    def address(self) -> tuple[str, int]:
        """The TCP address served (host, port)."""
        if self.listener is None:
            raise ValueError("this server is on a pseudo-terminal")
        host, number = self.listener.getsockname()[:2]
        return host, number

    def flashrom_argument(self, baud: int = 115200) -> str:
        """What to give flashrom's -p option to reach this server."""
        if self.pty is not None:
            return f"serprog:dev={self.pty.link or self.pty.path}:{baud}"
        host, number = self.address
        return f"serprog:ip={host}:{number}"

    def stop(self, reason: str = "") -> None:
        """Ends :meth:`serve` after the operation at hand; safe from signal handlers and other threads."""
        self.stop_flag.set(reason)

    def close(self) -> None:
        """Closes the socket or the pseudo-terminal (and removes its link)."""
        if self.listener is not None:
            self.listener.close()
        if self.pty is not None:
            self.pty.close()
        self.stop_flag.close()

    def __enter__(self) -> "SerprogServer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- serving ----------------------------------------------------------------
    def serve(self) -> None:
        """Serves until stopped; raises :class:`AdapterGone` when the adapter
        goes away."""
        present = PresenceCheck(self.port.device)
        if self.pty is not None:
            self._serve_pty(self.pty, present)
        else:
            self._serve_tcp(present)

    def _note(self, text: str) -> None:
        print(text, file=self.log, flush=True)

    def _serve_tcp(self, present: PresenceCheck) -> None:
        listener = self.listener
        assert listener is not None
        while not self.stop_flag:
            if not wait_readable([listener], self.stop_flag, PRESENCE_CHECK_S):
                if not self.stop_flag:
                    present()
                continue
            try:
                client, peer = listener.accept()
            except (BlockingIOError, InterruptedError):
                continue
            with client:
                self._serve_client(client, peer, present)

    def _serve_client(self, client: socket.socket, peer: Any, present: PresenceCheck) -> None:
        listener = self.listener
        assert listener is not None
        client.setblocking(False)
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.clients += 1
        self._note(f"serprog: client {_peer(peer)} connected")
        self._take_the_bus()
        protocol = Serprog(self.port, lambda data: self._send_tcp(client, data))
        why = None
        try:
            while not self.stop_flag and why is None:
                ready = wait_readable([client, listener], self.stop_flag, PRESENCE_CHECK_S)
                if not ready:
                    if not self.stop_flag:
                        present()
                    continue
                if listener in ready:
                    # The client may just have left, with the newcomer its
                    # successor: all it sent is taken first, up to its end.
                    why = self._receive(client, protocol, until_empty=True)
                    if why is None:
                        self._turn_away(listener)
                elif client in ready:
                    why = self._receive(client, protocol, until_empty=False)
        except _SendFailed as error:
            why = f"closed: {error}"
        finally:
            if self.stop_flag:
                why = "closed: the server stops"
            self._note(f"serprog: client {_peer(peer)} {why or 'closed: the adapter went away'}")

    def _receive(self, client: socket.socket, protocol: Serprog, until_empty: bool) -> Optional[str]:
        """Takes what the client sent (all there is, with `until_empty`);
        returns why the connection ends, or None while it goes on."""
        while True:
            try:
                data = client.recv(RECEIVE_SIZE)
            except (BlockingIOError, InterruptedError):
                return None
            except OSError as error:
                return f"lost ({error.strerror or error})"
            if not data:
                if protocol.mid_command:
                    return "disconnected in the middle of a command (it was not carried out)"
                return "disconnected"
            protocol.feed(data)
            if protocol.lost:
                return "closed: it sent a command byte the protocol does not define"
            if not until_empty:
                return None

    def _turn_away(self, listener: socket.socket) -> None:
        try:
            other, peer = listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        other.close()
        self._note(f"serprog: refused client {_peer(peer)}: another client is being served")

    def _send_tcp(self, client: socket.socket, data: bytes) -> None:
        view = memoryview(data)
        waited = 0.0
        while view:
            try:
                # Not SIGPIPE: the command-line tool takes its default action,
                # which would end the server when a client hangs up.
                sent = client.send(view, socket.MSG_NOSIGNAL)
                view = view[sent:]
                waited = 0.0
                continue
            except (BlockingIOError, InterruptedError):
                pass
            except OSError as error:
                raise _SendFailed(error.strerror or str(error)) from None
            if self.stop_flag:
                raise _SendFailed("the server stops")
            _, writable, _ = select.select([], [client], [], PRESENCE_CHECK_S)
            if not writable:
                waited += PRESENCE_CHECK_S
                if waited >= SEND_TIMEOUT_S:
                    raise _SendFailed(f"it read no answer for {SEND_TIMEOUT_S:.0f} s")

    def _serve_pty(self, pty: PseudoTerminal, present: PresenceCheck) -> None:
        protocol = Serprog(self.port, lambda data: pty.write(data, self.stop_flag, present))
        watch = pty.watch_fds()
        attached = False
        while not self.stop_flag:
            if not attached:
                if pty.departures():
                    self._client_left(pty, protocol)
                if not pty.connected():
                    pty.wait_for_client(self.stop_flag, PRESENCE_CHECK_S)
                    if not self.stop_flag:
                        present()
                    continue
                attached = True
                self.clients += 1
                self._take_the_bus()
            ready = wait_readable([pty, *watch], self.stop_flag, PRESENCE_CHECK_S)
            if not self.stop_flag:
                present()
            if watch and watch[0] in ready and pty.departures():
                # Dealt with before the terminal is read, so that a leaving
                # client's bytes are never taken for the next client's.
                self._client_left(pty, protocol)
                attached = False
                continue
            if pty not in ready:
                continue
            try:
                data = pty.read(RECEIVE_SIZE)
                if data:
                    protocol.feed(data)
            except Hangup:
                self._client_left(pty, protocol)
                attached = False

    def _take_the_bus(self) -> None:
        """A new client finds the pins driven, whatever the last one left:
        flashrom releases them when it ends, and not every client asks for
        them back."""
        if self.port.enabled:
            return
        try:
            self.port.enable()
        except errors.VelmoError as error:
            if is_disconnect(error):
                raise AdapterGone(str(error)) from error
            self._note(f"serprog: cannot set the SPI controller up: {error}")

    def _client_left(self, pty: PseudoTerminal, protocol: Serprog) -> None:
        """A client closed the terminal. What it left unfinished is not
        carried out; as the bytes still to come cannot be told from the next
        client's, they are ignored up to its synchronisation (SYNCNOP), with
        which flashrom starts."""
        leftover = pty.discard_input()
        if protocol.mid_command or leftover:
            self._note("serprog: the client left in the middle of a command (it was not carried out); "
                       "waiting for the next client's synchronisation")
            protocol.reset()
            protocol.lost = True


class _SendFailed(Exception):
    """An answer could not be sent to the TCP client."""


def _peer(peer: Any) -> str:
    if isinstance(peer, tuple) and len(peer) >= 2:
        host, number = peer[:2]
        return f"[{host}]:{number}" if ":" in str(host) else f"{host}:{number}"
    return str(peer)
