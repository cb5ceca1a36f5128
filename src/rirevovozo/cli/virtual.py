"""rirevovozo virtual {plug | list | unplug}: virtual adapters that stay
plugged in between commands, each owned by a background process."""

from __future__ import annotations

import argparse

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable

from .common import EXIT_OK, OpenError, Parser, Session


def virtual_parser(sub: Callable[..., Parser]) -> Parser:
    p = sub("virtual")
    actions = p.add_subparsers(dest="action", required=True, metavar="ACTION", parser_class=Parser)
    plug = actions.add_parser("plug", help="start a virtual adapter in the background; prints its serial number",
                              usage="rirevovozo virtual plug [--scene FILE] [--model 64|1024] [--serial SERIAL]")
    plug.add_argument("--scene", metavar="FILE", help="TOML scene file (default: the default scene)")
    plug.add_argument("--model", type=int, choices=(64, 1024), help="HID report size of the adapter model")
    plug.add_argument("--serial", help="its USB serial number (default: the scene's, VIRTUAL-0001)")
    actions.add_parser("list", help="the virtual adapters plugged in now", usage="rirevovozo virtual list")
    unplug = actions.add_parser("unplug", help="unplug a virtual adapter (the only one when none is named)",
                                usage="rirevovozo virtual unplug [SERIAL_OR_PATH]")
    unplug.add_argument("adapter", nargs="?", metavar="SERIAL_OR_PATH")
    return p


def virtual(args: argparse.Namespace, session: Session, parser: Parser) -> int:
    from ..virtual import SceneError, background

    try:
        if args.action == "plug":
            adapter = background.plug(args.scene, args.model, args.serial)
            print(adapter.serial)
        elif args.action == "list":
            adapters = background.plugged()
            for adapter in adapters:
                print(f"{adapter.serial}  {adapter.path}  {adapter.model}  pid {adapter.pid}")
            if not adapters:
                raise OpenError("Error: no virtual adapter is plugged in (rirevovozo virtual plug)")
        else:
            adapter = background.unplug(args.adapter)
            print(f"unplugged {adapter.serial}")
    except SceneError as error:
        raise OpenError(f"Error: {error}") from error
    except background.BackgroundError as error:
        raise OpenError(f"Error: {error}") from error
    return EXIT_OK
