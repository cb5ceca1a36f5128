"""python3 -m rirevovozo.virtual run [--scene FILE] [--model 64|1024] [--time-scale X] [--usb-timing SPEED] -- PROGRAM

Runs PROGRAM [ARGS...] on the virtual adapter.

PROGRAM runs with the virtual USB layer and the virtual adapter preloaded
underneath the unchanged rirevovozo module; the runner exits with its exit
code. --time-scale and --usb-timing replace the scene's (0 removes every
time a part takes, for test suites that are not about write cycles).
While virtual adapters are plugged in (``rirevovozo virtual plug``) and
neither --scene nor --model is given, PROGRAM uses those instead of a fresh
one. ``check`` only checks a scene file; ``serve`` is the background process
of a plugged-in adapter.

SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to the runner are passed on to
PROGRAM; a PROGRAM killed by a signal makes the runner exit with 128 plus the
signal's number, as a shell reports it. When the runner dies, even by SIGKILL,
PROGRAM gets SIGTERM. The run's temporary folder goes when the run ends; one
left behind by a killed runner is removed by the next run.
"""

from __future__ import annotations

import argparse
import ctypes
import fcntl
import functools
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path
from types import TracebackType
from typing import Optional, Sequence

from . import LIBDIR_VARIABLE, SCENE_VARIABLE, Scene, SceneError, background, default_scene, library_paths, load_scene
from .scene import TIME_SCALE_RANGE, USB_TIMINGS

# The signals a shell or a service manager stops a program with.
FORWARDED_SIGNALS = frozenset({signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT})
# si_code of a signal the kernel raised itself: the terminal's Ctrl-C, Ctrl-\
# and hang-up, which go to the whole foreground process group.
_SI_KERNEL = 0x80
_PR_SET_PDEATHSIG = 1
FOLDER_PREFIX = "rirevovozo-virtual-"
_LOCK_NAME = "lock"
# ld.so splits LD_PRELOAD at these; a path holding one cannot be preloaded.
_PRELOAD_SEPARATORS = frozenset(" :")


class RunError(Exception):
    """A run that cannot be set up; the message says why."""


def is_sanitizer_runtime(entry: str) -> bool:
    """Whether a preloaded library is a sanitizer runtime (ASan, TSan, UBSan)."""
    return Path(entry).name.startswith(("libasan", "libtsan", "libubsan", "libclang_rt."))


def stays_preloaded(entry: str) -> bool:
    """Whether a child that loads our libraries itself must keep `entry`
    preloaded: a sanitizer runtime, and the C++ runtime beside it (ASan finds
    the real `__cxa_throw` only in libraries loaded before it starts, so a
    libstdc++ first loaded by dlopen makes the first C++ throw abort)."""
    return is_sanitizer_runtime(entry) or Path(entry).name.startswith("libstdc++")


def preloadable(path: str) -> bool:
    """Whether LD_PRELOAD can name `path`."""
    return not _PRELOAD_SEPARATORS.intersection(path)


def _scene(args: argparse.Namespace) -> Scene:
    scene = load_scene(args.scene, args.model) if args.scene else default_scene(args.model)
    time_scale = getattr(args, "time_scale", None)
    usb_timing = getattr(args, "usb_timing", None)
    if time_scale is not None or usb_timing is not None:
        scene.set_timing(time_scale, usb_timing)
    return scene


# --------------------------------------------------------------------------- the run's folder


def base_folder() -> Path:
    """Where run folders go: the temporary directory, or, when LD_PRELOAD
    cannot name a path in it, the first usable system one that it can."""
    for base in (tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm"):
        if preloadable(base) and os.path.isdir(base) and os.access(base, os.W_OK | os.X_OK):
            return Path(base)
    raise RunError(f"no temporary directory without spaces or colons in its path (TMPDIR is "
                   f"{tempfile.gettempdir()!r}): LD_PRELOAD cannot name the libraries; set TMPDIR")


def sweep(base: Path) -> None:
    """Removes the folders that killed runs left in `base`: a live run keeps
    the lock in its folder locked, and the kernel drops that lock however the
    run ends."""
    try:
        folders = list(base.glob(FOLDER_PREFIX + "*"))
    except OSError:
        return
    uid = os.getuid()
    for folder in folders:
        try:
            if folder.is_symlink() or not folder.is_dir() or folder.stat().st_uid != uid:
                continue
            lock = os.open(folder / _LOCK_NAME, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            continue  # still being made, or not a run folder of this kind
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            continue  # a live run's
        else:
            shutil.rmtree(folder, ignore_errors=True)
        finally:
            os.close(lock)


class RunFolder:
    """The run's private folder: the scene file, and links to the two
    libraries under a path LD_PRELOAD can hold (the package may be installed
    under one with spaces). Locked while the run lives; removed on close."""

    def __init__(self, base: Path) -> None:
        self.path = Path(tempfile.mkdtemp(prefix=FOLDER_PREFIX, dir=base))
        try:
            pending = self.path / ".lock"
            self._lock = os.open(pending, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            fcntl.flock(self._lock, fcntl.LOCK_EX)
            # Named only once locked, so that a sweeping run never finds it unlocked.
            os.rename(pending, self.path / _LOCK_NAME)
        except BaseException:
            shutil.rmtree(self.path, ignore_errors=True)
            raise

    def link(self, library: Path) -> Path:
        """A link to `library` in this folder, under the library's own name
        (so that a nested run recognises it)."""
        link = self.path / library.name
        os.symlink(library.resolve(), link)
        return link

    def close(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)
        os.close(self._lock)

    def __enter__(self) -> "RunFolder":
        return self

    def __exit__(self, kind: Optional[type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.close()


# --------------------------------------------------------------------------- the program


# Loaded here, so that the program's process, between fork and exec, only calls it.
_LIBC = ctypes.CDLL(None, use_errno=True)


def _die_with_parent(signum: int) -> None:
    """Asks the kernel to send `signum` to this process when its parent dies."""
    _LIBC.prctl(_PR_SET_PDEATHSIG, int(signum), 0, 0, 0)


def _child_setup(runner: int, mask: set[int | signal.Signals]) -> None:
    """Runs in the program's process before it starts: the runner's signal
    mask undone, and SIGTERM when the runner dies."""
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    _die_with_parent(signal.SIGTERM)
    if os.getppid() != runner:  # the runner died before the request was made
        os.kill(os.getpid(), signal.SIGTERM)


def _in_our_group(pid: int) -> bool:
    try:
        return os.getpgid(pid) == os.getpgrp()
    except ProcessLookupError:
        return False


def wait_forwarding(process: subprocess.Popen[bytes]) -> int:
    """Waits for `process` to end, passing it the forwarded signals (blocked
    in this process, with SIGCHLD, before it was started); its return code."""
    watched = FORWARDED_SIGNALS | {signal.SIGCHLD}
    while True:
        code = process.poll()
        if code is not None:
            return code
        info = signal.sigwaitinfo(watched)
        if info.si_signo == signal.SIGCHLD:
            continue
        if info.si_code == _SI_KERNEL and _in_our_group(process.pid):
            continue  # the terminal sent it to the program as well
        process.send_signal(info.si_signo)


def _preload(usb: Path, adapter: Path) -> str:
    """LD_PRELOAD for the program: ours first, other copies of them (a build
    tree's) dropped, so that one registry of virtual devices serves the whole
    process. Only a sanitizer runtime goes before them: it must be the first
    library loaded."""
    others = [
        entry
        for entry in os.environ.get("LD_PRELOAD", "").replace(" ", ":").split(":")
        if entry and Path(entry).name not in (usb.name, adapter.name)
    ]
    runtimes = [entry for entry in others if is_sanitizer_runtime(entry)]
    rest = [entry for entry in others if not is_sanitizer_runtime(entry)]
    return ":".join([*runtimes, str(usb), str(adapter), *rest])


def _run(args: argparse.Namespace) -> int:
    command = list(args.command)
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        print("rirevovozo.virtual: no program given (… run -- PROGRAM [ARGS...])", file=sys.stderr)
        return 2
    scene = _scene(args)
    try:
        directory = background.runtime_dir(create=True)
    except background.BackgroundError as error:
        print(f"rirevovozo.virtual: {error}; plugged-in adapters are not used", file=sys.stderr)
        directory = None
    # Adapters plugged in stand in for a fresh one, unless a scene is asked for.
    fresh = (args.scene is not None or args.model is not None or args.time_scale is not None
             or args.usb_timing is not None or directory is None or not background.plugged())
    usb, adapter = library_paths()
    for library in (usb, adapter):
        if not library.is_file():
            print(f"rirevovozo.virtual: {library} is missing (set {LIBDIR_VARIABLE}?)", file=sys.stderr)
            return 2
    base = base_folder()
    sweep(base)
    # Blocked before the program starts, so that none is lost; they are
    # taken with sigwaitinfo, which also tells who sent them.
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, FORWARDED_SIGNALS | {signal.SIGCHLD})
    try:
        with RunFolder(base) as folder:
            scene_file = folder.path / "scene.lines"
            scene_file.write_text(scene.text())
            env = os.environ.copy()
            if fresh:
                env[SCENE_VARIABLE] = str(scene_file)
            else:
                env.pop(SCENE_VARIABLE, None)
            # The program's virtual USB layer looks for plugged-in adapters here.
            env[background.RUNTIME_VARIABLE] = str(directory) if directory is not None else ""
            env["LD_PRELOAD"] = _preload(folder.link(usb), folder.link(adapter))
            try:
                process = subprocess.Popen(command, env=env,
                                           preexec_fn=functools.partial(_child_setup, os.getpid(), mask))
            except OSError as error:
                print(f"rirevovozo.virtual: cannot run {command[0]}: {error}", file=sys.stderr)
                return 127
            code = wait_forwarding(process)
    finally:
        # Signals that came after the program ended have nobody to go to.
        while signal.sigtimedwait(FORWARDED_SIGNALS, 0) is not None:
            pass
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    # A program killed by a signal exits like a shell reports it.
    return code if code >= 0 else 128 - code


def _time_scale(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not TIME_SCALE_RANGE[0] <= value <= TIME_SCALE_RANGE[1]:  # also refuses NaN
        raise argparse.ArgumentTypeError(f"{text} is outside {TIME_SCALE_RANGE[0]:g}..{TIME_SCALE_RANGE[1]:g}")
    return value


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m rirevovozo.virtual", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="action", required=True)
    for name, help_text in (("run", "run a program on the virtual adapter"), ("check", "check a scene file"),
                            ("serve", "the background process of a plugged-in adapter (rirevovozo virtual plug)")):
        sub = commands.add_parser(name, help=help_text)
        sub.add_argument("--scene", metavar="FILE", help="TOML scene file (default: the default scene)")
        sub.add_argument("--model", type=int, choices=(64, 1024), help="HID report size of the adapter model")
        if name in ("run", "check"):
            sub.add_argument("--time-scale", type=_time_scale, metavar="X",
                             help="multiply every time a part takes by X (0 to 100; 0: none)")
            sub.add_argument("--usb-timing", choices=USB_TIMINGS,
                             help="answer no earlier than a real adapter on this USB speed")
        if name == "run":
            sub.add_argument("command", nargs=argparse.REMAINDER, metavar="-- PROGRAM [ARGS...]")
        if name == "serve":
            sub.add_argument("--serial", required=True, help="the adapter's USB serial number")
    args = parser.parse_args(argv)
    try:
        if args.action == "check":
            print(_scene(args).text(), end="")
            return 0
        if args.action == "serve":
            return background.serve(args.serial, args.scene, args.model)
        return _run(args)
    except (SceneError, RunError, background.BackgroundError) as error:
        print(f"rirevovozo.virtual: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"rirevovozo.virtual: cannot set up the run: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
