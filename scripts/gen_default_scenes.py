#!/usr/bin/env python3
"""Writes the default scene of each adapter model, in the virtual adapter's
line form, into the package (src/rirevovozo/virtual/default-scene-*.lines),
where the command-line tool reads it without parsing TOML. A test fails when
they differ from what the scene parser makes of the default scene.

    python3 scripts/gen_default_scenes.py     (with the package importable)
"""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))

from rirevovozo.virtual.scene import default_scene  # noqa: E402

for model in (64, 1024):
    target = ROOT / "src" / "rirevovozo" / "virtual" / f"default-scene-{model}.lines"
    target.write_text(default_scene(model).text())
    print(f"wrote {target}")
