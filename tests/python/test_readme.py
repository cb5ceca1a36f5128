"""Everything the README shows runs as written: each Python snippet under
the runner on the default scene (a scene of its own where an HTML comment
``<!-- readme-test: --scene FILE -->`` right before it says so), the example
programs it links, and the command sequence marked
``<!-- readme-test: cli-sequence -->``. The snippets are taken from README.md
itself, so the two cannot drift apart."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import environment_without_simulator

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
# A fenced block, with the HTML comment that may stand right before it.
_BLOCK = re.compile(r"(?:<!--\s*readme-test:\s*(?P<marker>.*?)\s*-->\s*\n)?```(?P<language>\w*)\n(?P<body>.*?)```",
                    re.S)


def blocks(language: str) -> list[tuple[str, str, int]]:
    """(marker, body, line) of every block in `language`."""
    text = README.read_text()
    return [(match["marker"] or "", match["body"], text.count("\n", 0, match.start("body")) + 1)
            for match in _BLOCK.finditer(text) if match["language"] == language]


PYTHON = blocks("python")
EXAMPLES = sorted({link for link in re.findall(r"\((examples/[\w/]+\.py)\)", README.read_text())})


def run_under_runner(argv: list[str], scene: str = "") -> subprocess.CompletedProcess[str]:
    options = ["--scene", str(ROOT / scene)] if scene else []
    return subprocess.run([sys.executable, "-m", "rirevovozo.virtual", "run", *options, "--", *argv],
                          cwd=ROOT, env=environment_without_simulator(), capture_output=True, text=True,
                          timeout=300)


def test_the_readme_has_snippets_and_examples():
    assert len(PYTHON) >= 2 and EXAMPLES, "the extraction found nothing: has the README's form changed?"


@pytest.mark.parametrize("marker, snippet, line", PYTHON, ids=[f"line {line}" for _, _, line in PYTHON])
def test_python_snippet_runs_as_written(virtual_library, marker, snippet, line):
    scene = marker.removeprefix("--scene").strip() if marker.startswith("--scene") else ""
    result = run_under_runner([sys.executable, "-c", snippet], scene)
    assert result.returncode == 0, f"README.md line {line}:\n{result.stderr}"


@pytest.mark.parametrize("example", EXAMPLES)
def test_linked_example_runs(virtual_library, example):
    result = run_under_runner([sys.executable, str(ROOT / example)])
    assert result.returncode == 0, result.stderr


def test_command_sequence_runs_in_order(virtual_library):
    sequences = [body for marker, body, _ in blocks("sh") if marker == "cli-sequence"]
    assert len(sequences) == 1, "the README marks one command sequence"
    commands = [line.split("#", 1)[0].split() for line in sequences[0].splitlines() if line.strip()]
    assert commands and all(words[0] == "rirevovozo" for words in commands)
    try:
        for words in commands:
            result = subprocess.run([sys.executable, "-m", "rirevovozo.cli", *words[1:]],
                                    env=environment_without_simulator(), capture_output=True, text=True, timeout=120)
            assert result.returncode == 0, (words, result.stderr)
    finally:
        # Whatever happened, nothing stays plugged in.
        subprocess.run([sys.executable, "-m", "rirevovozo.cli", "virtual", "unplug"],
                       env=environment_without_simulator(), capture_output=True, timeout=60)
