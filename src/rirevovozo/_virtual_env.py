"""Where a process finds the virtual adapter: the two libraries, the
environment variables they read, the default scene in the adapter's own line
form, and the runtime directory of plugged-in adapters.

Kept apart from :mod:`rirevovozo.virtual` and light to import: the
command-line tool puts the virtual USB layer underneath itself with this
alone, before anything loads the native module.
"""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import Optional

#: Environment variable naming the scene file the adapter library plugs in.
SCENE_VARIABLE = "RIREVOVOZO_VIRTUAL_SCENE"
#: Optional override of the directory holding the two libraries.
LIBDIR_VARIABLE = "RIREVOVOZO_VIRTUAL_LIBDIR"
#: Optional adapter library that plug() loads into a process instead
#: (the umockdev test tier names its libvirtual_adapter_umockdev.so here).
ADAPTER_VARIABLE = "RIREVOVOZO_VIRTUAL_ADAPTER"
#: Names the runtime directory; set but empty switches plugged-in adapters off.
RUNTIME_VARIABLE = "RIREVOVOZO_VIRTUAL_RUNTIME_DIR"

USB_LIBRARY = "libvirtual_usb.so"
ADAPTER_LIBRARY = "libvirtual_adapter.so"

_PACKAGE = os.path.dirname(__file__)


class BackgroundError(RuntimeError):
    """A plugged-in adapter cannot be started, found or stopped; the message says why."""


def library_files() -> tuple[str, str]:
    """The virtual USB layer and the virtual adapter libraries."""
    directory = os.environ.get(LIBDIR_VARIABLE) or os.path.join(_PACKAGE, "virtual", "lib")
    return os.path.join(directory, USB_LIBRARY), os.path.join(directory, ADAPTER_LIBRARY)


def library_paths() -> tuple[Path, Path]:
    """The virtual USB layer and the virtual adapter libraries."""
    from pathlib import Path

    usb, adapter = library_files()
    return Path(usb), Path(adapter)


def default_scene_file(model: int = 1024) -> str:
    """The default scene of `model` (64 or 1024), rendered in the adapter's
    line form (a test keeps it equal to what the scene parser makes of the
    default scene)."""
    return os.path.join(_PACKAGE, "virtual", f"default-scene-{model}.lines")


def runtime_dir(create: bool = False) -> Optional[Path]:
    """The runtime directory, or None when plugged-in adapters are switched
    off (the variable set to ""). With `create`, it is made private to this
    user if missing; one that another user owns, or that others may write,
    is refused."""
    from pathlib import Path

    directory = runtime_dir_name(create)
    return None if directory is None else Path(directory)


def runtime_dir_name(create: bool = False) -> Optional[str]:
    """runtime_dir() as a plain string (for callers that must start fast)."""
    import stat

    configured = os.environ.get(RUNTIME_VARIABLE)
    if configured is not None:
        if not configured:
            return None
        directory = configured
    elif os.environ.get("XDG_RUNTIME_DIR"):
        directory = os.path.join(os.environ["XDG_RUNTIME_DIR"], "rirevovozo-virtual")
    else:
        directory = os.path.join("/tmp", f"rirevovozo-virtual-{os.getuid()}")
    if create:
        try:
            os.makedirs(directory, mode=0o700, exist_ok=True)
        except OSError as error:
            raise BackgroundError(f"cannot make the runtime directory {directory}: {error}") from None
    try:
        info = os.lstat(directory)
    except FileNotFoundError:
        return directory
    except OSError as error:
        raise BackgroundError(f"cannot use the runtime directory {directory}: {error}") from None
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o022:
        raise BackgroundError(f"the runtime directory {directory} is not a private directory of this user "
                              f"(set {RUNTIME_VARIABLE} to another one)")
    return directory


def process_alive(pid: int) -> bool:
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def description_pid(description: str) -> int:
    """The serving process named in a description file, 0 when unreadable."""
    try:
        with open(description) as text:
            lines = text.read().splitlines()
        for line in lines:
            if line.startswith("pid="):
                return int(line[4:])
    except (OSError, ValueError):
        pass
    return 0


def answers(socket_file: str | Path) -> bool:
    """Whether a server listens on `socket_file`."""
    import socket

    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    probe.settimeout(1.0)
    try:
        probe.connect(str(socket_file))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def any_plugged(directory: Optional[str]) -> bool:
    """Whether an adapter plugged in to `directory` is alive (leftovers of
    dead ones do not count; they are removed when listed)."""
    if directory is None or not os.path.isdir(directory):
        return False
    for name in os.listdir(directory):
        if not name.endswith(".desc"):
            continue
        description = os.path.join(directory, name)
        if process_alive(description_pid(description)) and answers(description[: -len(".desc")] + ".sock"):
            return True
    return False


def run_adapter_path() -> Optional[str]:
    """The HID path of this process's own virtual adapter (the one the
    adapter library plugged in from the environment, as under the runner),
    or None when there is none or the libraries are not loaded."""
    import ctypes

    scope = ctypes.CDLL(None)
    if not hasattr(scope, "vadapter_from_environment"):
        return None
    scope.vadapter_from_environment.restype = ctypes.c_void_p
    scope.vadapter_from_environment.argtypes = []
    handle = scope.vadapter_from_environment()
    if not handle:
        return None
    scope.vadapter_path.restype = ctypes.c_size_t
    scope.vadapter_path.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    buffer = ctypes.create_string_buffer(256)
    scope.vadapter_path(handle, buffer, len(buffer))
    return buffer.value.decode()
