"""The rirevovozo command: i2c-tools, i3c-tools and libgpiod style tools for
the adapter. DESCRIPTION and EPILOG below are what --help shows."""

from __future__ import annotations

import gc
import os
import sys

from .common import EXIT_USAGE, Parser, Session, UsageError, run_guarded

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Sequence
    from typing import Callable, Optional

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

# Every command: the module that defines it, its parser and run functions,
# and the one line --help shows for it. Only the module of the command given
# is imported, and only its parser is built.
COMMANDS: dict[str, tuple[str, str, str, str]] = {
    "list": ("adapters", "list_parser", "list_command", "list the adapters"),
    "info": ("adapters", "info_parser", "info", "identity, firmware, USB configuration and voltages of the adapter"),
    "i2cdetect": ("i2c", "i2cdetect_parser", "i2cdetect", "scan an I2C bus"),
    "i2cget": ("i2c", "i2cget_parser", "i2cget", "read from an I2C chip"),
    "i2cset": ("i2c", "i2cset_parser", "i2cset", "write to an I2C chip"),
    "i2ctransfer": ("i2c", "i2ctransfer_parser", "i2ctransfer", "send I2C messages with repeated STARTs"),
    "spi": ("spi", "spi_parser", "spi", "SPI controller: spi transfer [OPTIONS] BYTE..."),
    "uart": ("uart", "uart_parser", "uart", "UART: uart send DATA..., uart monitor, uart pty"),
    "serprog": ("serve", "serprog_parser", "serprog", "serve flashrom's serprog protocol on the SPI controller"),
    "i3c": ("i3c", "i3c_parser", "i3c", "I3C: i3c daa, i3c list, i3c ccc NAME [TARGET] [ARGS]"),
    "i3ctransfer": ("i3c", "i3ctransfer_parser", "i3ctransfer", "private SDR transfers to an I3C target"),
    "i3cmon": ("i3c", "i3cmon_parser", "i3cmon", "print IBIs and hot-join requests"),
    "gpioget": ("gpio", "gpioget_parser", "gpioget", "read GPIO lines"),
    "gpioset": ("gpio", "gpioset_parser", "gpioset", "drive GPIO lines"),
    "gpiomon": ("gpio", "gpiomon_parser", "gpiomon", "print edges on GPIO lines"),
    "udev": ("adapters", "udev_parser", "udev", "print or install the udev rule that lets users open the adapter"),
    "virtual": ("virtual", "virtual_parser", "virtual",
                "plug in, list or unplug virtual adapters that stay plugged in between commands"),
}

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
    "uart": "%(prog)s {send DATA... | monitor [-n NUM] [--send DATA] | pty [--link PATH]} [-b BAUD] [--format 8N1] "
            "[OPTIONS]",
    "serprog": "%(prog)s [-c CS] [-f HZ] [--listen HOST:PORT | --pty [--link PATH]] [OPTIONS]",
    "i3c": "%(prog)s {daa | list | ccc NAME [TARGET] [ARGS]} [OPTIONS]",
    "i3ctransfer": "%(prog)s -a ADDRESS {-w DATA | -r LENGTH}... [OPTIONS]",
    "i3cmon": "%(prog)s [-n NUM] [--idle-timeout MS] [OPTIONS]",
    "gpioget": "%(prog)s [-a] [-l] [--numeric] [-u] [OPTIONS] LINE...",
    "gpioset": "%(prog)s [-l] [OPTIONS] LINE=VALUE...",
    "gpiomon": "%(prog)s [-e rising|falling|both] [-n NUM] [-l] [-u] [OPTIONS] LINE...",
    "udev": "%(prog)s [print|install] [--plugdev]",
    "virtual": "%(prog)s {plug [--scene FILE] [--model 64|1024] [--serial SERIAL] | list | unplug [SERIAL]}",
}

# Adapter options that take a value, so that the command's name is not
# mistaken for one.
_VALUE_OPTIONS = frozenset({"-d", "--device", "--timeout", "--trace", "--trace-format"})


def command_of(words: Sequence[str]) -> Optional[str]:
    """The command named in `words` (the first word that is not an option or
    an option's value), or None."""
    index = 0
    while index < len(words):
        word = words[index]
        if word == "--":
            return None
        if word in _VALUE_OPTIONS:
            index += 2
            continue
        if not word.startswith("-"):
            return word if word in COMMANDS else None
        index += 1
    return None


def build_parser(command: Optional[str] = None) -> tuple[Parser, dict[str, tuple[Callable[..., int], Parser]]]:
    """The top parser with every command listed, and the parser and run
    function of `command` (of every command when None, for the tests and
    --help of everything) built in full."""
    import argparse
    import importlib

    parser = Parser(prog="rirevovozo", description=DESCRIPTION, epilog=EPILOG, top=True,
                    formatter_class=argparse.RawDescriptionHelpFormatter,
                    usage="%(prog)s [-d SERIAL_OR_PATH] [--virtual [SCENE]] [--timeout MS] [--trace FILE] COMMAND ...")
    parser.add_argument("-V", "--version", action=_version_action(), help="print the version and exit")
    subparsers = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=Parser,
                                       prog="rirevovozo")
    commands: dict[str, tuple[Callable[..., int], Parser]] = {}

    def sub(name: str, **kwargs: object) -> Parser:
        kwargs.setdefault("usage", USAGES.get(name))
        kwargs.setdefault("help", COMMANDS[name][3])
        p: Parser = subparsers.add_parser(name, **kwargs)  # type: ignore[arg-type]
        return p

    for name, (module_name, make, run, help_text) in COMMANDS.items():
        if command is not None and name != command:
            # Not given: the parser of the command given parses alone. (The
            # top --help, an unknown or a missing command come here with
            # None, and list every command.)
            continue
        module = importlib.import_module(f".{module_name}", __name__)
        commands[name] = (getattr(module, run), getattr(module, make)(sub))
    return parser, commands


def _version_action() -> type:
    import argparse

    class VersionAction(argparse.Action):
        """--version: the version is looked up only when asked for."""

        def __init__(self, **kwargs: object) -> None:
            super().__init__(nargs=0, default=argparse.SUPPRESS, **kwargs)  # type: ignore[arg-type]

        def __call__(self, parser: argparse.ArgumentParser, *args: object) -> None:
            print(f"rirevovozo {package_version()}")
            parser.exit()

    return VersionAction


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
            if following is not None and (following.endswith(".toml") or os.path.isfile(following)):
                scene = following
                index += 1
        elif word.startswith("--virtual="):
            found = True
            scene = word.split("=", 1)[1] or None
        else:
            rest.append(word)
        index += 1
    return rest, (scene if scene is not None else ("" if found else None))


def _enter_virtual(scene: str) -> Optional[int]:
    """Puts the virtual adapter underneath this process, before the native
    module is loaded, as the runner puts it under a program: the virtual USB
    layer, and an adapter with `scene` (the default scene when empty), or,
    when adapters are plugged in and no scene is asked for, those. Returns
    an exit code when it cannot, else None."""
    import ctypes

    from .._virtual_env import (
        ADAPTER_VARIABLE,
        LIBDIR_VARIABLE,
        RUNTIME_VARIABLE,
        SCENE_VARIABLE,
        BackgroundError,
        any_plugged,
        default_scene_file,
        library_files,
        runtime_dir_name,
    )

    if "rirevovozo._cpp._rirevovozo_cpp" in sys.modules:
        raise RuntimeError("the native module is loaded already: the virtual USB layer cannot go underneath it")
    missing = [library for library in library_files() if not os.path.isfile(library)]
    if missing:
        # Not a bus error: the adapter, virtual here, cannot be opened.
        print(f"Error: cannot open the virtual adapter: {' and '.join(missing)} "
              f"{'is' if len(missing) == 1 else 'are'} missing (reinstall the package, or set {LIBDIR_VARIABLE} "
              "to the directory holding them)", file=sys.stderr)
        return EXIT_USAGE
    lines = None
    if scene:
        from ..virtual.scene import SceneError, load_scene

        # A bad scene is the user's mistake: refused here, with exit code 1.
        try:
            lines = load_scene(scene).text()
        except SceneError as error:
            print(f"Error: {error}", file=sys.stderr)
            return EXIT_USAGE
    try:
        directory = runtime_dir_name(create=True)
    except BackgroundError as error:
        print(f"Warning: {error}; plugged-in adapters are not used", file=sys.stderr)
        directory = None
    os.environ[RUNTIME_VARIABLE] = directory if directory is not None else ""
    os.environ.pop(ADAPTER_VARIABLE, None)
    usb, adapter = library_files()
    ctypes.CDLL(usb, mode=ctypes.RTLD_GLOBAL)
    if lines is None and any_plugged(directory):
        return None  # the plugged-in adapters are found on the (virtual) bus
    # The adapter library plugs its adapter in from the scene file named in
    # the environment when it is loaded, as under the runner.
    if lines is None:
        os.environ[SCENE_VARIABLE] = default_scene_file()
        ctypes.CDLL(adapter, mode=ctypes.RTLD_GLOBAL)
        return None
    import tempfile

    with tempfile.NamedTemporaryFile("w", prefix="rirevovozo-scene-", suffix=".lines") as file:
        file.write(lines)
        file.flush()
        os.environ[SCENE_VARIABLE] = file.name
        ctypes.CDLL(adapter, mode=ctypes.RTLD_GLOBAL)
    return None


def _in_virtual_layer() -> bool:
    """Whether this process already has the virtual USB layer underneath
    (a program under the runner)."""
    import ctypes

    return hasattr(ctypes.CDLL(None), "vusb_add_device")


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs one command; returns its exit code."""
    words = list(sys.argv[1:] if argv is None else argv)
    words, scene = _split_virtual(words)
    command = command_of(words)
    # The virtual layer goes underneath first: the command modules load the
    # native module, which must find it there.
    if scene is not None and command is not None and command not in ("udev", "virtual"):
        if not _in_virtual_layer():
            code = _enter_virtual(scene)
            if code is not None:
                return code
        os.environ[VIRTUAL_MARKER] = "1"
    parser, commands = build_parser(command)
    try:
        args = parser.parse_args(words)
        if scene is not None and args.command in ("udev", "virtual"):
            parser.usage_error(f"{args.command} has nothing to do on the virtual adapter")
        run, leaf = commands[args.command]
        if not 1 <= args.timeout <= 3_600_000:
            leaf.usage_error(f"timeout {args.timeout} ms is out of range (1-3600000)")
        if _command_owns_the_process:
            # What is loaded by now (modules, classes, enumerations, the
            # parser) lives as long as the process: the collector need not
            # walk it again, nor when the interpreter ends (that last walk
            # took some milliseconds of every command). What the command
            # makes is collected as usual.
            gc.freeze()
            # Nor does this process set a logging level: the device need not
            # import logging to follow the trace logger's (loaded with the
            # command's module, if the command uses an adapter).
            device_module = sys.modules.get("rirevovozo.device")
            if device_module is not None:
                setattr(device_module, "follows_trace_level", False)  # looked up, not imported
        session = Session(args)
        return run_guarded(lambda: run(args, session, leaf), session)
    except UsageError as error:
        sys.stderr.write(error.usage or parser.format_usage())
        print(f"Error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except SystemExit as exit_:  # --help
        return exit_.code if isinstance(exit_.code, int) else EXIT_USAGE


# Whether main() runs the one command of this process (the console script),
# rather than one of many in a process that goes on (tests, embedders).
_command_owns_the_process = False


def console_main() -> None:
    """Entry point of the console script."""
    import signal

    global _command_owns_the_process
    _command_owns_the_process = True
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
