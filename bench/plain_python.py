"""What a user without this SDK would write: the status-only round trip in
plain Python on the same hidapi calls (``hid_open_path``, ``hid_write``,
``hid_read_timeout``) through ``ctypes``, with the packet framing done in
Python. Used by python_bench.py as the reference the SDK is compared with.

Two designs:

* :class:`ThreadedPlainPythonAdapter`, the reference: like the SDK, a reader
  thread reads every report (so notifications would be heard while the
  program does something else), joins frames and hands each one to the
  waiting caller (a ``queue.SimpleQueue``);
* :class:`PlainPythonAdapter`: the caller reads its own answer and nobody
  reads in between, so it cannot hear a notification while idle. It is
  what a quick script does; shown beside the reference, not instead of it.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import queue
import struct
import threading
import time
from typing import Optional

SET_USB_CONFIG = 0x040D


def _hidapi() -> ctypes.CDLL:
    # The library the production module links, loaded into the global scope;
    # the functions are then looked up there, as the dynamic linker resolves
    # the module's own calls, so a preloaded virtual USB layer answers them too.
    ctypes.CDLL(ctypes.util.find_library("hidapi-libusb") or "libhidapi-libusb.so.0", mode=ctypes.RTLD_GLOBAL)
    lib = ctypes.CDLL(None)
    lib.hid_open_path.restype = ctypes.c_void_p
    lib.hid_open_path.argtypes = [ctypes.c_char_p]
    lib.hid_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.hid_read_timeout.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
    lib.hid_close.argtypes = [ctypes.c_void_p]
    return lib


class PlainPythonAdapter:
    """One open adapter, driven by hand: one frame out, one frame back."""

    def __init__(self, path: str, report_size: int = 64) -> None:
        self._lib = _hidapi()
        self._handle = self._lib.hid_open_path(path.encode())
        if not self._handle:
            raise OSError(f"hid_open_path({path!r}) failed")
        self._report_size = report_size
        self._buffer = ctypes.create_string_buffer(report_size)
        self._next_id = 0

    def close(self) -> None:
        if self._handle:
            self._lib.hid_close(self._handle)
            self._handle = None

    def _send(self, frame: bytes) -> None:
        room = self._report_size - 2
        chunks = [frame[i : i + room] for i in range(0, len(frame), room)]
        for index, chunk in enumerate(chunks):
            header = (len(chunk) << 2) | (1 if index == 0 else 0) | (2 if index == len(chunks) - 1 else 0)
            report = b"\0" + struct.pack("<H", header) + chunk
            report = report.ljust(self._report_size + 1, b"\0")
            if self._lib.hid_write(self._handle, report, len(report)) < 0:
                raise OSError("hid_write failed")

    def _receive(self, timeout_ms: int) -> bytes:
        frame = b""
        deadline = time.monotonic() + timeout_ms / 1000
        while True:
            count = self._lib.hid_read_timeout(self._handle, self._buffer, self._report_size, timeout_ms)
            if count < 0:
                raise OSError("hid_read_timeout failed")
            if count == 0:
                if time.monotonic() > deadline:
                    raise TimeoutError("no answer")
                continue
            header = struct.unpack_from("<H", self._buffer.raw)[0]
            if header & 1:
                frame = b""
            frame += self._buffer.raw[2 : 2 + ((header >> 2) & 0x3FF)]
            if header & 2:
                return frame

    def set_usb_config(self, webusb: int, cdc: int, mode: int, timeout_ms: int = 2000) -> None:
        """The status-only command, answered or raising."""
        self._next_id = self._next_id % 0xFFFF + 1
        frame = struct.pack("<HHBBB", self._next_id, SET_USB_CONFIG, webusb, cdc, mode)
        self._send(frame)
        while True:
            answer = self._receive(timeout_ms)
            if len(answer) >= 6 and struct.unpack_from("<H", answer)[0] == self._next_id:
                break
        status = struct.unpack_from("<H", answer, 4)[0]
        if status:
            raise RuntimeError(f"status {status:#06x}")


class ThreadedPlainPythonAdapter(PlainPythonAdapter):
    """The same adapter with a Python reader thread, as the SDK has one: it
    reads every report, joins frames and hands each one over to the caller."""

    _READ_SLICE_MS = 100  # how long closing may wait for the reader

    def __init__(self, path: str, report_size: int = 64) -> None:
        super().__init__(path, report_size)
        self._frames: "queue.SimpleQueue[Optional[bytes]]" = queue.SimpleQueue()
        self._running = True
        self._reader = threading.Thread(target=self._read, name="plain-python-reader", daemon=True)
        self._reader.start()

    def close(self) -> None:
        self._running = False
        self._reader.join()
        super().close()

    def _read(self) -> None:
        buffer = ctypes.create_string_buffer(self._report_size)
        frame = b""
        while self._running:
            count = self._lib.hid_read_timeout(self._handle, buffer, self._report_size, self._READ_SLICE_MS)
            if count < 0:
                self._frames.put(None)  # the caller raises
                return
            if count == 0:
                continue
            header = struct.unpack_from("<H", buffer.raw)[0]
            if header & 1:
                frame = b""
            frame += buffer.raw[2 : 2 + ((header >> 2) & 0x3FF)]
            if header & 2:
                self._frames.put(frame)

    def _receive(self, timeout_ms: int) -> bytes:
        try:
            frame = self._frames.get(timeout=timeout_ms / 1000)
        except queue.Empty:
            raise TimeoutError("no answer") from None
        if frame is None:
            raise OSError("hid_read_timeout failed")
        return frame
