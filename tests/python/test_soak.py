"""The soak in its short form: mixed blocking calls on the virtual adapter
with notifications interleaved and a second thread sharing the facade, in a
process of its own so that its exit is checked too (nanobind reports leaked
objects there). The full run is ``python3 tests/soak/soak.py`` (1,000,000
calls) under the runner."""

from __future__ import annotations

import os
import subprocess
import sys

from rirevovozo.virtual.__main__ import is_sanitizer_runtime

SOAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak", "soak.py")


def test_short_soak_keeps_memory_flat_and_loses_nothing(virtual_library):
    bound = []
    if any(is_sanitizer_runtime(entry) for entry in os.environ.get("LD_PRELOAD", "").replace(" ", ":").split(":")):
        # AddressSanitizer keeps freed memory in quarantine (up to 256 MiB), so
        # resident memory grows by design there; the plain run holds the tight bound.
        bound = ["--rss-bound-kib", str(512 * 1024)]
    # The soak writes the EEPROM and reads it back at once: about the host
    # stack, not write cycles, so no part takes time.
    result = subprocess.run(
        [sys.executable, "-m", "rirevovozo.virtual", "run", "--time-scale", "0", "--", sys.executable, SOAK, "--calls",
         "50000", *bound],
        capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "leaked" not in result.stderr, result.stderr
    assert "50000 mixed calls" in result.stdout
