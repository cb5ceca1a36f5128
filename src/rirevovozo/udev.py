"""The udev rule that lets users open the adapter without root.

Install it with ``sudo rirevovozo udev install`` (``--plugdev`` also lets the
``plugdev`` group in, for SSH sessions and CI runners, which have no local
seat), then unplug and replug the adapter.
"""

from __future__ import annotations

import shutil
import subprocess
from importlib import resources
from pathlib import Path
from typing import Union

__all__ = ["RULES_NAME", "rule_text", "install"]

#: Sorts before 73-seat-late.rules, which turns the uaccess tag into an ACL.
RULES_NAME = "70-rirevovozo.rules"


def rule_text(plugdev: bool = False) -> str:
    """The rules file; with `plugdev` its group lines are switched on."""
    text = resources.files("rirevovozo").joinpath("data", RULES_NAME).read_text(encoding="utf-8")
    if plugdev:
        text = "\n".join(line[1:] if line.startswith("#SUBSYSTEM") or line.startswith("#KERNEL") else line
                         for line in text.splitlines()) + "\n"
    return text


def install(rules_dir: Union[str, Path] = "/etc/udev/rules.d", plugdev: bool = False) -> Path:
    """Writes the rule into `rules_dir` and asks udev to apply it; returns the file."""
    target = Path(rules_dir) / RULES_NAME
    target.write_text(rule_text(plugdev), encoding="utf-8")
    if Path(rules_dir) == Path("/etc/udev/rules.d") and shutil.which("udevadm"):
        subprocess.run(["udevadm", "control", "--reload-rules"], check=False)
        subprocess.run(["udevadm", "trigger", "--attr-match=idVendor=1209"], check=False)
    return target
