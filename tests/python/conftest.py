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
import queue

import pytest

# vusb first: at the umockdev tier it must create the testbed before the
# extension module starts libusb.
import vusb  # isort: skip
import rirevovozo  # isort: skip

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


@pytest.fixture
def adapter(virtual_usb, adapter_device):
    """The scripted device side of the adapter. At teardown every expected
    request must have arrived and no other request may have come."""
    device, _ = adapter_device
    scripted = virtual_usb.attach_adapter(device)
    yield scripted
    try:
        problems = scripted.describe()
        assert scripted.unmet == 0 and scripted.unexpected == 0, problems
    finally:
        scripted.detach()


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
