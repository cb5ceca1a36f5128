"""What the panel of a display model shows, as a picture a test or a person can look at.

``sim.display(bus, address)`` gives a :class:`Display` for the display
controller at that place (an ``i2c.ssd1306``); each call reads the panel as
it is at that moment::

    panel = sim.display(0, 0x3C)
    panel.pixels()[10][20]        # 1: the pixel at x 20, y 10 (from the top left) is lit
    Path("oled.png").write_bytes(panel.png())

The picture is what the glass shows, not the display RAM: a panel switched
off (or without its charge pump) is dark, and inverse, contrast, remapping,
offset and start line act on it as on the part.
"""

from __future__ import annotations

import struct
import zlib
from typing import Any

__all__ = ["Display"]

# The state a display model publishes its glass under: a binary PGM image.
PICTURE_STATE = "picture"


def parse_pgm(data: bytes) -> tuple[int, int, bytes]:
    """Width, height and the 8-bit samples (row by row) of a binary PGM (P5)."""
    fields: list[bytes] = []
    position = 0
    while len(fields) < 4:
        while position < len(data) and data[position:position + 1].isspace():
            position += 1
        start = position
        while position < len(data) and not data[position:position + 1].isspace():
            position += 1
        if start == position:
            raise ValueError("the picture is not a PGM image: its header ends early")
        fields.append(data[start:position])
    magic, width_text, height_text, maxval_text = fields
    if magic != b"P5" or not (width_text.isdigit() and height_text.isdigit() and maxval_text == b"255"):
        raise ValueError(f"the picture is not an 8-bit PGM image (header {b' '.join(fields)!r})")
    width, height = int(width_text), int(height_text)
    samples = data[position + 1:]  # one whitespace byte ends the header
    if len(samples) != width * height:
        raise ValueError(f"the picture holds {len(samples)} samples, not {width}x{height}")
    return width, height, samples


def png_gray(width: int, height: int, samples: bytes) -> bytes:
    """An 8-bit greyscale PNG of `samples` (row by row, top first)."""

    def chunk(kind: bytes, payload: bytes) -> bytes:
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

    # Each row is preceded by its filter type, 0 (none).
    rows = b"".join(b"\x00" + samples[y * width:(y + 1) * width] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)  # 8 bits, greyscale, deflate, no interlace
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


class Display:
    """The panel of the display controller at I2C `bus`, `address` of a
    virtual adapter (a :class:`~rirevovozo.virtual.VirtualAdapter` or a
    plugged-in one). Made by ``sim.display(bus, address)``, which refuses
    a place without a display (ValueError)."""

    def __init__(self, adapter: Any, bus: int, address: int) -> None:
        self._adapter = adapter
        self.bus = bus
        self.address = address
        self.width, self.height, _ = self._read()

    def _read(self) -> tuple[int, int, bytes]:
        return parse_pgm(self._adapter.part_state("i2c", self.bus, self.address, name=PICTURE_STATE))

    def levels(self) -> list[bytes]:
        """The brightness of every pixel, row by row from the top: 0 dark,
        1..255 lit (a lit pixel's brightness follows the contrast)."""
        width, height, samples = self._read()
        return [samples[y * width:(y + 1) * width] for y in range(height)]

    def pixels(self) -> list[list[int]]:
        """The picture, row by row from the top: ``pixels()[y][x]`` is 1 where
        the pixel at x (from the left) and y (from the top) is lit, else 0."""
        return [[1 if level else 0 for level in row] for row in self.levels()]

    def png(self) -> bytes:
        """The picture as an 8-bit greyscale PNG (black where dark), the
        panel's size."""
        return png_gray(*self._read())

    def text(self, lit: str = "#", dark: str = ".") -> str:
        """The picture as lines of text, one character per pixel: for a quick
        look in a terminal or an assertion message."""
        return "\n".join("".join(lit if level else dark for level in row) for row in self.levels())

    def __repr__(self) -> str:
        return f"<Display {self.width}x{self.height} at 0x{self.address:02X} on I2C bus {self.bus}>"
