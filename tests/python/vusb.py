"""ctypes access to the control API of the virtual USB layer.

Two tiers play the same virtual devices:

* preload (default): libvirtual_usb.so is LD_PRELOADed into the Python
  process, so the installed extension module talks to it instead of the
  system's hidapi and libusb. Its vusb_* control functions are then reachable
  in the process's global symbol scope, which is what ``ctypes.CDLL(None)``
  opens.
* umockdev: with ``VUSB_LIBRARY`` naming libvirtual_usb_umockdev.so and the
  process running under ``umockdev-wrapper``, that library is loaded here, at
  import (before the extension initialises libusb), and plays the devices as
  emulated /dev/bus/usb devices underneath the system's real hidapi and libusb.
"""

from __future__ import annotations

import ctypes
import os
import threading
from dataclasses import dataclass
from typing import Iterable, Optional

VENDOR_ID = 0x1209
PRODUCT_ID_64 = 0x0001  # model with 64-byte HID reports
PRODUCT_ID_1024 = 0x0002  # model with 1024-byte HID reports

PRELOAD_HINT = (
    "the virtual USB layer is not preloaded; run pytest as "
    "LD_PRELOAD=<build>/sim/usb/libvirtual_usb.so python -m pytest tests/python "
    "(or see scripts/test_umockdev.sh for the real USB stack)"
)
UMOCKDEV_HINT = "VUSB_LIBRARY names the umockdev tier, but the process does not run under umockdev-wrapper"

#: "umockdev" when the devices are played under the real hidapi and libusb,
#: "preload" when the virtual layer replaces them.
TIER = "umockdev" if os.environ.get("VUSB_LIBRARY") else "preload"


def _open_library():
    library = os.environ.get("VUSB_LIBRARY")
    if not library:
        return ctypes.CDLL(None)
    # Loading it creates the testbed; this must happen before libusb starts.
    return ctypes.CDLL(library, mode=ctypes.RTLD_GLOBAL)


_SCOPE = _open_library()


class DeviceDescription(ctypes.Structure):
    _fields_ = [
        ("vendor_id", ctypes.c_uint16),
        ("product_id", ctypes.c_uint16),
        ("path", ctypes.c_char_p),
        ("serial_number", ctypes.c_wchar_p),
        ("manufacturer", ctypes.c_wchar_p),
        ("product", ctypes.c_wchar_p),
        ("release_number", ctypes.c_uint16),
        ("interface_number", ctypes.c_int32),
        ("usage_page", ctypes.c_uint16),
        ("usage", ctypes.c_uint16),
        ("bus_type", ctypes.c_int32),
        ("report_size", ctypes.c_uint32),
        ("libusb_visible", ctypes.c_int32),
    ]


class DeviceStats(ctypes.Structure):
    _fields_ = [
        ("hid_open_calls", ctypes.c_uint32),
        ("hid_open_handles", ctypes.c_uint32),
        ("hid_write_calls", ctypes.c_uint32),
        ("last_write_length", ctypes.c_uint32),
        ("input_reports_queued", ctypes.c_uint32),
        ("input_reports_dropped", ctypes.c_uint32),
        ("libusb_open_handles", ctypes.c_uint32),
        ("claimed_interfaces", ctypes.c_uint32),
        ("bulk_in_pending", ctypes.c_uint64),
        ("bulk_out_received", ctypes.c_uint64),
    ]


_u8p = ctypes.POINTER(ctypes.c_uint8)

#: vusb_output_report_handler(context, device, report, length, raw_length)
OUTPUT_HANDLER = ctypes.CFUNCTYPE(
    None, ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t, ctypes.c_size_t
)

# vusb_hid_fault
FAULT_HID_OPEN = 1
FAULT_HID_WRITE = 2
FAULT_HID_READ = 3

_SIGNATURES = {
    "vusb_device_spec_init": (None, [ctypes.POINTER(DeviceDescription)]),
    "vusb_add_device": (ctypes.c_uint32, [ctypes.POINTER(DeviceDescription)]),
    "vusb_remove_device": (ctypes.c_int, [ctypes.c_uint32]),
    "vusb_reset": (None, []),
    "vusb_get_device_stats": (ctypes.c_int, [ctypes.c_uint32, ctypes.POINTER(DeviceStats)]),
    "vusb_device_path": (ctypes.c_size_t, [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]),
    "vusb_set_output_handler": (ctypes.c_int, [ctypes.c_uint32, OUTPUT_HANDLER, ctypes.c_void_p]),
    "vusb_queue_input_report": (ctypes.c_int, [ctypes.c_uint32, _u8p, ctypes.c_size_t]),
    "vusb_queue_input_report_paced": (ctypes.c_int, [ctypes.c_uint32, _u8p, ctypes.c_size_t, ctypes.c_int]),
    "vusb_set_hid_fault": (ctypes.c_int, [ctypes.c_uint32, ctypes.c_int, ctypes.c_int]),
    "vusb_add_interface": (ctypes.c_int, [ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint8]),
    "vusb_add_endpoint": (ctypes.c_int, [ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint16]),
    "vusb_bulk_in_queue": (ctypes.c_int, [ctypes.c_uint32, _u8p, ctypes.c_size_t]),
    "vusb_bulk_in_timeout_after": (ctypes.c_int, [ctypes.c_uint32, ctypes.c_size_t]),
    "vusb_bulk_out_pause": (ctypes.c_int, [ctypes.c_uint32, ctypes.c_int]),
    "vusb_bulk_out_data": (ctypes.c_size_t, [ctypes.c_uint32, _u8p, ctypes.c_size_t]),
    "vusb_bulk_out_clear": (ctypes.c_int, [ctypes.c_uint32]),
    "vusb_adapter_attach": (ctypes.c_void_p, [ctypes.c_uint32]),
    "vusb_adapter_detach": (None, [ctypes.c_void_p]),
    "vusb_adapter_expect_exact": (
        ctypes.c_int,
        [ctypes.c_void_p, _u8p, ctypes.c_size_t, _u8p, ctypes.c_size_t, ctypes.c_int],
    ),
    "vusb_adapter_expect_command": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_uint16, _u8p, ctypes.c_size_t, ctypes.c_int],
    ),
    "vusb_adapter_add_reply": (ctypes.c_int, [ctypes.c_void_p, _u8p, ctypes.c_size_t, ctypes.c_int]),
    "vusb_adapter_push_frame": (ctypes.c_int, [ctypes.c_void_p, _u8p, ctypes.c_size_t]),
    "vusb_adapter_stream_frame": (
        ctypes.c_size_t,
        [ctypes.c_void_p, _u8p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_uint32],
    ),
    "vusb_adapter_unmet_count": (ctypes.c_size_t, [ctypes.c_void_p]),
    "vusb_adapter_unexpected_count": (ctypes.c_size_t, [ctypes.c_void_p]),
    "vusb_adapter_request_count": (ctypes.c_size_t, [ctypes.c_void_p]),
    "vusb_adapter_request_at": (ctypes.c_long, [ctypes.c_void_p, ctypes.c_size_t, _u8p, ctypes.c_size_t]),
    "vusb_adapter_describe": (ctypes.c_size_t, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]),
}


def load() -> Optional[ctypes.CDLL]:
    """The process's symbol scope with the vusb_ signatures set, or None when
    the virtual layer is not loaded."""
    scope = _SCOPE
    try:
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(scope, name)
            function.restype = restype
            function.argtypes = argtypes
    except AttributeError:
        return None
    if TIER == "umockdev" and not scope.vusb_umockdev_ready():
        return None
    return scope


def load_hint() -> str:
    """Why load() returned None."""
    return UMOCKDEV_HINT if TIER == "umockdev" else PRELOAD_HINT


def _buffer(data: Optional[bytes]):
    if data is None:
        return None, 0
    array = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(bytes(data) or b"\0")
    return array, len(data)


class VirtualUsb:
    """Plugs virtual devices in and out; everything is unplugged by reset()."""

    def __init__(self, lib: ctypes.CDLL) -> None:
        self._lib = lib

    def reset(self) -> None:
        self._lib.vusb_reset()

    def add_device(
        self,
        path: str,
        vendor_id: int = VENDOR_ID,
        product_id: int = PRODUCT_ID_64,
        serial_number: Optional[str] = None,
        manufacturer: Optional[str] = None,
        product: Optional[str] = None,
        interface_number: int = 0,
        report_size: Optional[int] = None,
        release_number: int = 0x0100,
        usage_page: int = 0xFF00,
        usage: int = 0x0001,
    ) -> int:
        description = DeviceDescription()
        self._lib.vusb_device_spec_init(ctypes.byref(description))
        description.vendor_id = vendor_id
        description.product_id = product_id
        description.path = path.encode()
        description.serial_number = serial_number
        description.manufacturer = manufacturer
        description.product = product
        description.interface_number = interface_number
        description.release_number = release_number
        description.usage_page = usage_page
        description.usage = usage
        if report_size is None:
            report_size = 1024 if product_id == PRODUCT_ID_1024 else 64
        description.report_size = report_size
        device = self._lib.vusb_add_device(ctypes.byref(description))
        assert device != 0, "vusb_add_device refused the device description"
        return device

    def path(self, device: int) -> str:
        """The path hid_enumerate lists for the device's HID interface: the path
        given to add_device at the preload tier, the USB location at the
        umockdev tier."""
        length = self._lib.vusb_device_path(device, None, 0)
        assert length > 0, "unknown device"
        buffer = ctypes.create_string_buffer(length + 1)
        self._lib.vusb_device_path(device, buffer, length + 1)
        return buffer.value.decode()

    def remove_device(self, device: int) -> None:
        self._lib.vusb_remove_device(device)

    def stats(self, device: int) -> DeviceStats:
        stats = DeviceStats()
        assert self._lib.vusb_get_device_stats(device, ctypes.byref(stats)) == 0
        return stats

    def set_hid_fault(self, device: int, fault: int, value: int) -> None:
        assert self._lib.vusb_set_hid_fault(device, fault, value) == 0

    def add_vendor_bulk_interface(self, device: int, interface_number: int = 1, max_packet_size: int = 512) -> None:
        """A vendor-specific interface with one bulk IN and one bulk OUT endpoint."""
        assert self._lib.vusb_add_interface(device, interface_number, 0, 0xFF) == 0
        assert self._lib.vusb_add_endpoint(device, 0x81, 0x02, max_packet_size) == 0
        assert self._lib.vusb_add_endpoint(device, 0x02, 0x02, max_packet_size) == 0

    def queue_bulk_in(self, device: int, data: bytes) -> None:
        """One chunk the device sends on its bulk IN endpoint (a transfer may take part of it)."""
        buffer, length = _buffer(data)
        assert self._lib.vusb_bulk_in_queue(device, buffer, length) == 0

    def bulk_out_pause(self, device: int, paused: bool) -> None:
        """While paused the bulk OUT endpoint takes nothing, as a device that NAKs."""
        assert self._lib.vusb_bulk_out_pause(device, int(paused)) == 0

    def bulk_out_data(self, device: int) -> bytes:
        """Everything the host delivered on the bulk OUT endpoint so far."""
        total = self._lib.vusb_bulk_out_data(device, None, 0)
        buffer = (ctypes.c_uint8 * max(total, 1))()
        self._lib.vusb_bulk_out_data(device, buffer, total)
        return bytes(buffer[:total])

    def bulk_out_clear(self, device: int) -> None:
        assert self._lib.vusb_bulk_out_clear(device) == 0

    def queue_input_report(self, device: int, report: bytes, paced_ms: Optional[int] = None) -> None:
        """One raw input report (packet header included), as the device sends it."""
        data, length = _buffer(report)
        if paced_ms is None:
            assert self._lib.vusb_queue_input_report(device, data, length) == 0
        else:
            assert self._lib.vusb_queue_input_report_paced(device, data, length, paced_ms) == 0

    def attach_responder(self, device: int, answer, report_size: int = 64) -> "Responder":
        return Responder(self, device, answer, report_size)

    def attach_adapter(self, device: int) -> "ScriptedAdapter":
        handle = self._lib.vusb_adapter_attach(device)
        assert handle, "vusb_adapter_attach failed"
        return ScriptedAdapter(self._lib, handle)


def input_reports(frame_bytes: bytes, report_size: int = 64, first: bool = True) -> list[bytes]:
    """The input reports that carry `frame_bytes`: per report a 2-byte header
    (bit 0 first, bit 1 last, bits 2-11 length), the payload and zero fill."""
    room = report_size - 2
    chunks = [frame_bytes[i : i + room] for i in range(0, len(frame_bytes), room)] or [b""]
    reports = []
    for index, chunk in enumerate(chunks):
        header = (len(chunk) << 2) | (1 if first and index == 0 else 0) | (2 if index == len(chunks) - 1 else 0)
        reports.append((header.to_bytes(2, "little") + chunk).ljust(report_size, b"\0"))
    return reports


class Responder:
    """The device side played by Python: joins the host's output reports into
    request frames and answers each with ``answer(request) -> list of reply
    frames`` (an empty list: no answer). It runs inside hid_write, on the
    calling thread. Exceptions raised by ``answer`` are kept and re-raised by
    ``detach``, so a broken responder fails its test."""

    def __init__(self, bus: VirtualUsb, device: int, answer, report_size: int) -> None:
        self._bus = bus
        self._device = device
        self._answer = answer
        self._report_size = report_size
        self._partial = bytearray()
        self._lock = threading.Lock()
        self.requests: list[bytes] = []
        self.errors: list[BaseException] = []
        self._handler = OUTPUT_HANDLER(self._on_report)
        assert bus._lib.vusb_set_output_handler(device, self._handler, None) == 0

    def _on_report(self, _context, _device, report, length, _raw_length) -> None:
        try:
            data = ctypes.string_at(report, length)
            header = int.from_bytes(data[:2], "little")
            count = (header >> 2) & 0x3FF
            with self._lock:
                if header & 1:
                    self._partial = bytearray()
                self._partial += data[2 : 2 + count]
                if not header & 2:
                    return
                request = bytes(self._partial)
                self.requests.append(request)
            for reply_frame in self._answer(request) or []:
                self.send(reply_frame)
        except BaseException as error:  # noqa: BLE001 - reported by detach()
            self.errors.append(error)

    def send(self, frame_bytes: bytes) -> None:
        """Sends one frame now (as many reports as it needs), paced like a device."""
        for report in input_reports(frame_bytes, self._report_size):
            self._bus.queue_input_report(self._device, report, paced_ms=1000)

    def detach(self) -> None:
        self._bus._lib.vusb_set_output_handler(self._device, OUTPUT_HANDLER(), None)
        if self.errors:
            raise self.errors[0]


@dataclass
class ScriptedAdapter:
    """The device side of one virtual adapter: expected requests and replies."""

    _lib: ctypes.CDLL
    _handle: int

    def expect(self, request: bytes, *replies: bytes, echo_id: bool = False) -> None:
        """Expect exactly `request`; answer with `replies` (none: stay silent)."""
        req, req_len = _buffer(request)
        first, first_len = _buffer(replies[0] if replies else None)
        assert self._lib.vusb_adapter_expect_exact(self._handle, req, req_len, first, first_len, int(echo_id)) == 0
        for reply in replies[1:]:
            self._add_reply(reply, echo_id)

    def expect_command(self, command_id: int, *replies: bytes, echo_id: bool = True) -> None:
        """Expect a request with this command identifier; replies get its id."""
        first, first_len = _buffer(replies[0] if replies else None)
        assert self._lib.vusb_adapter_expect_command(self._handle, command_id, first, first_len, int(echo_id)) == 0
        for reply in replies[1:]:
            self._add_reply(reply, echo_id)

    def _add_reply(self, reply: bytes, echo_id: bool) -> None:
        data, length = _buffer(reply)
        assert self._lib.vusb_adapter_add_reply(self._handle, data, length, int(echo_id)) == 0

    def push(self, frame: bytes) -> None:
        """Send an unsolicited frame (a notification or a late response) now."""
        data, length = _buffer(frame)
        assert self._lib.vusb_adapter_push_frame(self._handle, data, length) == 0

    def stream(self, frame: bytes, count: int, interval_us: int) -> int:
        """Send `frame` `count` times, one every `interval_us` microseconds,
        paced natively (the interpreter lock is released meanwhile); returns
        how many were sent."""
        data, length = _buffer(frame)
        return self._lib.vusb_adapter_stream_frame(self._handle, data, length, count, interval_us)

    @property
    def unmet(self) -> int:
        return self._lib.vusb_adapter_unmet_count(self._handle)

    @property
    def unexpected(self) -> int:
        return self._lib.vusb_adapter_unexpected_count(self._handle)

    @property
    def request_count(self) -> int:
        return self._lib.vusb_adapter_request_count(self._handle)

    def requests(self) -> list[bytes]:
        frames = []
        for index in range(self.request_count):
            length = self._lib.vusb_adapter_request_at(self._handle, index, None, 0)
            buffer = (ctypes.c_uint8 * max(length, 1))()
            self._lib.vusb_adapter_request_at(self._handle, index, buffer, length)
            frames.append(bytes(buffer[:length]))
        return frames

    def describe(self) -> str:
        length = self._lib.vusb_adapter_describe(self._handle, None, 0)
        buffer = ctypes.create_string_buffer(length + 1)
        self._lib.vusb_adapter_describe(self._handle, buffer, length + 1)
        return buffer.value.decode(errors="replace")

    def detach(self) -> None:
        if self._handle:
            self._lib.vusb_adapter_detach(self._handle)
            self._handle = 0


def frame(transaction_id: int, command_id: int, status: int = 0, payload: Iterable[int] = b"") -> bytes:
    """A response or notification frame: id, command identifier, status, payload."""
    return (
        transaction_id.to_bytes(2, "little")
        + command_id.to_bytes(2, "little")
        + status.to_bytes(2, "little")
        + bytes(payload)
    )


def reply(command_id: int, status: int = 0, payload: Iterable[int] = b"") -> bytes:
    """A response whose id the scripted adapter replaces with the request's."""
    return frame(0, command_id, status, payload)


def notification(command_id: int, payload: Iterable[int] = b"", status: int = 0) -> bytes:
    return frame(0, command_id, status, payload)
