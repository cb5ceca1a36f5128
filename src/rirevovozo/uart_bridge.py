"""The adapter's UART as a serial port: a pseudo-terminal whose bytes are
sent on the UART, and into which the bytes the UART receives are written,
in order. Any serial terminal (picocom, minicom, pyserial, a test
framework's console) opens it like /dev/ttyUSB0.

::

    from rirevovozo import open as open_adapter
    from rirevovozo.uart_bridge import UartBridge

    with open_adapter() as dev, UartBridge(dev) as bridge:
        print(bridge.pty.path)
        bridge.serve()                         # until bridge.stop() or the adapter goes away

Received bytes arrive as notifications on the adapter's reader thread; they
are queued there and written to the terminal by the serving loop, so a slow
terminal never holds up the adapter's answers. The queue is bounded
(:data:`QUEUE_LIMIT`): what a terminal that stopped reading leaves beyond it
is dropped and counted, as a UART's receive buffer overruns. While no client
holds the terminal open, received bytes are dropped, as on a closed port.
"""

from __future__ import annotations

import collections
import errno
import os
import select
import sys
import threading
from pathlib import Path
from typing import Any, Optional, TextIO, Union

from . import UartRxNotification, errors
from .bridge import PRESENCE_CHECK_S, AdapterGone, Hangup, PresenceCheck, PseudoTerminal, StopFlag, is_disconnect

__all__ = ["UartBridge", "QUEUE_LIMIT", "SEND_CHUNK"]

#: Received bytes kept for a terminal that does not read (1 MiB).
QUEUE_LIMIT = 1 << 20
#: The most bytes one UART send carries.
SEND_CHUNK = 1024
#: Bytes taken from the terminal at a time.
READ_SIZE = 4096


class UartBridge:
    """Bridges a new pseudo-terminal (and the symlink `link` to it) to the
    adapter's UART, set up with `settings` (the arguments of ``uart_init``;
    None: 115200 8N1 without handshake)."""

    def __init__(self, device: Any, settings: Optional[tuple[Any, ...]] = None,
                 link: Union[str, Path, None] = None, log: Optional[TextIO] = None) -> None:
        from . import UartBaudRate, UartDataSize, UartHwHandshake, UartParity, UartStopBit

        self.device = device
        self.settings = settings or (UartBaudRate.BAUD_115200, UartHwHandshake.DISABLED, UartParity.NONE,
                                     UartDataSize.BITS_8, UartStopBit.ONE)
        self.log = log if log is not None else sys.stderr
        self.stop_flag = StopFlag()
        self._lock = threading.Lock()
        self._received: collections.deque[bytes] = collections.deque()
        self._queued = 0
        #: Received bytes dropped because the client did not read them.
        self.overrun = 0
        #: Received bytes dropped because no client held the terminal open.
        self.unheard = 0
        #: Bytes sent to and received from the UART (written to the terminal).
        self.sent = self.delivered = 0
        self._wake_read, self._wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self.pty = PseudoTerminal(link)
        try:
            device.on_notification(self._notification)
            device.uart_init(*self.settings)
        except BaseException:
            self.close()
            raise

    # -- the adapter's reader thread -----------------------------------------------
    def _notification(self, note: Any) -> None:
        if not isinstance(note, UartRxNotification):
            return
        data = bytes(note.data)
        if not data:
            return
        with self._lock:
            if self._queued + len(data) > QUEUE_LIMIT:
                self.overrun += len(data)
                return
            self._received.append(data)
            self._queued += len(data)
        try:
            os.write(self._wake_write, b"\0")
        except (BlockingIOError, OSError):
            pass  # a wake-up is pending already

    def _take(self) -> bytes:
        with self._lock:
            data = b"".join(self._received)
            self._received.clear()
            self._queued = 0
        return data

    def _drop_queue(self) -> None:
        with self._lock:
            self.unheard += self._queued
            self._received.clear()
            self._queued = 0

    # -- serving ------------------------------------------------------------------
    def stop(self, reason: str = "") -> None:
        """Ends :meth:`serve`; safe from signal handlers and other threads."""
        self.stop_flag.set(reason)

    def serve(self) -> None:
        """Bridges until stopped; raises :class:`AdapterGone` when the adapter
        goes away, and the adapter's error when a send fails otherwise."""
        try:
            self._bridge(self.pty)
        finally:
            self._tell_overrun()

    def _bridge(self, pty: PseudoTerminal) -> None:
        present = PresenceCheck(self.device)
        outgoing = bytearray()
        poller = select.poll()
        poller.register(self._wake_read, select.POLLIN)
        poller.register(self.stop_flag.fileno(), select.POLLIN)
        attached = False
        while not self.stop_flag:
            if not attached:
                if not pty.connected():
                    # Nobody holds the terminal: what arrives is lost, as on a
                    # closed port, and so is what the last client did not read.
                    outgoing.clear()
                    self._drop_queue()
                    self._drain_wake()
                    pty.wait_for_client(self.stop_flag, PRESENCE_CHECK_S)
                    if not self.stop_flag:
                        present()
                    continue
                attached = True
            poller.register(pty.fileno(), select.POLLIN | (select.POLLOUT if outgoing else 0))
            events = dict(poller.poll(PRESENCE_CHECK_S * 1000))
            if not self.stop_flag:
                present()
            if events.get(self._wake_read):
                self._drain_wake()
                outgoing += self._take()
            flags = events.get(pty.fileno(), 0)
            try:
                if flags & select.POLLIN:
                    self._send(pty.read(READ_SIZE))
                elif flags & (select.POLLHUP | select.POLLERR):
                    raise Hangup()
                if outgoing and flags & select.POLLOUT:
                    del outgoing[:self._write_some(outgoing)]
            except Hangup:
                attached = False

    def _send(self, data: bytes) -> None:
        for start in range(0, len(data), SEND_CHUNK):
            chunk = data[start:start + SEND_CHUNK]
            try:
                self.device.uart_send_message(chunk)
            except errors.VelmoError as error:
                # An unplugged adapter may also show as a call that timed out.
                if is_disconnect(error) or not self.device.is_present():
                    raise AdapterGone(str(error)) from error
                raise
            self.sent += len(chunk)

    def _write_some(self, data: bytearray) -> int:
        try:
            written = os.write(self.pty.fileno(), data)
        except BlockingIOError:
            return 0
        except OSError as error:
            if error.errno == errno.EIO:
                raise Hangup() from None
            raise
        self.delivered += written
        return written

    def _drain_wake(self) -> None:
        try:
            while os.read(self._wake_read, 4096):
                pass
        except (BlockingIOError, OSError):
            pass

    def _tell_overrun(self) -> None:
        with self._lock:
            overrun = self.overrun
        if overrun:
            print(f"uart pty: {overrun} received bytes were dropped: the client did not read them "
                  f"(more than {QUEUE_LIMIT} bytes waited)", file=self.log, flush=True)

    def close(self) -> None:
        """Stops listening to the UART and closes the terminal (and removes its link)."""
        try:
            if not getattr(self.device, "closed", False):
                self.device.on_notification(None)
        finally:
            self.pty.close()
            self.stop_flag.close()
            for fd in (self._wake_read, self._wake_write):
                try:
                    os.close(fd)
                except OSError:
                    pass

    def __enter__(self) -> "UartBridge":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
