"""Scenes of the virtual adapter: the default one, and TOML scene files.

A scene says what the virtual adapter is made of: its model (64- or
1024-byte HID reports), identity strings, timing, the parts on its buses and
their contents. :func:`load_scene` reads a TOML file, checks every value and
turns it into the adapter's line form; a mistake is refused with a
:class:`SceneError` naming the file, the line and the key.

The parts come from the adapter's model table (:func:`models`), which each
device model fills from its own unit of the native simulator: this module
knows the buses and how to place a part on them, never a model. The table
and the final check of a scene come from ``libvirtual_scene.so``, which needs
no virtual USB layer.
"""

from __future__ import annotations

import ctypes
import json
import math
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

from .._virtual_env import LIBDIR_VARIABLE, library_files

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10: the same parser, from PyPI
    import tomli as tomllib  # type: ignore[no-redef]

__all__ = ["SceneError", "Scene", "Param", "PartModel", "default_scene", "load_scene", "models", "parse_scene"]

DEFAULT_SCENE_TOML = """\
# The default scene: what `python3 -m rirevovozo.virtual run` plugs in.
# Every part takes the typical times of its datasheet (time_scale = 1).
model = 1024

[[i2c.eeprom]]          # bus A: 24xx EEPROM, 32 KiB, 64-byte pages
bus = 0
address = 0x50
size = 32768
page_size = 64
address_bytes = 2

[[i2c.lm75]]            # bus A: temperature sensor
bus = 0
address = 0x48
temperature = 25.0

[[i2c.eeprom]]          # bus B: 24xx EEPROM, 256 bytes, 8-byte pages
bus = 1
address = 0x50
size = 256
page_size = 8
address_bytes = 1

[[spi.flash]]           # NOR flash, 16 MiB
chip_select = 0
size = 16777216
jedec_id = [0xEF, 0x40, 0x18]

[uart]
loopback = true

[[i3c.target]]
pid = [0x0F, 0xFE, 0x10, 0x00, 0x00, 0x01]
static_address = 0x30
bcr = 0x06

[[i3c.target]]
pid = [0x0F, 0xFE, 0x10, 0x00, 0x00, 0x02]
bcr = 0x00
"""

_MODEL_NAMES = {64: "Halberd", 1024: "Trevet"}
#: The buses parts sit on, as the scene file groups them.
BUSES = ("i2c", "spi", "i3c")
#: usb_timing: answers no earlier than a real adapter on this USB speed.
USB_TIMINGS = ("none", "full-speed", "high-speed")
#: time_scale multiplies every duration a part takes; 0 removes them.
TIME_SCALE_RANGE = (0.0, 100.0)

SCENE_LIBRARY = "libvirtual_scene.so"


class SceneError(ValueError):
    """A scene file that cannot be used; the message names file, line and key."""


#: The I3C addresses no target may take as its static address: the broadcast
#: address 0x7E and those a single bit away from it (the controller calls a
#: target by its static address before it has a dynamic one).
I3C_RESERVED_ADDRESSES = frozenset({0x3E, 0x5E, 0x6E, 0x76, 0x7A, 0x7C, 0x7E, 0x7F})


def i3c_static_address_problem(address: int) -> Optional[str]:
    """Why `address` cannot be an I3C target's static address, or None."""
    if address == 0x7E:
        return "0x7E is the I3C broadcast address"
    if address in I3C_RESERVED_ADDRESSES:
        return f"0x{address:02X} is reserved on an I3C bus (a single bit away from the broadcast address 0x7E)"
    if not 0x08 <= address <= 0x77:
        return f"0x{address:02X} is outside 0x08..0x77"
    return None


# --------------------------------------------------------------------------- the model table


@dataclass(frozen=True)
class Param:
    """One parameter of a model (or one key that places a part on its bus)."""

    name: str
    type: str  # "integer", "real", "bool", "bytes" or "choice"
    low: float
    high: float  # integer, real: the range; bytes: the length range
    default: Optional[str]  # in line form; None: none (optional unless required)
    required: bool
    live: bool  # can change on a running part (VirtualAdapter.set_part)
    hex: bool
    unit: str
    doc: str
    choices: tuple[str, ...]

    def range_text(self) -> str:
        if self.type == "real":
            return f"{self.low:g}..{self.high:g}"
        if self.hex:
            return f"0x{int(self.low):02X}..0x{int(self.high):02X}"
        return f"{int(self.low)}..{int(self.high)}"

    def show(self, value: Any) -> str:
        """`value` as messages show it."""
        if self.type == "integer" and self.hex and isinstance(value, int) and value >= 0:
            return f"0x{value:02X}"
        return str(value)


@dataclass(frozen=True)
class PartModel:
    """A device model of the virtual adapter, as its own unit registered it."""

    bus: str
    kind: str
    title: str
    summary: str
    params: tuple[Param, ...]
    state: tuple[tuple[str, str], ...]  # (name, doc) of what VirtualAdapter.part_state reads

    @property
    def name(self) -> str:
        """``bus.kind``, as in ``[[i2c.eeprom]]``."""
        return f"{self.bus}.{self.kind}"

    def param(self, name: str) -> Optional[Param]:
        return next((p for p in self.params if p.name == name), None)


@dataclass(frozen=True)
class ModelTable:
    places: dict[str, tuple[Param, ...]]  # per bus: the keys that place a part
    models: dict[str, PartModel]  # by "bus.kind"

    def of_bus(self, bus: str) -> list[PartModel]:
        return [m for m in self.models.values() if m.bus == bus]


def library_directory() -> Path:
    """The directory of the simulator's libraries (``RIREVOVOZO_VIRTUAL_LIBDIR``
    overrides the package's own)."""
    return Path(library_files()[0]).parent


_scene_api: Optional[ctypes.CDLL] = None
_table: Optional[ModelTable] = None


def _library() -> ctypes.CDLL:
    global _scene_api
    if _scene_api is None:
        path = library_directory() / SCENE_LIBRARY
        try:
            library = ctypes.CDLL(str(path))
        except OSError as error:
            raise RuntimeError(f"the virtual adapter's scene library cannot be loaded ({error}); reinstall the "
                               f"package, or set {LIBDIR_VARIABLE} to the directory holding {SCENE_LIBRARY}") from None
        library.vscene_models.restype = ctypes.c_char_p
        library.vscene_models.argtypes = []
        library.vscene_check.restype = ctypes.c_int
        library.vscene_check.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
        _scene_api = library
    return _scene_api


def _param(raw: dict[str, Any]) -> Param:
    return Param(name=raw["name"], type=raw["type"], low=raw["low"], high=raw["high"], default=raw["default"],
                 required=raw["required"], live=raw["live"], hex=raw["hex"], unit=raw["unit"], doc=raw["doc"],
                 choices=tuple(raw["choices"]))


def model_table() -> ModelTable:
    """Every device model of the virtual adapter, and the keys of each bus."""
    global _table
    if _table is None:
        raw = json.loads(_library().vscene_models().decode())
        places = {bus: tuple(_param(p) for p in params) for bus, params in raw["places"].items()}
        table = {}
        for m in raw["models"]:
            model = PartModel(bus=m["bus"], kind=m["kind"], title=m["title"], summary=m["summary"],
                              params=tuple(_param(p) for p in m["params"]),
                              state=tuple((s["name"], s["doc"]) for s in m["state"]))
            table[model.name] = model
        _table = ModelTable(places, table)
    return _table


def models() -> list[PartModel]:
    """Every device model of the virtual adapter (``[[i2c.eeprom]]`` ...)."""
    return list(model_table().models.values())


def check_lines(text: str, attach: bool = False) -> Optional[str]:
    """The adapter's own check of a scene in line form: None, or its error
    ("line N: key 'k': what")."""
    error = ctypes.create_string_buffer(512)
    if _library().vscene_check(text.encode(), int(attach), error, len(error)) == 0:
        return None
    return error.value.decode(errors="replace")


# --------------------------------------------------------------------------- values


def hex_bytes(value: Any) -> Optional[bytes]:
    """A hex string ("de ad be ef", "0x0ffe10000001") or a list of byte
    values as bytes; None when it is neither."""
    if isinstance(value, str):
        digits = re.sub(r"[\s_:]", "", value)
        if digits.lower().startswith("0x"):
            digits = digits[2:]
        try:
            return bytes.fromhex(digits)
        except ValueError:
            return None
    if isinstance(value, list) and all(isinstance(b, int) and not isinstance(b, bool) and 0 <= b <= 255
                                       for b in value):
        return bytes(value)
    return None


def line_value(param: Param, value: Any) -> str:
    """A checked value in the line form."""
    if param.type == "bool":
        return "1" if value else "0"
    if param.type == "bytes":
        return bytes(value).hex()
    if param.type == "real":
        return repr(float(value))
    if param.type == "integer":
        return f"0x{value:02x}" if param.hex and value >= 0 else str(value)
    return str(value)


def scene_value(param: Param, value: Any) -> tuple[Any, Optional[str]]:
    """A scene file's value for `param`, converted, and what is wrong with it
    (None: nothing)."""
    if param.type == "integer":
        if isinstance(value, bool) or not isinstance(value, int):
            return None, f"expected an integer, got {value!r}"
        if not param.low <= value <= param.high:
            return None, f"{param.show(value)} is outside {param.range_text()}"
        return value, None
    if param.type == "real":
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            return None, f"expected a number, got {value!r}"
        if not param.low <= value <= param.high:
            unit = f" {param.unit}" if param.unit else ""
            return None, f"{value} is outside {param.range_text()}{unit}"
        return value, None
    if param.type == "bool":
        if not isinstance(value, bool):
            return None, f"expected true or false, got {value!r}"
        return value, None
    if param.type == "choice":
        if value not in param.choices:
            return None, f"expected one of {', '.join(param.choices)}; got {value!r}"
        return value, None
    data = hex_bytes(value)
    if data is None:
        return None, "expected a hex string or a list of bytes 0..255"
    if param.low == param.high and len(data) != param.low:
        return None, f"expected exactly {int(param.low)} bytes, got {len(data)}"
    if len(data) > param.high:
        return None, f"holds {len(data)} bytes, more than {int(param.high)}"
    return data, None


# --------------------------------------------------------------------------- scenes


@dataclass
class Origin:
    """Where a line of a scene came from: its table (``i2c.eeprom[0]``; ""
    for top-level keys) and the line of each of its keys in the TOML text
    (``""``: the table's own)."""

    table: str
    key_lines: dict[str, int]

    def line(self, key: str) -> int:
        return self.key_lines.get(key, self.key_lines.get("", 1))

    def label(self, key: str) -> str:
        return f"{self.table}.{key}" if self.table else key


@dataclass
class Scene:
    """A checked scene in the adapter's line form. `origins` holds, for each
    line, where the TOML text gave it (None for a default value); `given`
    the top-level keys and tables of the text, with their lines."""

    model: int
    lines: list[str] = field(default_factory=list)
    source: str = "<scene>"
    origins: list[Optional[Origin]] = field(default_factory=list)
    given: dict[str, int] = field(default_factory=dict)

    def add(self, line: str, origin: Optional[Origin] = None) -> None:
        self.lines.append(line)
        self.origins.append(origin)

    def text(self) -> str:
        return "\n".join([f"model {self.model}", *self.lines]) + "\n"

    def identity(self, key: str) -> Optional[str]:
        """One USB identity string ("serial", "product", ...), or None."""
        for line in self.lines:
            words = line.split()
            if words and words[0] == "strings":
                for word in words[1:]:
                    name, _, value = word.partition("=")
                    if name == key:
                        return bytes.fromhex(value).decode()
        return None

    def set_identity(self, key: str, value: str) -> None:
        """Replaces one USB identity string (the scene must have its strings
        line, as every parsed scene has)."""
        for index, line in enumerate(self.lines):
            words = line.split()
            if words and words[0] == "strings":
                kept = [word for word in words[1:] if word.partition("=")[0] != key]
                self.lines[index] = " ".join(["strings", *kept, f"{key}={value.encode().hex()}"])
                return
        raise ValueError("the scene has no identity strings")

    def set_timing(self, time_scale: Optional[float] = None, usb_timing: Optional[str] = None) -> None:
        """Replaces the time scale or the USB timing (tests shorten every
        part's times with ``time_scale=0``)."""
        if time_scale is not None and (isinstance(time_scale, bool) or not isinstance(time_scale, (int, float))
                                       or not TIME_SCALE_RANGE[0] <= time_scale <= TIME_SCALE_RANGE[1]):
            raise ValueError(f"time_scale must be {TIME_SCALE_RANGE[0]:g}..{TIME_SCALE_RANGE[1]:g}, got {time_scale!r}")
        if usb_timing is not None and usb_timing not in USB_TIMINGS:
            raise ValueError(f"usb_timing must be one of {', '.join(USB_TIMINGS)}, got {usb_timing!r}")
        for index, line in enumerate(self.lines):
            words = line.split()
            if words and words[0] == "timing":
                values = dict(word.partition("=")[::2] for word in words[1:])
                if time_scale is not None:
                    values["time_scale"] = repr(float(time_scale))
                if usb_timing is not None:
                    values["usb_timing"] = usb_timing
                self.lines[index] = " ".join(["timing", *(f"{k}={v}" for k, v in values.items())])
                return
        raise ValueError("the scene has no timing line")


class _Locator:
    """Finds the line of a key in TOML text (tomllib keeps no positions)."""

    _array = re.compile(r"^\s*\[\[\s*([A-Za-z0-9_.\- ]+?)\s*\]\]")
    _table = re.compile(r"^\s*\[\s*([A-Za-z0-9_.\- ]+?)\s*\]")
    _key = re.compile(r"^\s*([A-Za-z0-9_\-]+)\s*=")

    def __init__(self, text: str) -> None:
        self.lines: dict[tuple[Any, ...], int] = {}
        counts: dict[str, int] = {}
        current: tuple[Any, ...] = ()
        for number, line in enumerate(text.splitlines(), start=1):
            if match := self._array.match(line):
                name = match.group(1).replace(" ", "")
                index = counts.get(name, 0)
                counts[name] = index + 1
                current = (name, index)
                self.lines.setdefault(current, number)
            elif match := self._table.match(line):
                current = (match.group(1).replace(" ", ""),)
                self.lines.setdefault(current, number)
            elif match := self._key.match(line):
                self.lines.setdefault((*current, match.group(1)), number)

    def line(self, table: tuple[Any, ...], key: Optional[str]) -> int:
        if key is not None and (*table, key) in self.lines:
            return self.lines[(*table, key)]
        return self.lines.get(table, 1)

    def origin(self, table: tuple[Any, ...], label: str) -> Origin:
        key_lines = {"": self.lines.get(table, 1)}
        for place, number in self.lines.items():
            if len(place) == len(table) + 1 and place[:-1] == table:
                key_lines[place[-1]] = number
        return Origin(label, key_lines)


class _Checker:
    def __init__(self, source: str, locator: _Locator) -> None:
        self.source = source
        self.locator = locator

    @staticmethod
    def label(table: tuple[Any, ...]) -> str:
        parts = [table[0]] if table else []
        if len(table) > 1:
            parts[0] += f"[{table[1]}]"
        return ".".join(parts)

    def fail(self, table: tuple[Any, ...], key: Optional[str], message: str) -> SceneError:
        line = self.locator.line(table, key)
        where = ".".join(part for part in (self.label(table), key) if part) or "scene"
        return SceneError(f"{self.source}:{line}: key '{where}': {message}")

    def origin(self, table: tuple[Any, ...]) -> Origin:
        return self.locator.origin(table, self.label(table))

    def integer(self, item: dict[str, Any], table: tuple[Any, ...], key: str, low: int, high: int,
                default: Any = None) -> int:
        if key not in item:
            if default is None:
                raise self.fail(table, None, f"missing key '{key}'")
            return int(default)
        value = item[key]
        if isinstance(value, bool) or not isinstance(value, int):
            raise self.fail(table, key, f"expected an integer, got {value!r}")
        if not low <= value <= high:
            raise self.fail(table, key, f"{value} is outside {low}..{high}")
        return value

    def boolean(self, item: dict[str, Any], table: tuple[Any, ...], key: str, default: bool) -> bool:
        value = item.get(key, default)
        if not isinstance(value, bool):
            raise self.fail(table, key, f"expected true or false, got {value!r}")
        return value

    def text(self, item: dict[str, Any], table: tuple[Any, ...], key: str) -> Optional[str]:
        if key not in item:
            return None
        value = item[key]
        if not isinstance(value, str) or not value.isascii() or not value.isprintable() or not 1 <= len(value) <= 126:
            shown = "an empty string (leave the key out to keep the default)" if value == "" else repr(value)
            raise self.fail(table, key, f"expected 1 to 126 printable ASCII characters, got {shown}")
        return value

    def unknown(self, item: dict[str, Any], table: tuple[Any, ...], allowed: set[str]) -> None:
        for key in item:
            if key not in allowed:
                raise self.fail(table, key, f"unknown key (expected one of {', '.join(sorted(allowed))})")


def _place_claims(check: _Checker, table: tuple[Any, ...], bus: str, values: dict[str, Any],
                  claims: dict[tuple[Any, ...], tuple[Any, ...]]) -> None:
    """Refuses a part at a place another part of the scene already takes:
    an I2C address of a bus, a chip select, an I3C PID or static address."""
    if bus == "i2c":
        place: tuple[Any, ...] = ("i2c", values["bus"], values["address"])
        if place in claims:
            raise check.fail(table, "address", f"0x{values['address']:02X} is already used on bus {values['bus']}")
        claims[place] = table
    elif bus == "spi":
        place = ("spi", values["chip_select"])
        if place in claims:
            raise check.fail(table, "chip_select", f"chip select {values['chip_select']} already carries a part "
                                                   f"({check.label(claims[place])})")
        claims[place] = table
    else:
        place = ("pid", values["pid"])
        if place in claims:
            raise check.fail(table, "pid", "two targets with the same PID")
        claims[place] = table
        static = values.get("static_address")
        if static is not None:
            problem = i3c_static_address_problem(static)
            if problem:
                raise check.fail(table, "static_address", problem)
            place = ("static", static)
            if place in claims:
                raise check.fail(table, "static_address",
                                 f"0x{static:02X} is already the static address of {check.label(claims[place])}")
            claims[place] = table


def _part_line(check: _Checker, table: tuple[Any, ...], model: PartModel, places: tuple[Param, ...],
               item: dict[str, Any], claims: dict[tuple[Any, ...], tuple[Any, ...]]) -> str:
    """One part of the scene file as a line: every key checked against the
    bus's place keys and the model's table."""
    params = (*places, *model.params)
    check.unknown(item, table, {p.name for p in params})
    values: dict[str, Any] = {}
    for param in params:
        if param.name not in item:
            if param.required:
                raise check.fail(table, None, f"missing key '{param.name}'")
            continue
        value, problem = scene_value(param, item[param.name])
        if problem:
            raise check.fail(table, param.name, problem)
        values[param.name] = value
    _place_claims(check, table, model.bus, values, claims)
    return " ".join([model.name, *(f"{p.name}={line_value(p, values[p.name])}" for p in params if p.name in values)])


def parse_scene(text: str, source: str = "<scene>", model: Optional[int] = None) -> Scene:
    """Checks a TOML scene and returns it in line form. `model` (64 or 1024)
    overrides the file's model."""
    if model is not None and model not in (64, 1024):
        raise ValueError(f"model must be 64 or 1024, got {model!r}")
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        match = re.search(r"line (\d+)", str(error))
        line = match.group(1) if match else "1"
        raise SceneError(f"{source}:{line}: TOML syntax error: {error}") from None
    check = _Checker(source, _Locator(text))
    check.unknown(document, (), {"model", "identity", "time_scale", "usb_timing", *BUSES, "uart", "bulk"})
    file_model = check.integer(document, (), "model", 64, 1024, default=1024)
    if file_model not in (64, 1024):
        raise check.fail((), "model", "must be 64 or 1024")
    scene = Scene(model=model or file_model, source=source)
    scene.given = {key: check.locator.line((key,), None) for key in document}
    table = model_table()

    identity = document.get("identity", {})
    if not isinstance(identity, dict):
        raise check.fail((), "identity", "expected a table")
    check.unknown(identity, ("identity",), {"manufacturer", "product", "serial", "firmware", "hardware"})
    strings = {
        "manufacturer": "rirevovozo",
        "product": f"{_MODEL_NAMES[scene.model]} virtual adapter",
        "serial": "VIRTUAL-0001",
        "firmware": "1.0.0-virtual",
        "hardware": "virtual",
    }
    for key in strings:
        value = check.text(identity, ("identity",), key)
        if value is not None:
            strings[key] = value
    scene.add("strings " + " ".join(f"{k}={v.encode().hex()}" for k, v in strings.items()),
              check.origin(("identity",)) if "identity" in document else None)

    time_scale = document.get("time_scale", 1.0)
    if (isinstance(time_scale, bool) or not isinstance(time_scale, (int, float)) or not math.isfinite(time_scale)
            or not TIME_SCALE_RANGE[0] <= time_scale <= TIME_SCALE_RANGE[1]):
        raise check.fail((), "time_scale", f"expected a number from {TIME_SCALE_RANGE[0]:g} to "
                                           f"{TIME_SCALE_RANGE[1]:g} (1: the datasheets' times), got {time_scale!r}")
    usb_timing = document.get("usb_timing", "none")
    if usb_timing not in USB_TIMINGS:
        raise check.fail((), "usb_timing", f"expected one of {', '.join(USB_TIMINGS)}, got {usb_timing!r}")
    timing_keys: dict[str, int] = {key: check.locator.line((key,), None) for key in ("time_scale", "usb_timing")
                                   if key in document}
    scene.add(f"timing time_scale={float(time_scale)!r} usb_timing={usb_timing}",
              Origin("", {"": min(timing_keys.values()), **timing_keys}) if timing_keys else None)

    claims: dict[tuple[Any, ...], tuple[Any, ...]] = {}
    for bus in BUSES:
        section = document.get(bus, {})
        if not isinstance(section, dict):
            raise check.fail((), bus, "expected a table")
        kinds = {m.kind: m for m in table.of_bus(bus)}
        check.unknown(section, (bus,), set(kinds))
        for kind, entries in section.items():
            if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
                raise check.fail((bus,), kind, f"expected [[{bus}.{kind}]] tables")
            for index, entry in enumerate(entries):
                place = (f"{bus}.{kind}", index)
                scene.add(_part_line(check, place, kinds[kind], table.places[bus], entry, claims), check.origin(place))

    uart = document.get("uart", {})
    if not isinstance(uart, dict):
        raise check.fail((), "uart", "expected a table")
    check.unknown(uart, ("uart",), {"loopback"})
    scene.add(f"uart loopback={int(check.boolean(uart, ('uart',), 'loopback', True))}",
              check.origin(("uart",)) if "uart" in document else None)

    bulk = document.get("bulk", {})
    if not isinstance(bulk, dict):
        raise check.fail((), "bulk", "expected a table")
    check.unknown(bulk, ("bulk",), {"enabled"})
    scene.add(f"bulk enabled={int(check.boolean(bulk, ('bulk',), 'enabled', True))}",
              check.origin(("bulk",)) if "bulk" in document else None)

    # What only the models know (a page size that divides the memory, a
    # power-of-two flash, contents that fit): the adapter's own check.
    problem = check_lines(scene.text())
    if problem:
        raise scene_error(scene, problem)
    return scene


_LINE_ERROR = re.compile(r"^line (\d+): key '([^']*)': (.*)$", re.S)


def scene_error(scene: Scene, message: str) -> SceneError:
    """The adapter's error about a line of `scene`, at the TOML line and key
    it came from."""
    match = _LINE_ERROR.match(message)
    if match:
        index = int(match.group(1)) - 2  # line 1 is the model
        if 0 <= index < len(scene.origins) and scene.origins[index] is not None:
            origin = scene.origins[index]
            assert origin is not None
            key, what = match.group(2), match.group(3)
            if what == "missing":
                return SceneError(f"{scene.source}:{origin.line('')}: key '{origin.table}': missing key '{key}'")
            return SceneError(f"{scene.source}:{origin.line(key)}: key '{origin.label(key)}': {what}")
    return SceneError(f"{scene.source}: {message}")


def default_scene(model: Optional[int] = None) -> Scene:
    """The default scene (see README), optionally with the other model."""
    return parse_scene(DEFAULT_SCENE_TOML, "<default scene>", model)


def load_scene(path: str | Path, model: Optional[int] = None) -> Scene:
    """Reads and checks a TOML scene file."""
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise SceneError(f"{path}: cannot read the scene: {error}") from None
    return parse_scene(text, str(path), model)
