"""python3 -m rirevovozo.smbus2 run [--bus N=BUS]... -- PROGRAM [ARGS...]

Runs PROGRAM so that its ``import smbus2`` and ``import smbus`` give it
:class:`rirevovozo.smbus2.SMBus` on the adapter (RIREVOVOZO_DEVICE, else the
first one), with the bus numbers it opens mapped onto the adapter's buses:
``--bus 1=A`` makes its bus 1 the adapter's bus A. Without --bus, every
number is bus A (scripts written for a board usually open bus 1). PROGRAM
replaces this process, so its exit code and signals are its own; it
composes with the virtual adapter's runner::

    python3 -m rirevovozo.virtual run -- python3 -m rirevovozo.smbus2 run -- python3 script.py
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import NoReturn, Optional, Sequence

from . import BUSES_VARIABLE

#: Where the stand-in ``smbus2`` and ``smbus`` modules live (put first on PYTHONPATH).
DROPIN_PATH = Path(__file__).resolve().parent / "_dropin"


def _mapping(text: str) -> tuple[int, int]:
    number, separator, bus = text.partition("=")
    target = {"A": 0, "B": 1, "0": 0, "1": 1}.get(bus.strip().upper())
    if not separator or not number.strip().isdigit() or target is None:
        raise argparse.ArgumentTypeError(f"{text!r} is not N=BUS (a bus number, then A, B, 0 or 1)")
    return int(number), target


def _exec(command: list[str], env: dict[str, str]) -> NoReturn:
    try:
        os.execvpe(command[0], command, env)
    except FileNotFoundError as error:
        print(f"rirevovozo.smbus2: cannot run {command[0]}: {error.strerror}", file=sys.stderr)
        sys.exit(127)
    except OSError as error:
        print(f"rirevovozo.smbus2: cannot run {command[0]}: {error.strerror}", file=sys.stderr)
        sys.exit(126)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m rirevovozo.smbus2", description=(__doc__ or "").splitlines()[0])
    commands = parser.add_subparsers(dest="action", required=True)
    run = commands.add_parser("run", help="run a program whose smbus2/smbus is the adapter")
    run.add_argument("--bus", action="append", type=_mapping, default=[], metavar="N=BUS",
                     help="the program's bus N is the adapter's bus BUS (A or B); repeatable")
    run.add_argument("command", nargs=argparse.REMAINDER, metavar="-- PROGRAM [ARGS...]")
    args = parser.parse_args(argv)
    command = list(args.command)
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        parser.error("no program given (run -- PROGRAM [ARGS...])")
    env = dict(os.environ)
    env[BUSES_VARIABLE] = ",".join(f"{n}={b}" for n, b in args.bus) if args.bus else "*=0"
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(DROPIN_PATH), env.get("PYTHONPATH", "")]))
    sys.stdout.flush()
    _exec(command, env)


if __name__ == "__main__":
    sys.exit(main())
