"""Scenes of the virtual adapter: the default one, and TOML scene files.

A scene says what the virtual adapter is made of: its model (64- or
1024-byte HID reports), identity strings, the devices on its buses and their
contents. :func:`load_scene` reads a TOML file, checks every value and turns
it into the adapter's line form; a mistake is refused with a
:class:`SceneError` naming the file, the line and the key.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10: the same parser, from PyPI
    import tomli as tomllib  # type: ignore[no-redef]

__all__ = ["SceneError", "Scene", "default_scene", "load_scene", "parse_scene"]

DEFAULT_SCENE_TOML = """\
# The default scene: what `python3 -m rirevovozo.virtual run` plugs in.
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


class SceneError(ValueError):
    """A scene file that cannot be used; the message names file, line and key."""


#: The I3C addresses no target may take as its static address: the broadcast
#: address 0x7E and those a single bit away from it (the controller calls a
#: target by its static address before it has a dynamic one).
I3C_RESERVED_ADDRESSES = frozenset({0x3E, 0x5E, 0x6E, 0x76, 0x7A, 0x7C, 0x7E, 0x7F})
#: The NOR flash model takes 24-bit addresses.
FLASH_SIZES = (4096, 16 << 20)


def i3c_static_address_problem(address: int) -> Optional[str]:
    """Why `address` cannot be an I3C target's static address, or None."""
    if address == 0x7E:
        return "0x7E is the I3C broadcast address"
    if address in I3C_RESERVED_ADDRESSES:
        return f"0x{address:02X} is reserved on an I3C bus (a single bit away from the broadcast address 0x7E)"
    if not 0x08 <= address <= 0x77:
        return f"0x{address:02X} is outside 0x08..0x77"
    return None


@dataclass
class Origin:
    """Where a line of a scene came from: its table (``i2c.eeprom[0]``) and
    the line of each of its keys in the TOML text (``""``: the table's own)."""

    table: str
    key_lines: dict[str, int]

    def line(self, key: str) -> int:
        return self.key_lines.get(key, self.key_lines.get("", 1))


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


class _Locator:
    """Finds the line of a key in TOML text (tomllib keeps no positions)."""

    _array = re.compile(r"^\s*\[\[\s*([A-Za-z0-9_.\- ]+?)\s*\]\]")
    _table = re.compile(r"^\s*\[\s*([A-Za-z0-9_.\- ]+?)\s*\]")
    _key = re.compile(r"^\s*([A-Za-z0-9_\-]+)\s*=")

    def __init__(self, text: str) -> None:
        self.lines: dict[tuple, int] = {}
        counts: dict[str, int] = {}
        current: tuple = ()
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

    def line(self, table: tuple, key: Optional[str]) -> int:
        if key is not None and (*table, key) in self.lines:
            return self.lines[(*table, key)]
        return self.lines.get(table, 1)

    def origin(self, table: tuple, label: str) -> Origin:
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
    def label(table: tuple) -> str:
        parts = [table[0]] if table else []
        if len(table) > 1:
            parts[0] += f"[{table[1]}]"
        return ".".join(parts)

    def fail(self, table: tuple, key: Optional[str], message: str) -> SceneError:
        line = self.locator.line(table, key)
        where = ".".join(part for part in (self.label(table), key) if part) or "scene"
        return SceneError(f"{self.source}:{line}: key '{where}': {message}")

    def origin(self, table: tuple) -> Origin:
        return self.locator.origin(table, self.label(table))

    def integer(self, item: dict, table: tuple, key: str, low: int, high: int, default: Any = None) -> int:
        if key not in item:
            if default is None:
                raise self.fail(table, None, f"missing key '{key}'")
            return default
        value = item[key]
        if isinstance(value, bool) or not isinstance(value, int):
            raise self.fail(table, key, f"expected an integer, got {value!r}")
        if not low <= value <= high:
            raise self.fail(table, key, f"{value} is outside {low}..{high}")
        return value

    def boolean(self, item: dict, table: tuple, key: str, default: bool) -> bool:
        value = item.get(key, default)
        if not isinstance(value, bool):
            raise self.fail(table, key, f"expected true or false, got {value!r}")
        return value

    def byte_list(self, item: dict, table: tuple, key: str, length: Optional[int] = None, limit: int = 1 << 26) -> bytes:
        value = item[key]
        if isinstance(value, str):
            digits = re.sub(r"[\s_:]", "", value)
            if digits.lower().startswith("0x"):
                digits = digits[2:]
            try:
                data = bytes.fromhex(digits)
            except ValueError:
                raise self.fail(table, key, "expected hex digits") from None
        elif isinstance(value, list):
            if not all(isinstance(b, int) and not isinstance(b, bool) and 0 <= b <= 255 for b in value):
                raise self.fail(table, key, "expected a list of byte values 0..255")
            data = bytes(value)
        else:
            raise self.fail(table, key, "expected a hex string or a list of bytes")
        if length is not None and len(data) != length:
            raise self.fail(table, key, f"expected exactly {length} bytes, got {len(data)}")
        if len(data) > limit:
            raise self.fail(table, key, f"more than {limit} bytes")
        return data

    def text(self, item: dict, table: tuple, key: str) -> Optional[str]:
        if key not in item:
            return None
        value = item[key]
        if not isinstance(value, str) or not value.isascii() or not value.isprintable() or not 1 <= len(value) <= 126:
            shown = "an empty string (leave the key out to keep the default)" if value == "" else repr(value)
            raise self.fail(table, key, f"expected 1 to 126 printable ASCII characters, got {shown}")
        return value

    def unknown(self, item: dict, table: tuple, allowed: set[str]) -> None:
        for key in item:
            if key not in allowed:
                raise self.fail(table, key, f"unknown key (expected one of {', '.join(sorted(allowed))})")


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
    check.unknown(document, (), {"model", "identity", "i2c", "spi", "uart", "i3c", "bulk"})
    file_model = check.integer(document, (), "model", 64, 1024, default=1024)
    if file_model not in (64, 1024):
        raise check.fail((), "model", "must be 64 or 1024")
    scene = Scene(model=model or file_model, source=source)
    scene.given = {key: check.locator.line((key,), None) for key in document}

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

    def items(group: str, kind: str) -> list[tuple[tuple, dict]]:
        section = document.get(group, {})
        if not isinstance(section, dict):
            raise check.fail((), group, "expected a table")
        known = {"i2c": {"eeprom", "lm75"}, "spi": {"flash"}, "i3c": {"target"}}[group]
        check.unknown(section, (group,), known)
        entries = section.get(kind, [])
        if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
            raise check.fail((group,), kind, f"expected [[{group}.{kind}]] tables")
        return [((f"{group}.{kind}", index), entry) for index, entry in enumerate(entries)]

    i2c_addresses: dict[tuple[int, int], tuple] = {}

    def claim(table: tuple, bus: int, address: int) -> None:
        if (bus, address) in i2c_addresses:
            raise check.fail(table, "address", f"0x{address:02X} is already used on bus {bus}")
        i2c_addresses[(bus, address)] = table

    for table, e in items("i2c", "eeprom"):
        check.unknown(e, table, {"bus", "address", "size", "page_size", "address_bytes", "contents", "contents_offset"})
        bus = check.integer(e, table, "bus", 0, 1)
        address = check.integer(e, table, "address", 0x08, 0x77)
        size = check.integer(e, table, "size", 1, 65536)
        page = check.integer(e, table, "page_size", 1, size)
        address_bytes = check.integer(e, table, "address_bytes", 1, 2, default=1 if size <= 256 else 2)
        if size % page:
            raise check.fail(table, "page_size", f"{page} does not divide the size {size}")
        if address_bytes == 1 and size > 256:
            raise check.fail(table, "address_bytes", "an EEPROM larger than 256 bytes needs 2 address bytes")
        offset = check.integer(e, table, "contents_offset", 0, size - 1, default=0)
        line = f"eeprom bus={bus} address=0x{address:02x} size={size} page={page} addressbytes={address_bytes}"
        if "contents" in e:
            data = check.byte_list(e, table, "contents", limit=size - offset)
            line += f" offset={offset} data={data.hex()}"
        claim(table, bus, address)
        scene.add(line, check.origin(table))

    for table, s in items("i2c", "lm75"):
        check.unknown(s, table, {"bus", "address", "temperature"})
        bus = check.integer(s, table, "bus", 0, 1)
        address = check.integer(s, table, "address", 0x08, 0x77)
        temperature = s.get("temperature", 25.0)
        if isinstance(temperature, bool) or not isinstance(temperature, (int, float)) or not -55 <= temperature <= 125:
            raise check.fail(table, "temperature", "expected degrees C from -55 to 125")
        claim(table, bus, address)
        scene.add(f"lm75 bus={bus} address=0x{address:02x} temperature={round(temperature * 2) + 512}",
                  check.origin(table))

    chip_selects: set[int] = set()
    for table, f in items("spi", "flash"):
        check.unknown(f, table, {"chip_select", "size", "jedec_id", "contents", "contents_offset"})
        cs = check.integer(f, table, "chip_select", 0, 3)
        if cs in chip_selects:
            raise check.fail(table, "chip_select", f"chip select {cs} already carries a flash")
        chip_selects.add(cs)
        size = check.integer(f, table, "size", *FLASH_SIZES)
        if size & (size - 1):
            raise check.fail(table, "size", f"{size} is not a power of two (4096, 8192, ... 16777216)")
        jedec = check.byte_list(f, table, "jedec_id", length=3) if "jedec_id" in f else bytes([0xEF, 0x40, 0x18])
        offset = check.integer(f, table, "contents_offset", 0, size - 1, default=0)
        line = f"flash cs={cs} size={size} jedec={jedec.hex()}"
        if "contents" in f:
            data = check.byte_list(f, table, "contents", limit=size - offset)
            line += f" offset={offset} data={data.hex()}"
        scene.add(line, check.origin(table))

    uart = document.get("uart", {})
    if not isinstance(uart, dict):
        raise check.fail((), "uart", "expected a table")
    check.unknown(uart, ("uart",), {"loopback"})
    scene.add(f"uart loopback={int(check.boolean(uart, ('uart',), 'loopback', True))}",
              check.origin(("uart",)) if "uart" in document else None)

    pids: set[bytes] = set()
    static_addresses: dict[int, tuple] = {}
    for table, t in items("i3c", "target"):
        check.unknown(t, table, {"pid", "static_address", "bcr", "dcr", "mwl", "mrl", "max_ibi_payload", "memory"})
        if "pid" not in t:
            raise check.fail(table, None, "missing key 'pid'")
        pid = check.byte_list(t, table, "pid", length=6)
        if pid in pids:
            raise check.fail(table, "pid", "two targets with the same PID")
        pids.add(pid)
        line = f"i3c pid={pid.hex()}"
        if "static_address" in t:
            static = check.integer(t, table, "static_address", 0, 0x7F)
            problem = i3c_static_address_problem(static)
            if problem:
                raise check.fail(table, "static_address", problem)
            if static in static_addresses:
                other = check.label(static_addresses[static])
                raise check.fail(table, "static_address", f"0x{static:02X} is already the static address of {other}")
            static_addresses[static] = table
            line += f" static=0x{static:02x}"
        line += f" bcr={check.integer(t, table, 'bcr', 0, 255, default=0)}"
        line += f" dcr={check.integer(t, table, 'dcr', 0, 255, default=0)}"
        line += f" mwl={check.integer(t, table, 'mwl', 1, 65535, default=256)}"
        line += f" mrl={check.integer(t, table, 'mrl', 1, 65535, default=256)}"
        line += f" ibi={check.integer(t, table, 'max_ibi_payload', 0, 255, default=8)}"
        if "memory" in t:
            line += f" data={check.byte_list(t, table, 'memory', limit=256).hex()}"
        scene.add(line, check.origin(table))

    bulk = document.get("bulk", {})
    if not isinstance(bulk, dict):
        raise check.fail((), "bulk", "expected a table")
    check.unknown(bulk, ("bulk",), {"enabled"})
    scene.add(f"bulk enabled={int(check.boolean(bulk, ('bulk',), 'enabled', True))}",
              check.origin(("bulk",)) if "bulk" in document else None)
    return scene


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
