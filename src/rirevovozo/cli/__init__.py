"""The rirevovozo command: i2c-tools, i3c-tools and libgpiod style tools for
the adapter. DESCRIPTION and EPILOG below are what --help shows."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Callable, Optional, Sequence

from .common import EXIT_USAGE, Parser, Session, UsageError, run_guarded

__all__ = ["main"]

VIRTUAL_MARKER = "RIREVOVOZO_CLI_VIRTUAL"

# What --help shows around the list of commands: plain text, as a terminal
# shows it.
DESCRIPTION = "i2c-tools, i3c-tools and libgpiod style tools for the USB multi-protocol host adapter."
EPILOG = """\
examples:
  rirevovozo list
  rirevovozo i2cdetect -y 0
  rirevovozo i2ctransfer -y 0 w2@0x50 0x00 0x10 r8
  rirevovozo --virtual gpiomon -n 1 2          (on the virtual adapter)

"rirevovozo COMMAND --help" describes a command; the adapter options may come
before or after the command's name.

exit codes, as in i2c-tools: 0 success, 1 usage or open error, 2 bus error.
"""

# One usage line per command, after the tools they follow; OPTIONS are the
# adapter options (-d, --virtual, --timeout, --trace) and the command's own.
USAGES = {
    "list": "%(prog)s [OPTIONS]",
    "info": "%(prog)s [OPTIONS]",
    "i2cdetect": "%(prog)s [-y] [-a] [-q|-r] [OPTIONS] BUS [FIRST LAST]",
    "i2cget": "%(prog)s [-y] [-a] [OPTIONS] BUS CHIP-ADDRESS [DATA-ADDRESS [b|w|c|i [LENGTH]]]",
    "i2cset": "%(prog)s [-y] [-a] [-r] [OPTIONS] BUS CHIP-ADDRESS DATA-ADDRESS [VALUE]... [b|w|i|c]",
    "i2ctransfer": "%(prog)s [-y] [-a] [-v] [OPTIONS] BUS {r|w}LENGTH[@ADDRESS] [DATA]...",
    "spi": "%(prog)s transfer [-c CS] [-m MODE] [-f HZ] [-r N] [OPTIONS] BYTE...",
    "uart": "%(prog)s {send DATA... | monitor [-n NUM] [--send DATA]} [-b BAUD] [--format 8N1] [OPTIONS]",
    "i3c": "%(prog)s {daa | list | ccc NAME [TARGET] [ARGS]} [OPTIONS]",
    "i3ctransfer": "%(prog)s -a ADDRESS {-w DATA | -r LENGTH}... [OPTIONS]",
    "i3cmon": "%(prog)s [-n NUM] [--idle-timeout MS] [OPTIONS]",
    "gpioget": "%(prog)s [-a] [-l] [--numeric] [-u] [OPTIONS] LINE...",
    "gpioset": "%(prog)s [-l] [OPTIONS] LINE=VALUE...",
    "gpiomon": "%(prog)s [-e rising|falling|both] [-n NUM] [-l] [-u] [OPTIONS] LINE...",
    "udev": "%(prog)s [print|install] [--plugdev]",
    "virtual": "%(prog)s {plug [--scene FILE] [--model 64|1024] [--serial SERIAL] | list | unplug [SERIAL]}",
}


def build_parser() -> tuple[Parser, dict[str, tuple[Callable[..., int], Parser]]]:
    from . import i2c, i3c, ports, virtual

    parser = Parser(prog="rirevovozo", description=DESCRIPTION, epilog=EPILOG, top=True,
                    formatter_class=argparse.RawDescriptionHelpFormatter,
                    usage="%(prog)s [-d SERIAL_OR_PATH] [--virtual [SCENE]] [--timeout MS] [--trace FILE] COMMAND ...")
    parser.add_argument("-V", "--version", action="version", version=f"rirevovozo {package_version()}",
                        help="print the version and exit")
    subparsers = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=Parser,
                                       prog="rirevovozo")
    commands: dict[str, tuple[Callable[..., int], Parser]] = {}

    def sub(name: str, **kwargs: object) -> Parser:
        kwargs.setdefault("usage", USAGES.get(name))
        p: Parser = subparsers.add_parser(name, **kwargs)  # type: ignore[arg-type]
        return p

    table = [
        ("list", ports.list_parser, ports.list_command),
        ("info", ports.info_parser, ports.info),
        ("i2cdetect", i2c.i2cdetect_parser, i2c.i2cdetect),
        ("i2cget", i2c.i2cget_parser, i2c.i2cget),
        ("i2cset", i2c.i2cset_parser, i2c.i2cset),
        ("i2ctransfer", i2c.i2ctransfer_parser, i2c.i2ctransfer),
        ("spi", ports.spi_parser, ports.spi),
        ("uart", ports.uart_parser, ports.uart),
        ("i3c", i3c.i3c_parser, i3c.i3c),
        ("i3ctransfer", i3c.i3ctransfer_parser, i3c.i3ctransfer),
        ("i3cmon", i3c.i3cmon_parser, i3c.i3cmon),
        ("udev", ports.udev_parser, ports.udev),
        ("virtual", virtual.virtual_parser, virtual.virtual),
    ]
    for name, make, run in table:
        commands[name] = (run, make(sub))
    gpio = ports.gpio_parsers(sub)
    for name, run in (("gpioget", ports.gpioget), ("gpioset", ports.gpioset), ("gpiomon", ports.gpiomon)):
        commands[name] = (run, gpio[name])
    return parser, commands


def package_version() -> str:
    """The installed package's version (pyproject.toml's)."""
    from importlib import metadata

    try:
        return metadata.version("rirevovozo")
    except metadata.PackageNotFoundError:
        # Imported from a tree that was never installed: the native layer
        # carries the same version, built in from pyproject.toml.
        from .. import __version__

        return str(__version__)


def _split_virtual(argv: list[str]) -> tuple[list[str], Optional[str]]:
    """Takes ``--virtual [SCENE]`` out of argv. SCENE is only taken when it
    names a file (or ends in .toml), so ``--virtual i2cdetect ...`` works."""
    rest: list[str] = []
    scene: Optional[str] = None
    found = False
    index = 0
    while index < len(argv):
        word = argv[index]
        if word == "--":
            rest += argv[index:]
            break
        if word == "--virtual":
            found = True
            following = argv[index + 1] if index + 1 < len(argv) else None
            if following is not None and (following.endswith(".toml") or Path(following).is_file()):
                scene = following
                index += 1
        elif word.startswith("--virtual="):
            found = True
            scene = word.split("=", 1)[1] or None
        else:
            rest.append(word)
        index += 1
    return rest, (scene if scene is not None else ("" if found else None))


def _run_virtual(argv: list[str], scene: str) -> int:
    """Runs this command again under the virtual adapter's runner."""
    import subprocess

    from ..virtual import LIBDIR_VARIABLE, library_paths

    missing = [str(library) for library in library_paths() if not library.is_file()]
    if missing:
        # Not a bus error: the adapter, virtual here, cannot be opened.
        print(f"Error: cannot open the virtual adapter: {' and '.join(missing)} "
              f"{'is' if len(missing) == 1 else 'are'} missing (reinstall the package, or set {LIBDIR_VARIABLE} "
              "to the directory holding them)", file=sys.stderr)
        return EXIT_USAGE
    command = [sys.executable, "-m", "rirevovozo.virtual", "run"]
    if scene:
        from ..virtual.scene import SceneError, load_scene

        # A bad scene is the user's mistake: refused here, with exit code 1.
        try:
            load_scene(scene)
        except SceneError as error:
            print(f"Error: {error}", file=sys.stderr)
            return EXIT_USAGE
        command += ["--scene", scene]
    command += ["--", sys.executable, "-m", "rirevovozo.cli", *argv]
    env = dict(os.environ, **{VIRTUAL_MARKER: "1"})
    try:
        return subprocess.call(command, env=env)
    except KeyboardInterrupt:
        return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs one command; returns its exit code."""
    words = list(sys.argv[1:] if argv is None else argv)
    words, scene = _split_virtual(words)
    parser, commands = build_parser()
    try:
        args = parser.parse_args(words)
        if scene is not None and os.environ.get(VIRTUAL_MARKER) != "1":
            if args.command in ("udev", "virtual"):
                parser.usage_error(f"{args.command} has nothing to do on the virtual adapter")
            return _run_virtual(words, scene)
        run, leaf = commands[args.command]
        if not 1 <= args.timeout <= 3_600_000:
            leaf.usage_error(f"timeout {args.timeout} ms is out of range (1-3600000)")
        session = Session(args)
        return run_guarded(lambda: run(args, session, leaf), session)
    except UsageError as error:
        sys.stderr.write(error.usage or parser.format_usage())
        print(f"Error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except SystemExit as exit_:  # --help
        return exit_.code if isinstance(exit_.code, int) else EXIT_USAGE


def console_main() -> None:
    """Entry point of the console script."""
    import signal

    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
