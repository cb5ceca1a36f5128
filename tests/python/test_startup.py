"""What a program and the command-line tool pay for at start: importing the
package loads nothing native until a name needs it, a command builds and
imports only what it uses, and the generated files that spare parsing at
start stay equal to their sources."""

from __future__ import annotations

import importlib.util
import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import rirevovozo
from rirevovozo import DeviceFacade

from conftest import environment_without_simulator

ROOT = Path(__file__).resolve().parents[2]


def python(program: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(program)], env=environment_without_simulator(),
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("statement, loaded, not_loaded", [
    ("import rirevovozo", [], ["rirevovozo._cpp._rirevovozo_cpp", "rirevovozo.device", "typing", "logging",
                               "labgrid"]),
    # labgrid imports it for an environment file; the adapter is opened once a driver is activated.
    pytest.param("import rirevovozo.labgrid", ["labgrid"],
                 ["rirevovozo._cpp._rirevovozo_cpp", "rirevovozo.device", "labgrid.remote.exporter", "grpc"],
                 marks=pytest.mark.skipif(importlib.util.find_spec("labgrid") is None,
                                          reason="labgrid is a test dependency")),
    ("import rirevovozo.remote", [], ["rirevovozo._cpp._rirevovozo_cpp", "labgrid", "serial"]),
    ("import rirevovozo.cli", ["rirevovozo.cli.common"],
     ["rirevovozo._cpp._rirevovozo_cpp", "rirevovozo.device", "rirevovozo.cli.i2c", "typing", "dataclasses"]),
    ("from rirevovozo import I2cBus", ["rirevovozo._cpp._rirevovozo_cpp"], ["rirevovozo.virtual", "dataclasses"]),
    # logging is imported by the first device that follows the trace level.
    ("import rirevovozo.device", ["rirevovozo._cpp._rirevovozo_cpp"], ["logging"]),
    # pytest loads the plugin in every run, also one that never takes an adapter.
    ("import rirevovozo.pytest_plugin", ["rirevovozo.recording"],
     ["rirevovozo._cpp._rirevovozo_cpp", "rirevovozo.device", "rirevovozo.virtual", "rirevovozo.replay"]),
    ("from rirevovozo.cli import main; main(['udev'])", ["rirevovozo.cli.adapters"],
     ["rirevovozo.cli.i2c", "rirevovozo.cli.i3c", "rirevovozo.cli.spi", "rirevovozo.cli.uart", "rirevovozo.cli.gpio",
      "rirevovozo.virtual"]),
    # shutil: argparse would import it to size help, printed or not.
    ("from rirevovozo.cli import main; main(['i2cget', '--help'])", ["rirevovozo.cli.i2c"], ["shutil"]),
])
def test_imports_load_only_what_is_used(statement, loaded, not_loaded):
    result = python(f"""
        import sys
        {statement}
        print(repr(sorted(sys.modules)))
    """)
    assert result.returncode == 0, result.stderr
    modules = eval(result.stdout.strip().splitlines()[-1])  # noqa: S307 - our own repr
    for name in loaded:
        assert name in modules, name
    for name in not_loaded:
        assert name not in modules, name


@pytest.mark.parametrize("columns", [None, "60", "200", "0", "wide"])
def test_help_is_as_wide_as_argparse_would_make_it(monkeypatch, columns):
    import shutil

    from rirevovozo.cli.common import _terminal_columns

    if columns is None:
        monkeypatch.delenv("COLUMNS", raising=False)
    else:
        monkeypatch.setenv("COLUMNS", columns)
    assert _terminal_columns() == shutil.get_terminal_size().columns


def test_only_the_console_script_freezes_what_it_loaded():
    # The console script runs one command and ends: what it loaded is left
    # out of later collections. main() in a process that goes on freezes
    # nothing of that process.
    result = python("""
        import gc, sys
        from rirevovozo.cli import console_main, main
        main(["udev"])
        in_process = gc.get_freeze_count()
        sys.argv = ["rirevovozo", "udev"]
        try:
            console_main()
        except SystemExit as end:
            code = end.code
        print(in_process, gc.get_freeze_count(), code)
    """)
    assert result.returncode == 0, result.stderr
    in_process, after_console_script, code = map(int, result.stdout.split()[-3:])
    assert (in_process, code) == (0, 0)
    assert after_console_script > 1000


@pytest.mark.parametrize("before, call, logging_loaded, traced", [
    # The console script's process sets no logging level: its command does
    # not import logging.
    ("", "console_main()", False, False),
    # A process that imported logging first (a sitecustomize, say) is
    # followed all the same.
    ("import logging; logging.basicConfig(level=logging.DEBUG)", "console_main()", True, True),
    # main() in a process that goes on: its device follows the level (none
    # is set here), so logging is loaded for a later change.
    ("", "main(ARGV)", True, False),
])
def test_a_command_follows_the_trace_level_only_where_one_can_be_set(virtual_library, before, call,
                                                                      logging_loaded, traced):
    result = python(f"""
        import sys
        {before}
        from rirevovozo.cli import console_main, main
        ARGV = ["--virtual", "i2cget", "-y", "0", "0x48", "0x00", "w"]
        sys.argv = ["rirevovozo", *ARGV]
        try:
            {call}
        except SystemExit as end:
            assert end.code == 0, end.code
        print("logging" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] == str(logging_loaded)
    assert ("rirevovozo.trace" in result.stderr) == traced, result.stderr


def test_every_public_name_of_the_package_resolves():
    for name in rirevovozo.__all__:
        assert getattr(rirevovozo, name) is not None, name
    assert callable(rirevovozo.open)
    assert set(rirevovozo.__all__) <= set(dir(rirevovozo))
    with pytest.raises(AttributeError, match="no attribute 'no_such_name'"):
        rirevovozo.no_such_name  # noqa: B018


def test_every_raw_method_is_a_method_of_the_wrapper():
    raw = {name for name, _ in inspect.getmembers(DeviceFacade, callable) if not name.startswith("_")}
    wrapper = {name for name, _ in inspect.getmembers(rirevovozo.Device, inspect.isfunction)}
    assert raw - wrapper == set()


@pytest.mark.parametrize("script", ["gen_device_methods.py"])
def test_generated_files_are_current(script):
    result = subprocess.run([sys.executable, str(ROOT / "scripts" / script), "--check"], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("model", [64, 1024])
def test_default_scene_files_are_what_the_parser_makes_of_the_default_scene(model):
    from rirevovozo._virtual_env import default_scene_file
    from rirevovozo.virtual import default_scene

    assert Path(default_scene_file(model)).read_text() == default_scene(model).text(), (
        "run python3 scripts/gen_default_scenes.py")
