"""The adapter behind a USB stack that behaves like the kernel's: one handle
at a time may claim an interface, and unplugging ends the waits on both the
HID and the bulk interface. The cases run at both tiers unless marked."""

from __future__ import annotations

import threading
import time

import pytest

import rirevovozo
import vusb
from rirevovozo import errors

from commands import CMD
from conftest import FACADE_TIMEOUT_MS, unique_path

SET_USB_CONFIG = CMD.SET_USB_CONFIG
# A bound for what must happen "at once", far below the waits a broken
# implementation would sit out.
PROMPTLY_S = 1.5


def bounded(call, what: str, seconds: float = 10.0):
    """Runs call on a helper thread; fails the test instead of hanging it."""
    outcome: dict = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as error:  # noqa: BLE001 - handed to the test thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"{what} did not return (hang)"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


@pytest.fixture
def bulk_adapter(virtual_usb):
    """A plugged adapter with a vendor bulk interface and a silent device side."""
    device = virtual_usb.add_device(unique_path("bulk"), serial_number="BULK-1", product="Trevet test adapter")
    virtual_usb.add_vendor_bulk_interface(device)
    responder = virtual_usb.attach_responder(device, lambda request: [])
    yield device, virtual_usb.path(device)
    responder.detach()


@pytest.mark.umockdev_only(
    reason="the in-process hidapi opens a device any number of times; usbdevfs lets one handle claim an interface"
)
def test_a_second_facade_cannot_take_an_adapter_that_another_one_holds(bulk_adapter):
    _, path = bulk_adapter
    first = rirevovozo.DeviceFacade(timeout_ms=FACADE_TIMEOUT_MS)
    second = rirevovozo.DeviceFacade(timeout_ms=FACADE_TIMEOUT_MS)
    try:
        assert first.connect(path)
        assert first.is_bulk_transport_available()
        assert not second.connect(path)
        # Closing releases both interfaces, as closing the node does.
        first.disconnect()
        assert second.connect(path)
        assert second.is_bulk_transport_available()
    finally:
        first.disconnect()
        second.disconnect()


def test_unplug_with_hid_and_bulk_interfaces_open_ends_the_waiting_call(virtual_usb, bulk_adapter):
    device_id, path = bulk_adapter
    facade = rirevovozo.DeviceFacade(timeout_ms=20000)
    try:
        assert facade.connect(path)
        assert facade.is_bulk_transport_available()
        threading.Timer(0.1, virtual_usb.remove_device, args=(device_id,)).start()
        start = time.monotonic()
        with pytest.raises(errors.DisconnectError):
            bounded(lambda: facade.set_usb_config(1, 1, 0), "the waiting call")
        assert time.monotonic() - start < 0.1 + PROMPTLY_S
        with pytest.raises(errors.DisconnectError):
            bounded(lambda: facade.set_usb_config(1, 1, 0), "a call after the unplug")
    finally:
        # Closing both interfaces of a vanished device neither hangs nor fails.
        start = time.monotonic()
        bounded(facade.disconnect, "disconnect after the unplug")
        assert time.monotonic() - start < PROMPTLY_S


def test_the_same_port_after_a_replug_connects_again(virtual_usb, bulk_adapter):
    device_id, path = bulk_adapter
    facade = rirevovozo.DeviceFacade(timeout_ms=FACADE_TIMEOUT_MS)
    try:
        assert facade.connect(path)
        virtual_usb.remove_device(device_id)
        bounded(facade.disconnect, "disconnect after the unplug")
        again = virtual_usb.add_device(path, serial_number="BULK-1")
        virtual_usb.add_vendor_bulk_interface(again)
        assert virtual_usb.path(again) == path
        answering = virtual_usb.attach_adapter(again)
        try:
            answering.expect_command(SET_USB_CONFIG, vusb.reply(SET_USB_CONFIG))
            assert facade.connect(path)
            assert facade.is_bulk_transport_available()
            facade.set_usb_config(1, 1, 0)
            assert answering.unmet == 0, answering.describe()
        finally:
            answering.detach()
    finally:
        facade.disconnect()

