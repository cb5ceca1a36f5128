"""Fixtures for the Python tests.

The tests drive the installed package (``pip install .``); run them from a
directory where the source tree's ``src/`` does not shadow it. Tests that talk
to an adapter need the virtual USB layer preloaded::

    LD_PRELOAD=<build>/sim/usb/libvirtual_usb.so python -m pytest tests/python

Without it they are skipped; the others still run.

The same tests run with the devices played under the system's real hidapi and
libusb (the umockdev tier, scripts/test_umockdev.sh)::

    VUSB_LIBRARY=<build>/sim/umockdev/libvirtual_usb_umockdev.so \
        umockdev-wrapper python -m pytest tests/python

Tests that only make sense at one tier carry the marker ``preload_only`` or
``umockdev_only`` (with the reason) and are skipped at the other.
"""

from __future__ import annotations

import itertools
import os
import queue
import tempfile
from pathlib import Path

import pytest

# vusb first: at the umockdev tier it must create the testbed before the
# extension module starts libusb.
import vusb  # isort: skip
import rirevovozo  # isort: skip

# The suite's own folder for plugged-in virtual adapters (rirevovozo virtual
# plug), so that adapters a developer has plugged in are never used by the
# tests, and the tests' never outlive them.
_RUNTIME = tempfile.TemporaryDirectory(prefix="rirevovozo-test-runtime-")
os.environ["RIREVOVOZO_VIRTUAL_RUNTIME_DIR"] = _RUNTIME.name

# Short enough to keep timeout tests quick, long enough for a loaded machine.
FACADE_TIMEOUT_MS = 300
# How long a test waits for something delivered on the reader thread.
DELIVERY_WAIT_S = 5.0

_paths = itertools.count()


def pytest_configure(config):
    config.addinivalue_line("markers", "preload_only(reason): needs the in-process hidapi/libusb stand-ins")
    config.addinivalue_line("markers", "umockdev_only(reason): needs the real hidapi and libusb")


def pytest_collection_modifyitems(config, items):
    other = "umockdev_only" if vusb.TIER == "preload" else "preload_only"
    for item in items:
        marker = item.get_closest_marker(other)
        if marker is not None:
            reason = marker.kwargs.get("reason") or (marker.args[0] if marker.args else "")
            item.add_marker(pytest.mark.skip(reason=f"{other}: {reason}"))


@pytest.fixture(scope="session")
def vusb_lib():
    lib = vusb.load()
    if lib is None:
        pytest.skip(vusb.load_hint())
    return lib


@pytest.fixture
def virtual_usb(vusb_lib):
    """A clean virtual USB bus; everything plugged in is unplugged afterwards."""
    bus = vusb.VirtualUsb(vusb_lib)
    bus.reset()
    yield bus
    bus.reset()


def environment_without_simulator() -> dict[str, str]:
    """This process's environment for a child that must not preload the
    virtual USB layer; a sanitizer runtime and the C++ runtime beside it (the
    ASan run of the suite) stay, since a sanitized module cannot load without
    them."""
    from rirevovozo.virtual.__main__ import stays_preloaded

    env = dict(os.environ)
    kept = [entry for entry in env.pop("LD_PRELOAD", "").replace(" ", ":").split(":") if stays_preloaded(entry)]
    if kept:
        env["LD_PRELOAD"] = ":".join(kept)
    return env


def unique_path(prefix: str = "vusb") -> str:
    return f"/dev/{prefix}-{next(_paths)}"


@pytest.fixture
def adapter_device(virtual_usb):
    """A plugged 64-byte adapter: (device id, HID path)."""
    path = unique_path("adapter")
    device = virtual_usb.add_device(
        path,
        serial_number="SN-0001",
        manufacturer="Acme",
        product="Halberd I3C adapter",
    )
    return device, virtual_usb.path(device)


def _checked_script(bus, device):
    """Attaches the scripted device side; at teardown every expected request
    must have arrived and no other request may have come."""
    scripted = bus.attach_adapter(device)
    yield scripted
    try:
        problems = scripted.describe()
        assert scripted.unmet == 0 and scripted.unexpected == 0, problems
    finally:
        scripted.detach()


@pytest.fixture
def adapter(virtual_usb, adapter_device):
    """The scripted device side of the adapter. At teardown every expected
    request must have arrived and no other request may have come."""
    yield from _checked_script(virtual_usb, adapter_device[0])


@pytest.fixture
def device(adapter, adapter_device):
    """A DeviceFacade connected to the scripted adapter, with a short timeout."""
    _, path = adapter_device
    facade = rirevovozo.DeviceFacade(timeout_ms=FACADE_TIMEOUT_MS)
    assert facade.connect(path)
    yield facade
    facade.on_notification(None)
    facade.disconnect()


class Collector:
    """A notification callback that hands each object to the test thread."""

    def __init__(self) -> None:
        self.items: queue.Queue = queue.Queue()

    def __call__(self, notification) -> None:
        self.items.put(notification)

    def next(self, timeout: float = DELIVERY_WAIT_S):
        try:
            return self.items.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("no notification was delivered in time")


@pytest.fixture
def bulk_adapter_device(virtual_usb):
    """A plugged 64-byte adapter that also offers the vendor bulk interface."""
    path = unique_path("bulk-adapter")
    device = virtual_usb.add_device(path, serial_number="SN-BULK-1", manufacturer="Acme", product="Halberd")
    virtual_usb.add_vendor_bulk_interface(device)
    return device, virtual_usb.path(device)


@pytest.fixture
def bulk_adapter(virtual_usb, bulk_adapter_device):
    """The scripted device side of the bulk-capable adapter, checked at teardown like ``adapter``."""
    yield from _checked_script(virtual_usb, bulk_adapter_device[0])


@pytest.fixture
def bulk_device(bulk_adapter, bulk_adapter_device):
    """A DeviceFacade connected to the bulk-capable adapter."""
    _, path = bulk_adapter_device
    facade = rirevovozo.DeviceFacade(timeout_ms=FACADE_TIMEOUT_MS)
    assert facade.connect(path)
    assert facade.is_bulk_transport_available()
    yield facade
    facade.disconnect()


def _adapter_library_dir():
    """The directory of the preloaded virtual USB layer, when the virtual
    adapter library was built beside it (build trees); else None, and the
    installed package's own copy is used."""
    for entry in os.environ.get("LD_PRELOAD", "").replace(" ", ":").split(":"):
        if entry.endswith("libvirtual_usb.so") and (Path(entry).parent / "libvirtual_adapter.so").is_file():
            return str(Path(entry).parent)
    return None


@pytest.fixture(scope="session")
def virtual_library(vusb_lib):
    """rirevovozo.virtual, able to plug adapters into this process."""
    libdir = _adapter_library_dir()
    if libdir and not os.environ.get("RIREVOVOZO_VIRTUAL_LIBDIR"):
        os.environ["RIREVOVOZO_VIRTUAL_LIBDIR"] = libdir
    from rirevovozo import virtual

    adapter = Path(os.environ.get(virtual.ADAPTER_VARIABLE) or virtual.library_paths()[1])
    if not adapter.is_file():
        pytest.skip(f"the virtual adapter library is missing ({adapter})")
    return virtual


def plug_virtual_adapter(virtual, vusb_lib, **kwargs):
    """Plugs a fresh virtual adapter on a clean bus; returns it. Its parts
    take no time (time_scale 0) unless the test says otherwise
    (``time_scale=None``: the scene's own, by default the datasheets')."""
    vusb_lib.vusb_reset()
    kwargs.setdefault("time_scale", 0)
    return virtual.plug(path=unique_path("virtual-adapter"), **kwargs)


@pytest.fixture
def sim(virtual_library, vusb_lib):
    """A virtual adapter with the default scene (1024-byte model), its parts
    taking no time: the tests about write cycles and busy bits plug their own."""
    adapter = plug_virtual_adapter(virtual_library, vusb_lib)
    yield adapter
    adapter.close()
    vusb_lib.vusb_reset()


@pytest.fixture
def notes():
    """Collects the notifications of ``vdev``."""
    return Collector()


@pytest.fixture
def vdev(sim, notes):
    """A DeviceFacade connected to the virtual adapter; notifications go to ``notes``."""
    facade = rirevovozo.DeviceFacade(timeout_ms=2000)
    assert facade.connect(sim.path)
    facade.on_notification(notes)
    yield facade
    facade.on_notification(None)
    facade.disconnect()
