"""What the serprog server and the UART pseudo-terminal share: a stop flag
that signal handlers and other threads may raise, a pseudo-terminal with an
optional stable link, and the look whether the adapter is still there.

Both serve until told to stop, so every wait in them is a ``select``/``poll``
that also watches the stop flag, and none lasts longer than
:data:`PRESENCE_CHECK_S`: an unplugged adapter sends no notification, so the
serving loop looks now and then whether it is still on the USB bus.
"""

from __future__ import annotations

import ctypes
import errno
import os
import select
import signal
import struct
import threading
import time
import tty
from pathlib import Path
from types import FrameType
from typing import Any, Callable, Optional, Union

from . import errors

__all__ = ["AdapterGone", "Hangup", "StopFlag", "PseudoTerminal", "stop_on_signals", "wait_readable",
           "PresenceCheck", "PRESENCE_CHECK_S"]

#: How often an idle serving loop looks whether the adapter is still plugged
#: in (a scan of the host's USB device list, no command to the adapter).
PRESENCE_CHECK_S = 0.5
#: How long a loop naps while nobody holds the pseudo-terminal open, where
#: inotify cannot tell when a client opens it.
HANGUP_NAP_S = 0.05


class AdapterGone(Exception):
    """The adapter went away while being served."""

    def __init__(self, detail: str = "") -> None:
        super().__init__("the adapter went away (unplugged?)" + (f": {detail}" if detail else ""))


class Hangup(Exception):
    """The client of the pseudo-terminal closed it."""


def is_disconnect(error: BaseException) -> bool:
    """Whether a failed adapter call says that the adapter is gone."""
    return isinstance(error, (errors.DisconnectError, ConnectionError))


class StopFlag:
    """A flag that wakes a serving loop: :meth:`set` may be called from a
    signal handler or another thread; the loop watches :meth:`fileno`."""

    def __init__(self) -> None:
        self._read, self._write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self._set = False
        self.reason = ""

    def set(self, reason: str = "") -> None:
        if not self._set:
            self.reason = reason
        self._set = True
        if self._write < 0:
            return  # closed: nothing waits any more (and the number may be another file's now)
        try:
            os.write(self._write, b"\0")
        except (BlockingIOError, OSError):
            pass  # already woken

    def __bool__(self) -> bool:
        return self._set

    def fileno(self) -> int:
        return self._read

    def close(self) -> None:
        fds = (self._read, self._write)
        self._read = self._write = -1
        for fd in fds:
            if fd >= 0:
                os.close(fd)


class stop_on_signals:
    """Within ``with``, SIGINT and SIGTERM set `flag` instead of ending the
    process, so that the loop finishes the operation at hand and releases
    everything. The previous handlers come back at the end. A signal this
    process was started ignoring (SIGINT of a background job) stays
    ignored, as Python leaves it. Outside the main thread (where Python
    allows no handlers) it does nothing."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self, flag: StopFlag) -> None:
        self._flag = flag
        self._previous: dict[int, Any] = {}

    def _handle(self, number: int, frame: Optional[FrameType]) -> None:
        self._flag.set(signal.Signals(number).name)

    def __enter__(self) -> "stop_on_signals":
        if threading.current_thread() is threading.main_thread():
            for number in self.SIGNALS:
                if signal.getsignal(number) is not signal.SIG_IGN:
                    self._previous[number] = signal.signal(number, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        for number, handler in self._previous.items():
            signal.signal(number, handler)
        self._previous.clear()


class _OpenWatch:
    """Counts the opens and closes of a file through inotify (Linux), so
    that a client leaving a pseudo-terminal is noticed even when the next
    one opens it before the master side looked. Without inotify it counts
    nothing, and callers fall back on the hang-up of the master side."""

    IN_CLOSE_WRITE = 0x08
    IN_CLOSE_NOWRITE = 0x10
    IN_OPEN = 0x20
    _EVENT = struct.Struct("iIII")

    def __init__(self, path: str) -> None:
        self.fd: Optional[int] = None
        self.opens = self.closes = 0
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        except (OSError, AttributeError):
            return
        if fd < 0:
            return
        mask = self.IN_OPEN | self.IN_CLOSE_WRITE | self.IN_CLOSE_NOWRITE
        if libc.inotify_add_watch(fd, path.encode(), mask) < 0:
            os.close(fd)
            return
        self.fd = fd

    def fileno(self) -> int:
        if self.fd is None:
            raise ValueError("no inotify watch")
        return self.fd

    def take(self) -> None:
        """Counts the events that arrived."""
        if self.fd is None:
            return
        while True:
            try:
                data = os.read(self.fd, 4096)
            except (BlockingIOError, OSError):
                return
            offset = 0
            while offset + self._EVENT.size <= len(data):
                _, mask, _, length = self._EVENT.unpack_from(data, offset)
                offset += self._EVENT.size + length
                if mask & self.IN_OPEN:
                    self.opens += 1
                if mask & (self.IN_CLOSE_WRITE | self.IN_CLOSE_NOWRITE):
                    self.closes += 1

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class PseudoTerminal:
    """A pseudo-terminal whose far end (``path``, and ``link`` when given)
    clients open like a serial port; this process keeps the master side.

    The far end starts in raw mode: no echo and no line editing, so that
    bytes pass unchanged whatever the client sets up; only this user may
    open it. While no client holds
    it open, :meth:`connected` is false; bytes written meanwhile would wait
    in the kernel for the next client, so callers do not write then.
    :meth:`departures` tells how many times a client closed it."""

    def __init__(self, link: Union[str, Path, None] = None) -> None:
        master, slave = os.openpty()
        try:
            tty.setraw(slave)
            # Not writable by the tty group, as terminals are: what a client
            # writes here drives the adapter.
            os.fchmod(slave, 0o600)
            self.path = os.ttyname(slave)
        finally:
            # Not kept open: the master side then tells when clients come and go.
            os.close(slave)
        os.set_blocking(master, False)
        self._master: Optional[int] = master
        self._watch = _OpenWatch(self.path)
        self._departures_seen = 0
        self.link: Optional[Path] = None
        if link is not None:
            try:
                self._make_link(Path(link))
            except BaseException:
                self.close()
                raise

    def _make_link(self, link: Path) -> None:
        if link.is_symlink() and not link.exists():
            link.unlink()  # left behind by a run that was killed
        elif link.exists() or link.is_symlink():
            raise FileExistsError(errno.EEXIST, "it exists already (remove it, or name another link)", str(link))
        os.symlink(self.path, link)
        self.link = link

    def fileno(self) -> int:
        if self._master is None:
            raise ValueError("the pseudo-terminal is closed")
        return self._master

    def connected(self) -> bool:
        """Whether a client holds the far end open."""
        poller = select.poll()
        poller.register(self.fileno(), select.POLLIN)
        return not any(events & select.POLLHUP for _, events in poller.poll(0))

    def departures(self) -> int:
        """How many times a client closed the far end since the last call."""
        self._watch.take()
        new = self._watch.closes - self._departures_seen
        self._departures_seen = self._watch.closes
        return new

    def watch_fds(self) -> list[int]:
        """What to watch besides the terminal to hear of opens and closes."""
        return [self._watch.fd] if self._watch.fd is not None else []

    def wait_for_client(self, stop: StopFlag, timeout: float) -> None:
        """Returns when a client may have opened the far end, `stop` is set,
        or `timeout` seconds passed."""
        if self._watch.fd is None:
            # The master side reports a hang-up until a client comes, so it
            # cannot be waited on: look again shortly.
            select.select([stop], [], [], min(timeout, HANGUP_NAP_S))
            return
        select.select([self._watch.fd, stop.fileno()], [], [], timeout)

    def discard_input(self) -> int:
        """Drops what clients wrote and nobody read yet; returns how much."""
        dropped = 0
        while True:
            try:
                data = os.read(self.fileno(), 65536)
            except OSError:  # nothing there (EAGAIN), or nobody there (EIO)
                return dropped
            if not data:
                return dropped
            dropped += len(data)

    def read(self, size: int) -> bytes:
        """What the client wrote (b"" when nothing is there). Raises
        :class:`Hangup` when the client closed the far end."""
        try:
            data = os.read(self.fileno(), size)
        except BlockingIOError:
            return b""
        except OSError as error:
            if error.errno == errno.EIO:
                raise Hangup() from None
            raise
        if not data:
            raise Hangup()
        return data

    def write(self, data: bytes, stop: StopFlag, check: Callable[[], None] = lambda: None) -> None:
        """Writes all of `data`, waiting while the client does not read.
        Raises :class:`Hangup` when the client closes the far end meanwhile;
        returns early when `stop` is set. `check` runs on every idle look."""
        view = memoryview(data)
        poller = None
        while view and not stop:
            try:
                written = os.write(self.fileno(), view)
                view = view[written:]
                continue
            except BlockingIOError:
                pass
            except OSError as error:
                if error.errno == errno.EIO:
                    raise Hangup() from None
                raise
            if poller is None:
                poller = select.poll()
                poller.register(self.fileno(), select.POLLOUT)
                poller.register(stop.fileno(), select.POLLIN)
            events = dict(poller.poll(PRESENCE_CHECK_S * 1000))
            if events.get(self.fileno(), 0) & (select.POLLHUP | select.POLLERR):
                raise Hangup()
            if not events:
                check()

    def close(self) -> None:
        """Closes the master side (clients then read end of file) and
        removes the link, if it still leads here."""
        if self.link is not None:
            try:
                if os.readlink(self.link) == self.path:
                    self.link.unlink()
            except OSError:
                pass
            self.link = None
        self._watch.close()
        if self._master is not None:
            os.close(self._master)
            self._master = None

    def __enter__(self) -> "PseudoTerminal":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def wait_readable(fds: list[Any], stop: StopFlag, timeout: float) -> list[Any]:
    """The members of `fds` that became readable within `timeout` seconds
    (none when `stop` was set or the time passed)."""
    ready, _, _ = select.select([*fds, stop], [], [], timeout)
    return [fd for fd in ready if fd is not stop]


class PresenceCheck:
    """Raises :class:`AdapterGone` when the adapter left the USB bus; looks
    at most every :data:`PRESENCE_CHECK_S`, however often it is called."""

    def __init__(self, device: Any) -> None:
        self._device = device
        self._next = time.monotonic() + PRESENCE_CHECK_S

    def __call__(self) -> None:
        now = time.monotonic()
        if now < self._next:
            return
        self._next = now + PRESENCE_CHECK_S
        if not self._device.is_present():
            raise AdapterGone()
