"""A replaying adapter: plays a recording back on the virtual USB layer.

:class:`ReplayAdapter` plugs a device into the virtual USB layer (which must
be underneath this process, as under ``python3 -m rirevovozo.virtual run``)
that looks like the recorded adapter on the USB bus and answers from the
recording (:mod:`rirevovozo.recording`) instead of from firmware: no virtual
adapter and no hardware take part.

What the host does (a command frame sent, bulk data written, a call on the
virtual adapter's control API) must come in the recorded order and be equal
to what was recorded. After each of them, what the adapter did next in the
recording is played back, in the recorded order and at its recorded offset
from that action: answers as soon (or as late) as the adapter gave them,
notifications when they came, bulk data to read in place before the answer
that announces it. Whatever was due before the host's next action goes out
before that action is compared, so the order seen by the host is the
recorded one whatever the host's pace.

At the first host action that differs, the replay stops: the adapter is
unplugged, so the waiting call ends at once, and :meth:`ReplayAdapter.problem`
describes the difference (both frames decoded by command name).
"""

from __future__ import annotations

import ctypes
import itertools
import json
import os
import queue
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from ._cpp import _rirevovozo_cpp as _native
from .recording import Event, Recording, decode_value, encode_value

__all__ = ["ReplayAdapter", "ReplayControl", "ReplayMismatch", "describe_frame"]

# The adapter models as the native driver's table has them.
_VENDOR_ID = _native._darvek_device_list[0][0]
_REPORT_SIZES = {product_id: report_size for _, product_id, report_size in _native._darvek_device_list}
_BULK_PACKET_SIZE = 512
# How long a report waits for room in the host's input queue.
_PACE_WAIT_MS = 1000
# How long a host action waits for the player to take it before giving up.
_SETTLE_S = 10.0


class ReplayMismatch(AssertionError):
    """A host action that differs from the recording."""


class _DeviceSpec(ctypes.Structure):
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


_u8p = ctypes.POINTER(ctypes.c_uint8)
_OUTPUT_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, _u8p, ctypes.c_size_t, ctypes.c_size_t)
_BULK_OUT_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, _u8p, ctypes.c_size_t)

_SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "vusb_device_spec_init": (None, [ctypes.POINTER(_DeviceSpec)]),
    "vusb_add_device": (ctypes.c_uint32, [ctypes.POINTER(_DeviceSpec)]),
    "vusb_remove_device": (ctypes.c_int, [ctypes.c_uint32]),
    "vusb_device_path": (ctypes.c_size_t, [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]),
    "vusb_add_interface": (ctypes.c_int, [ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint8]),
    "vusb_add_endpoint": (ctypes.c_int, [ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint16]),
    "vusb_set_output_handler": (ctypes.c_int, [ctypes.c_uint32, _OUTPUT_HANDLER, ctypes.c_void_p]),
    "vusb_clear_output_handler": (ctypes.c_int, [ctypes.c_uint32, _OUTPUT_HANDLER, ctypes.c_void_p]),
    "vusb_set_bulk_out_handler": (ctypes.c_int, [ctypes.c_uint32, _BULK_OUT_HANDLER, ctypes.c_void_p]),
    "vusb_queue_input_report_paced": (ctypes.c_int, [ctypes.c_uint32, _u8p, ctypes.c_size_t, ctypes.c_int]),
    "vusb_bulk_in_queue": (ctypes.c_int, [ctypes.c_uint32, _u8p, ctypes.c_size_t]),
    "vusb_bulk_out_clear": (ctypes.c_int, [ctypes.c_uint32]),
}

_describe_frame = _native._describe_frame

_api: Optional[ctypes.CDLL] = None
_names = itertools.count(1)


def _load() -> ctypes.CDLL:
    """The virtual USB layer's control API in this process."""
    global _api
    if _api is None:
        scope = ctypes.CDLL(None)
        if not hasattr(scope, "vusb_add_device"):
            raise RuntimeError("the virtual USB layer is not loaded in this process; "
                               "run the program with: python3 -m rirevovozo.virtual run -- PROGRAM")
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(scope, name)
            function.restype = restype
            function.argtypes = argtypes
        _api = scope
    return _api


def _buffer(data: bytes) -> Any:
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")


def describe_frame(frame: bytes, from_adapter: bool) -> str:
    """A frame as the frame log shows it: direction, transaction id, command
    name (status name for a response) and bytes."""
    command, status = _describe_frame(bytes(frame), from_adapter)
    if len(frame) >= 4 and not command:
        command = f"0x{int.from_bytes(frame[2:4], 'little'):04X}"
    tid = int.from_bytes(frame[:2], "little") if len(frame) >= 2 else 0
    if from_adapter and tid == 0:
        head = f"! tid 0 {command or '?'}"
    else:
        head = f"{'<' if from_adapter else '>'} tid {tid} {command or '?'}"
        if from_adapter and len(frame) >= 6:
            head += " " + (status or f"0x{int.from_bytes(frame[4:6], 'little'):04X}")
    return f"{head}  {_hex_preview(frame)}"


def _hex_preview(data: bytes, limit: int = 48) -> str:
    text = data[:limit].hex(" ")
    if len(data) > limit:
        text += f" ... ({len(data)} bytes)"
    return text or "(empty)"


def describe_event(event: Event) -> str:
    """One recorded event, for a person."""
    if event.event == "send":
        return describe_frame(event.data, False)
    if event.event == "receive":
        return describe_frame(event.data, True)
    if event.event == "bulk_out":
        return f"bulk data out, {len(event.data)} bytes: {_hex_preview(event.data)}"
    if event.event == "bulk_in":
        return f"bulk data in, {len(event.data)} bytes: {_hex_preview(event.data)}"
    return describe_call(event.call, event.args, event.kwargs)


def describe_call(call: str, args: list[Any], kwargs: dict[str, Any]) -> str:
    def show(value: Any) -> str:
        value = decode_value(value)
        return repr(value)

    words = [show(a) for a in args] + [f"{k}={show(v)}" for k, v in kwargs.items()]
    return f"virtual_adapter.{call}({', '.join(words)})"


# --------------------------------------------------------------------------- host actions


@dataclass
class _Action:
    """One thing the host did, as the player compares it with the recording."""

    event: str  # "send", "bulk_out" or "control"
    data: bytes = b""
    call: str = ""
    args: list[Any] = field(default_factory=list)
    kwargs: dict[str, Any] = field(default_factory=dict)
    at: float = 0.0
    #: Set for a control call: the player's answer.
    done: Optional[threading.Event] = None
    answer: Optional[Event] = None
    failure: Optional[str] = None

    def describe(self) -> str:
        if self.event == "send":
            return describe_frame(self.data, False)
        if self.event == "bulk_out":
            return f"bulk data out, {len(self.data)} bytes: {_hex_preview(self.data)}"
        return describe_call(self.call, self.args, self.kwargs)


def _canonical(call: str, args: list[Any], kwargs: dict[str, Any]) -> str:
    return json.dumps([call, args, kwargs], sort_keys=True)


def _first_difference(recorded: bytes, sent: bytes) -> str:
    for index, (a, b) in enumerate(zip(recorded, sent)):
        if a != b:
            return f"first difference at byte {index}: recorded 0x{a:02X}, sent 0x{b:02X}"
    return f"recorded {len(recorded)} bytes, sent {len(sent)}"


_NAMES = {"send": "request", "bulk_out": "bulk write", "control": "virtual adapter call"}


class ReplayAdapter:
    """A device on the virtual USB bus that answers from `recording`.

    Use :attr:`path` to connect; :meth:`step` tells the replay where in the
    test the host is (for the messages); :meth:`problem` says what differed;
    :meth:`close` unplugs it."""

    def __init__(self, recording: Recording, path: Optional[str] = None) -> None:
        self._api = _load()
        self.recording = recording
        adapter = recording.adapter
        product_id = int(adapter.get("product_id", 0x0002))
        self.report_size = _REPORT_SIZES.get(product_id, 1024)
        self._events = recording.events
        self._cursor = 0
        self._origin = time.monotonic()
        self._actions: queue.Queue[Optional[_Action]] = queue.Queue()
        self._lock = threading.Lock()
        self._inbound = bytearray()
        self._bulk = bytearray()
        self._problem: Optional[str] = None
        self._problem_taken = False
        # Host actions by kind: as the host announced them (step) and as the
        # player took them; the numbers meet in the messages.
        self._counts: dict[str, int] = {"send": 0, "bulk_out": 0, "control": 0}
        self._seen: dict[str, int] = {"send": 0, "bulk_out": 0, "control": 0}
        self._steps: dict[tuple[str, int], str] = {}
        self._unplugged = False
        self._idle = threading.Condition(self._lock)
        self._pending_actions = 0

        spec = _DeviceSpec()
        self._api.vusb_device_spec_init(ctypes.byref(spec))
        name = path or f"rirevovozo-replay-{os.getpid()}-{next(_names)}"
        spec.vendor_id = _VENDOR_ID
        spec.product_id = product_id
        spec.path = name.encode()
        spec.serial_number = adapter.get("serial_number") or None
        spec.manufacturer = adapter.get("manufacturer") or None
        spec.product = adapter.get("product") or None
        spec.report_size = self.report_size
        self._device = self._api.vusb_add_device(ctypes.byref(spec))
        if not self._device:
            raise RuntimeError("the virtual USB layer refused the replaying adapter's description")
        self._api.vusb_add_interface(self._device, 0, 0, 0x03)
        self._api.vusb_add_endpoint(self._device, 0x81, 0x03, self.report_size)
        self._api.vusb_add_endpoint(self._device, 0x01, 0x03, self.report_size)
        if adapter.get("bulk"):
            self._api.vusb_add_interface(self._device, 1, 0, 0xFF)
            self._api.vusb_add_endpoint(self._device, 0x82, 0x02, _BULK_PACKET_SIZE)
            self._api.vusb_add_endpoint(self._device, 0x02, 0x02, _BULK_PACKET_SIZE)
        length = self._api.vusb_device_path(self._device, None, 0)
        buffer = ctypes.create_string_buffer(length + 1)
        self._api.vusb_device_path(self._device, buffer, length + 1)
        #: The HID path to connect to.
        self.path = buffer.value.decode()

        # Kept referenced: the layer calls them until they are cleared.
        self._output_handler = _OUTPUT_HANDLER(self._on_report)
        self._bulk_handler = _BULK_OUT_HANDLER(self._on_bulk_out)
        self._api.vusb_set_output_handler(self._device, self._output_handler, None)
        self._api.vusb_set_bulk_out_handler(self._device, self._bulk_handler, None)
        self._player = threading.Thread(target=self._play, name="rirevovozo-replay", daemon=True)
        self._player.start()

    # -- the host's side ------------------------------------------------------
    def step(self, event: str, where: str) -> None:
        """Notes where in the test the host makes its next action of kind
        `event` ("send", "bulk_out", "control"): called before the action."""
        with self._lock:
            number = self._counts[event] + 1
            self._counts[event] = number
            self._steps[(event, number)] = where

    def _take(self, action: _Action) -> None:
        with self._lock:
            self._pending_actions += 1
        self._actions.put(action)

    def _on_report(self, _context: Any, _device: int, report: Any, length: int, _raw: int) -> None:
        """A HID output report (in hid_write at the preload tier, on the
        layer's delivery thread under umockdev): frames go to the player."""
        data = ctypes.string_at(report, length)
        if len(data) < 2:
            return
        header = int.from_bytes(data[:2], "little")
        count = (header >> 2) & 0x3FF
        with self._lock:
            if header & 1:
                self._inbound = bytearray()
            self._inbound += data[2:2 + count]
            if not header & 2:
                return
            frame = bytes(self._inbound)
            self._inbound = bytearray()
        self._take(_Action("send", frame, at=time.monotonic()))

    def _on_bulk_out(self, _context: Any, device: int, data: Any, length: int) -> None:
        chunk = ctypes.string_at(data, length)
        self._api.vusb_bulk_out_clear(device)
        self._take(_Action("bulk_out", chunk, at=time.monotonic()))

    def control(self, call: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        """A call on the virtual adapter's control API: answered from the
        recording (its result returned, its error raised again)."""
        action = _Action("control", call=call, args=encode_value(list(args)), kwargs=encode_value(kwargs),
                         at=time.monotonic(), done=threading.Event())
        self._take(action)
        assert action.done is not None
        if not action.done.wait(_SETTLE_S):
            raise ReplayMismatch(f"the replay did not take {action.describe()} in time")
        if action.failure is not None:
            raise ReplayMismatch(action.failure)
        answer = action.answer
        assert answer is not None
        if answer.error is not None:
            raise _rebuild_error(*answer.error)
        return decode_value(answer.result)

    # -- the player -----------------------------------------------------------
    def _play(self) -> None:
        # (due time, event) in recorded order; nothing overtakes what is before it.
        due: deque[tuple[float, Event]] = deque()
        self._schedule(due, self._origin, 0.0)
        while True:
            timeout = None if not due else max(0.0, due[0][0] - time.monotonic())
            try:
                action = self._actions.get(timeout=timeout)
            except queue.Empty:
                self._deliver(due, until=time.monotonic())
                continue
            if action is None:
                return
            try:
                # What the adapter did before this action reaches the host first.
                self._deliver(due, until=None)
                self._handle(action, due)
            except Exception as error:  # the test fails with it, instead of waiting for a dead player
                if self._problem is None:
                    self._problem = f"replay: the replaying adapter failed: {error!r}"
                if action.done is not None:
                    action.failure = self._problem
                    action.done.set()
                self._unplug()
            finally:
                with self._lock:
                    self._pending_actions -= 1
                    self._idle.notify_all()

    def _handle(self, action: _Action, due: deque[tuple[float, Event]]) -> None:
        if self._problem is not None:
            if action.done is not None:
                action.failure = "the replay already stopped at an earlier difference"
                action.done.set()
            return
        if action.event == "bulk_out":
            # Bulk data arrives in transfers of any size: compared once the
            # recorded payload's worth is in.
            self._bulk += action.data
            expected = self._events[self._cursor] if self._cursor < len(self._events) else None
            if expected is not None and expected.event == "bulk_out" and len(self._bulk) < len(expected.data):
                return
            action.data, self._bulk = bytes(self._bulk), bytearray()
        self._seen[action.event] += 1
        number = self._seen[action.event]
        expected = self._events[self._cursor] if self._cursor < len(self._events) else None
        difference = self._compare(expected, action)
        if difference is not None:
            self._fail(action, number, expected, difference)
            return
        assert expected is not None
        self._cursor += 1
        if action.done is not None:
            action.answer = expected
            action.done.set()
        if action.event == "control" and action.call == "unplug":
            self._unplug()
        self._schedule(due, action.at, expected.t)

    @staticmethod
    def _compare(expected: Optional[Event], action: _Action) -> Optional[str]:
        if expected is None or not expected.from_host:
            return "not in the recording: the recording has no further action of the host"
        if expected.event != action.event:
            return f"the recording has a {_NAMES[expected.event]} here"
        if action.event == "control":
            # Compared as written: a NaN argument equals the NaN recorded.
            if _canonical(expected.call, expected.args, expected.kwargs) != _canonical(action.call, action.args,
                                                                                       action.kwargs):
                return "the call or its arguments differ"
            return None
        if expected.data != action.data:
            return _first_difference(expected.data, action.data)
        return None

    def _schedule(self, due: deque[tuple[float, Event]], live: float, recorded: float) -> None:
        """Queues what the adapter did after the host's action that was
        recorded at `recorded` and happened now at `live`."""
        while self._cursor < len(self._events) and not self._events[self._cursor].from_host:
            event = self._events[self._cursor]
            self._cursor += 1
            if event.event == "bulk_in":
                # In place before the answer that announces it.
                self._api.vusb_bulk_in_queue(self._device, _buffer(event.data), len(event.data))
                continue
            # At the recorded offset: a test may rely on an answer coming
            # late, or on a notification coming first.
            at = live + max(0.0, event.t - recorded)
            if due:
                at = max(at, due[-1][0])
            due.append((at, event))

    def _deliver(self, due: deque[tuple[float, Event]], until: Optional[float]) -> None:
        while due and (until is None or due[0][0] <= until):
            _, event = due.popleft()
            self._send_frame(event.data)

    def _send_frame(self, frame: bytes) -> None:
        if self._unplugged:
            return
        room = self.report_size - 2
        chunks = [frame[i:i + room] for i in range(0, len(frame), room)] or [b""]
        for index, chunk in enumerate(chunks):
            header = (len(chunk) << 2) | (1 if index == 0 else 0) | (2 if index == len(chunks) - 1 else 0)
            report = header.to_bytes(2, "little") + chunk
            if self._api.vusb_queue_input_report_paced(self._device, _buffer(report), len(report), _PACE_WAIT_MS):
                return

    def _fail(self, action: _Action, number: int, expected: Optional[Event], difference: str) -> None:
        with self._lock:
            where = self._steps.get((action.event, number), "")
        name = _NAMES[action.event]
        total = sum(1 for e in self._events if e.event == action.event)
        lines = [f"replay: {name} {number}" + (f" of {total}" if total else "") + " differs from the recording"]
        if where:
            lines.append(f"  step:      {where}")
        if expected is not None and expected.from_host:
            lines.append(f"  recorded:  {describe_event(expected)}"
                         + (f"   (at {expected.step})" if expected.step else ""))
        else:
            lines.append("  recorded:  nothing more")
        lines.append(f"  now:       {action.describe()}")
        lines.append(f"  {difference}")
        if self.recording.path is not None:
            lines.append(f"  recording: {self.recording.path}")
        self._problem = "\n".join(lines)
        if action.done is not None:
            action.failure = self._problem
            action.done.set()
        # The host's call ends at once instead of waiting for an answer that
        # will not come.
        self._unplug()

    def unplug(self) -> None:
        """Unplugs the device now (the replay goes on answering nobody)."""
        self._unplug()

    def _unplug(self) -> None:
        if not self._unplugged:
            self._unplugged = True
            self._api.vusb_remove_device(self._device)

    # -- results --------------------------------------------------------------
    def settle(self, timeout: float = _SETTLE_S) -> None:
        """Waits until the player has taken every host action so far."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while self._pending_actions:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self._idle.wait(left)

    def problem(self) -> Optional[str]:
        """The difference found, once: None when there is none, or when it
        was already taken."""
        self.settle()
        with self._lock:
            if self._problem is None or self._problem_taken:
                return None
            self._problem_taken = True
            return self._problem

    @property
    def stopped(self) -> bool:
        """Whether the replay stopped at a difference."""
        return self._problem is not None

    def leftover(self) -> Optional[str]:
        """For the end of the test: what the recording still expected of the
        host, or None."""
        self.settle()
        if self._problem is not None:
            return None
        rest = [e for e in self._events[self._cursor:] if e.from_host]
        if not rest:
            return None
        first = rest[0]
        lines = [f"replay: the test ended before its recording did ({len(rest)} more action"
                 f"{'s' if len(rest) != 1 else ''} of the host recorded)",
                 f"  recorded:  {describe_event(first)}" + (f"   (at {first.step})" if first.step else "")]
        if self.recording.path is not None:
            lines.append(f"  recording: {self.recording.path}")
        return "\n".join(lines)

    def close(self) -> None:
        """Unplugs the device and stops the player."""
        # Handlers first: once cleared, no layer thread is inside them.
        self._api.vusb_clear_output_handler(self._device, self._output_handler, None)
        self._api.vusb_set_bulk_out_handler(self._device, _BULK_OUT_HANDLER(), None)
        self._unplug()
        if self._player.is_alive():
            self._actions.put(None)
            self._player.join()

    def __enter__(self) -> "ReplayAdapter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _rebuild_error(name: str, message: str) -> Exception:
    """The exception a recorded control call raised, as near as can be."""
    import builtins

    from .virtual.scene import SceneError

    kind = {"SceneError": SceneError}.get(name) or getattr(builtins, name, None)
    if isinstance(kind, type) and issubclass(kind, Exception):
        try:
            return kind(message)
        except TypeError:
            pass
    return RuntimeError(f"{name}: {message}")


class ReplayControl:
    """What the ``virtual_adapter`` fixture gives in a replay: the calls a
    test makes are checked against the recording and answered from it (their
    effects on the bus are in the recording already)."""

    def __init__(self, replay: ReplayAdapter, before_call: Optional[Callable[[], None]] = None) -> None:
        self._replay = replay
        self._before_call = before_call

    @property
    def path(self) -> str:
        return self._replay.path

    @property
    def device_id(self) -> int:
        return 0 if self._replay._unplugged else int(self._replay._device)

    def close(self) -> None:
        """Unplugs the replaying adapter (as closing a plugged adapter does;
        not a recorded call)."""
        self._replay.unplug()

    def __getattr__(self, name: str) -> Callable[..., Any]:
        if name.startswith("_"):
            raise AttributeError(name)

        def call(*args: Any, **kwargs: Any) -> Any:
            if self._before_call is not None:
                self._before_call()
            return self._replay.control(name, args, kwargs)

        call.__name__ = name
        return call
