"""Native extension of rirevovozo (built with nanobind).

The compiled module ``_rirevovozo_cpp`` lives in this package; import public
names from :mod:`rirevovozo` rather than from here.

It is loaded here, so that every way into it (the package's lazy names and
the modules that import it directly) fails the same way when it cannot be
loaded: with an ImportError that names the library the dynamic loader could
not load (the module itself, or hidapi, libusb or libudev, which a wheel
carries in ``rirevovozo.libs`` beside the package) and says what to do.
"""

from __future__ import annotations

import importlib
import os

_MODULE = __name__ + "._rirevovozo_cpp"
_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
#: Where auditwheel puts the libraries a wheel carries.
_BUNDLED_LIBRARY_DIR = os.path.join(os.path.dirname(_PACKAGE_DIR), "rirevovozo.libs")

_REMEDY = ("Reinstall the wheel (python3 -m pip install --force-reinstall with the wheel file), or install the "
           "package from source (python3 -m pip install with the source distribution or a checkout; that needs a "
           "compiler, CMake and the development packages of hidapi and libusb-1.0)")


def _load_failure(error: BaseException) -> ImportError:
    """The ImportError to raise when the native module cannot be loaded:
    `error` is what the import raised; the loader's message starts with the
    file it could not load ("<file>: <reason>")."""
    text = str(error)
    if isinstance(error, ModuleNotFoundError) and error.name == _MODULE:
        return ImportError(f"rirevovozo cannot load its native module: _rirevovozo_cpp is missing from "
                           f"{os.path.dirname(os.path.abspath(__file__))} (a source tree that was not built, or "
                           f"a damaged installation). {_REMEDY}.", name=_MODULE)
    library, separator, reason = text.partition(": ")
    if not separator or ".so" not in os.path.basename(library):
        return ImportError(f"rirevovozo cannot load its native module _rirevovozo_cpp: {text}. {_REMEDY}.",
                           name=_MODULE)
    name = os.path.basename(library)
    bundled = os.path.join(_BUNDLED_LIBRARY_DIR, name)
    if os.path.dirname(library):
        where = os.path.normpath(library)
    elif not os.path.isdir(_BUNDLED_LIBRARY_DIR):
        where = "it is not installed on this system"
    elif os.path.exists(bundled):
        # The loader skips a file of another architecture and reports the name as not found.
        where = f"{bundled} is there but cannot be loaded on this machine: wrong architecture, or damaged"
    else:
        where = f"it is missing from {_BUNDLED_LIBRARY_DIR}, where the wheel put it"
    return ImportError(f"rirevovozo cannot load its native module: the library {name} failed to load ({reason}; "
                       f"{where}). {_REMEDY}.", name=_MODULE,
                       path=os.path.normpath(library) if os.path.dirname(library) else None)


try:
    importlib.import_module(_MODULE)
except (ImportError, OSError) as error:
    raise _load_failure(error) from error
