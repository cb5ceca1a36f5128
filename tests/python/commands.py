"""The adapter's commands by name, from the extension's own command list (the
one the frame log names them by): ``CMD.I2C_READ`` is the identifier a frame
carries in its bytes 2-3. Tests name commands through it instead of spelling
their identifiers."""

from __future__ import annotations

from types import SimpleNamespace

from rirevovozo._cpp import _rirevovozo_cpp as _native

CMD = SimpleNamespace(**_native._command_ids)
