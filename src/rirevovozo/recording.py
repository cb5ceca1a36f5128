"""Recordings of what a test exchanged with the adapter, for replay without it.

The pytest plugin (:mod:`rirevovozo.pytest_plugin`) writes one recording per
test with ``--rirevovozo-record DIR`` and plays them back with
``--rirevovozo-replay DIR`` (:mod:`rirevovozo.replay`).

File format, version 1
----------------------

A recording is UTF-8 text in JSON Lines: one JSON object per line.

The first line is the header::

    {"format": "rirevovozo-recording", "version": 1,
     "test": "tests/test_bench.py::test_eeprom",
     "adapter": {"product_id": 2, "serial_number": "A1B2", "manufacturer": "...",
                 "product": "...", "bulk": true},
     "virtual": false}

``adapter`` is what the host saw of the adapter on the USB bus (the product
id gives the model and so the HID report size) and whether its bulk
interface was open; ``virtual`` tells whether the virtual adapter played it.
A test that was skipped while recording has ``"skip": REASON`` here, and no
events.

Each following line is one event, in the order the host saw them. ``t`` is
the time in seconds since the adapter was set up for the test; byte strings
are lower-case hexadecimal::

    {"t": 0.0042, "event": "send", "frame": "0100050900...", "command": "I2C_READ", "step": "test_bench.py:12"}
    {"t": 0.0049, "event": "receive", "frame": "01000509...", "command": "I2C_READ", "status": "SUCCESS"}
    {"t": 0.0103, "event": "bulk_out", "data": "...", "step": "test_bench.py:14"}
    {"t": 0.0121, "event": "bulk_in", "data": "..."}
    {"t": 0.0130, "event": "control", "call": "gpio_drive", "args": [2, 1], "kwargs": {},
     "result": null, "step": "test_bench.py:15"}

* ``send``: a command frame to the adapter; ``receive``: a frame from it (a
  response, or with transaction id 0 a notification). ``command`` and
  ``status`` are the names the frame carries, for readers; replay compares
  the bytes.
* ``bulk_out`` and ``bulk_in``: the data of a bulk command, sent on or read
  whole from the bulk interface.
* ``control``: a call on the virtual adapter's control API
  (``virtual_adapter`` fixture) with its arguments and its ``result``, or
  ``"error": {"type": NAME, "message": TEXT}`` when it raised. Byte strings
  in arguments and results are written as ``{"bytes": HEX}``.
* ``step``: where in the test the host made the request (file:line).

The last line is ``{"end": N}``, N the number of events: a file without it was
cut short.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional, Union

__all__ = [
    "FORMAT",
    "VERSION",
    "SUFFIX",
    "Event",
    "Recording",
    "RecordingError",
    "encode_value",
    "decode_value",
    "recording_path",
    "read_recording",
    "write_recording",
]

#: USB product ids of the adapter models a recording may name (64- and
#: 1024-byte HID reports).
PRODUCT_IDS = (0x0001, 0x0002)

FORMAT = "rirevovozo-recording"
VERSION = 1
SUFFIX = ".jsonl"

#: Events the host makes happen; replay waits for each of them in turn.
HOST_EVENTS = frozenset({"send", "bulk_out", "control"})
#: Events the adapter makes happen; replay plays them back.
ADAPTER_EVENTS = frozenset({"receive", "bulk_in"})
_EVENTS = HOST_EVENTS | ADAPTER_EVENTS


class RecordingError(Exception):
    """A recording that cannot be replayed; the message says which file and why."""


@dataclass
class Event:
    """One event of a recording (see the module's documentation)."""

    t: float
    event: str
    #: The frame (send, receive) or the payload (bulk_out, bulk_in).
    data: bytes = b""
    command: str = ""
    status: str = ""
    step: str = ""
    call: str = ""
    args: list[Any] = field(default_factory=list)
    kwargs: dict[str, Any] = field(default_factory=dict)
    result: Any = None
    #: (exception type name, message) of a control call that raised.
    error: Optional[tuple[str, str]] = None

    @property
    def from_host(self) -> bool:
        return self.event in HOST_EVENTS

    def to_json(self) -> dict[str, Any]:
        line: dict[str, Any] = {"t": round(self.t, 6), "event": self.event}
        if self.event in ("send", "receive"):
            line["frame"] = self.data.hex()
            line["command"] = self.command
            if self.event == "receive" and self.status:
                line["status"] = self.status
        elif self.event in ("bulk_out", "bulk_in"):
            line["data"] = self.data.hex()
        else:
            line["call"] = self.call
            line["args"] = self.args
            line["kwargs"] = self.kwargs
            if self.error is not None:
                line["error"] = {"type": self.error[0], "message": self.error[1]}
            else:
                line["result"] = self.result
        if self.step:
            line["step"] = self.step
        return line


@dataclass
class Recording:
    """A test's recording: its header fields and its events."""

    test: str
    adapter: dict[str, Any]
    virtual: bool
    events: list[Event] = field(default_factory=list)
    #: Set when the test was skipped while it was recorded.
    skip: Optional[str] = None
    #: Where it was read from (None when made in memory).
    path: Optional[Path] = None


# --------------------------------------------------------------------------- values


def encode_value(value: Any) -> Any:
    """`value` as JSON can hold it: byte strings as {"bytes": HEX}, tuples as
    lists, enumeration members as their values, anything else unknown as its
    text."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {"bytes": bytes(value).hex()}
    if isinstance(value, bool) or value is None or isinstance(value, (str, float)):
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, (list, tuple)):
        return [encode_value(item) for item in value]
    if isinstance(value, dict):
        return {str(key): encode_value(item) for key, item in value.items()}
    inner = getattr(value, "value", None)
    if isinstance(inner, int):
        return int(inner)
    return str(value)


def decode_value(value: Any) -> Any:
    """The inverse of :func:`encode_value` (lists stay lists)."""
    if isinstance(value, dict):
        if set(value) == {"bytes"} and isinstance(value["bytes"], str):
            return bytes.fromhex(value["bytes"])
        return {key: decode_value(item) for key, item in value.items()}
    if isinstance(value, list):
        return [decode_value(item) for item in value]
    return value


# --------------------------------------------------------------------------- file names

# Characters a file name keeps as they are; anything else is written %XX.
_SAFE = re.compile(r"[A-Za-z0-9_.,=+@\[\]()-]")
# File systems refuse longer names.
_MAX_NAME = 200


def _escape(part: str) -> str:
    if part in (".", ".."):
        return "".join(f"%{ord(c):02X}" for c in part)
    escaped = "".join(c if _SAFE.fullmatch(c) else "".join(f"%{b:02X}" for b in c.encode()) for c in part)
    if len(escaped) > _MAX_NAME:
        escaped = escaped[: _MAX_NAME - 17] + "~" + hashlib.sha256(part.encode()).hexdigest()[:16]
    return escaped


def recording_path(directory: Union[str, Path], test_id: str) -> Path:
    """Where the recording of the test `test_id` (pytest's node id) lives in
    `directory`: one folder per test file (and class), the file named after
    the test, e.g. ``DIR/tests/test_bench.py/test_eeprom[0x50].jsonl``.
    Characters a file name cannot hold are written as %XX."""
    path_part, _, rest = test_id.partition("::")
    parts = [p for p in path_part.split("/") if p]
    names = rest.split("::") if rest else []
    if not names:  # a node id without a test name (not made by pytest)
        names = [parts.pop()] if parts else ["_"]
    segments = [_escape(p) for p in parts] + [_escape(n) for n in names]
    segments[-1] += SUFFIX
    return Path(directory).joinpath(*segments)


# --------------------------------------------------------------------------- reading and writing


def write_recording(path: Union[str, Path], recording: Recording) -> None:
    """Writes `recording` to `path` (folders made as needed). The file
    appears whole or not at all."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    header: dict[str, Any] = {
        "format": FORMAT,
        "version": VERSION,
        "test": recording.test,
        "adapter": recording.adapter,
        "virtual": recording.virtual,
    }
    if recording.skip is not None:
        header["skip"] = recording.skip
    lines = [json.dumps(header)]
    lines += [json.dumps(event.to_json(), separators=(", ", ": ")) for event in recording.events]
    lines.append(json.dumps({"end": len(recording.events)}))
    descriptor, temporary = tempfile.mkstemp(prefix=".recording-", dir=path.parent)
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            file.write("\n".join(lines) + "\n")
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def _hex(path: Path, number: int, line: dict[str, Any], key: str) -> bytes:
    value = line.get(key)
    if not isinstance(value, str):
        raise RecordingError(f"{path}:{number}: '{key}' is missing (expected hexadecimal bytes)")
    try:
        return bytes.fromhex(value)
    except ValueError:
        raise RecordingError(f"{path}:{number}: '{key}' is not hexadecimal bytes: {value[:40]!r}") from None


def _event(path: Path, number: int, line: dict[str, Any]) -> Event:
    kind = line.get("event")
    if kind not in _EVENTS:
        raise RecordingError(f"{path}:{number}: unknown event {kind!r} (known: {', '.join(sorted(_EVENTS))})")
    t = line.get("t")
    if isinstance(t, bool) or not isinstance(t, (int, float)) or t < 0:
        raise RecordingError(f"{path}:{number}: 't' must be a time in seconds, not {t!r}")
    step = line.get("step", "")
    event = Event(float(t), kind, step=step if isinstance(step, str) else "")
    if kind in ("send", "receive"):
        event.data = _hex(path, number, line, "frame")
        event.command = str(line.get("command", ""))
        event.status = str(line.get("status", ""))
    elif kind in ("bulk_out", "bulk_in"):
        event.data = _hex(path, number, line, "data")
    else:
        call, args, kwargs = line.get("call"), line.get("args", []), line.get("kwargs", {})
        if not isinstance(call, str) or not isinstance(args, list) or not isinstance(kwargs, dict):
            raise RecordingError(f"{path}:{number}: a control event needs 'call' (text), 'args' (list) "
                                 "and 'kwargs' (object)")
        event.call, event.args, event.kwargs = call, args, kwargs
        error = line.get("error")
        if error is not None:
            if not isinstance(error, dict):
                raise RecordingError(f"{path}:{number}: 'error' must be an object with 'type' and 'message'")
            event.error = (str(error.get("type", "Exception")), str(error.get("message", "")))
        else:
            event.result = line.get("result")
    return event


def read_recording(path: Union[str, Path], test_id: Optional[str] = None) -> Recording:
    """Reads and checks a recording. With `test_id`, it must be that test's.
    Raises RecordingError naming the file (and line) and what is wrong: a
    missing file, one that is not a recording, of a newer format version, of
    another test, or cut short."""
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise RecordingError(f"{path}: no such recording") from None
    except (OSError, UnicodeDecodeError) as error:
        raise RecordingError(f"{path}: cannot read the recording: {error}") from None
    lines = text.splitlines()
    try:
        header = json.loads(lines[0]) if lines else None
    except json.JSONDecodeError:
        header = None
    if not isinstance(header, dict) or header.get("format") != FORMAT:
        raise RecordingError(f"{path}: not a rirevovozo recording (its first line is no "
                             f"{{\"format\": \"{FORMAT}\", ...}} header)")
    version = header.get("version")
    if version != VERSION:
        raise RecordingError(f"{path}: recording format version {version!r}; this version of rirevovozo "
                             f"reads version {VERSION}")
    recorded_test = header.get("test")
    if test_id is not None and recorded_test != test_id:
        raise RecordingError(f"{path}: this is the recording of {recorded_test!r}, not of {test_id!r}")
    adapter = header.get("adapter")
    if not isinstance(adapter, dict):
        raise RecordingError(f"{path}:1: the header has no 'adapter' object")
    product_id = adapter.get("product_id")
    if product_id not in PRODUCT_IDS or isinstance(product_id, bool):
        raise RecordingError(f"{path}:1: 'adapter.product_id' must be one of the adapter models' "
                             f"{', '.join(f'0x{p:04X}' for p in PRODUCT_IDS)}, not {product_id!r}")
    for key in ("serial_number", "manufacturer", "product"):
        if not isinstance(adapter.get(key, ""), str):
            raise RecordingError(f"{path}:1: 'adapter.{key}' must be text")
    skip = header.get("skip")
    recording = Recording(test=str(recorded_test), adapter=adapter, virtual=bool(header.get("virtual")),
                          skip=str(skip) if skip is not None else None, path=path)
    end: Optional[int] = None
    for number, raw in enumerate(lines[1:], start=2):
        if end is not None:
            raise RecordingError(f"{path}:{number}: text after the end line")
        try:
            line = json.loads(raw)
        except json.JSONDecodeError as error:
            raise RecordingError(f"{path}:{number}: not JSON ({error.msg}); the file may be cut short") from None
        if not isinstance(line, dict):
            raise RecordingError(f"{path}:{number}: expected a JSON object")
        if "end" in line:
            end = line["end"]
            if end != len(recording.events):
                raise RecordingError(f"{path}:{number}: the end line counts {end!r} events, the file holds "
                                     f"{len(recording.events)}")
            continue
        recording.events.append(_event(path, number, line))
    if end is None:
        raise RecordingError(f"{path}: cut short after {len(recording.events)} events (no end line)")
    return recording
