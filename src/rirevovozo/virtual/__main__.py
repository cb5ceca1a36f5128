"""python3 -m rirevovozo.virtual run [--scene FILE] [--model 64|1024] -- PROGRAM [ARGS...]

Runs PROGRAM with the virtual USB layer and the virtual adapter preloaded
underneath the unchanged rirevovozo module, and exits with its exit code.
``check`` only checks a scene file.
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from . import LIBDIR_VARIABLE, SCENE_VARIABLE, SceneError, default_scene, library_paths, load_scene



def is_sanitizer_runtime(entry: str) -> bool:
    """Whether a preloaded library is a sanitizer runtime (ASan, TSan, UBSan)."""
    return Path(entry).name.startswith(("libasan", "libtsan", "libubsan", "libclang_rt."))

def _scene(args):
    return load_scene(args.scene, args.model) if args.scene else default_scene(args.model)


def _run(args) -> int:
    command = list(args.command)
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        print("rirevovozo.virtual: no program given (… run -- PROGRAM [ARGS...])", file=sys.stderr)
        return 2
    scene = _scene(args)
    usb, adapter = library_paths()
    for library in (usb, adapter):
        if not library.is_file():
            print(f"rirevovozo.virtual: {library} is missing (set {LIBDIR_VARIABLE}?)", file=sys.stderr)
            return 2
    with tempfile.TemporaryDirectory(prefix="rirevovozo-virtual-") as directory:
        scene_file = Path(directory) / "scene.lines"
        scene_file.write_text(scene.text())
        env = os.environ.copy()
        env[SCENE_VARIABLE] = str(scene_file)
        # Ours come first; other copies of them (a build tree's) are dropped,
        # so that one registry of virtual devices serves the whole process.
        # Only a sanitizer runtime goes before them: it must be the first
        # library loaded.
        others = [
            entry
            for entry in env.get("LD_PRELOAD", "").replace(" ", ":").split(":")
            if entry and Path(entry).name not in (usb.name, adapter.name)
        ]
        runtimes = [entry for entry in others if is_sanitizer_runtime(entry)]
        rest = [entry for entry in others if not is_sanitizer_runtime(entry)]
        env["LD_PRELOAD"] = ":".join([*runtimes, str(usb), str(adapter), *rest])
        try:
            process = subprocess.Popen(command, env=env)
        except OSError as error:
            print(f"rirevovozo.virtual: cannot run {command[0]}: {error}", file=sys.stderr)
            return 127
        while True:
            try:
                code = process.wait()
                break
            except KeyboardInterrupt:
                # The program got the same Ctrl-C; wait for it to finish.
                continue
    # A program killed by a signal exits like a shell reports it.
    return code if code >= 0 else 128 - code


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m rirevovozo.virtual", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="action", required=True)
    for name, help_text in (("run", "run a program on the virtual adapter"), ("check", "check a scene file")):
        sub = commands.add_parser(name, help=help_text)
        sub.add_argument("--scene", metavar="FILE", help="TOML scene file (default: the default scene)")
        sub.add_argument("--model", type=int, choices=(64, 1024), help="HID report size of the adapter model")
        if name == "run":
            sub.add_argument("command", nargs=argparse.REMAINDER, metavar="-- PROGRAM [ARGS...]")
    args = parser.parse_args(argv)
    try:
        if args.action == "check":
            print(_scene(args).text(), end="")
            return 0
        return _run(args)
    except SceneError as error:
        print(f"rirevovozo.virtual: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
