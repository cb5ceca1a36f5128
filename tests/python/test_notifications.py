"""Notification objects and their delivery to Python callbacks."""

import gc
import logging
import queue
import threading
import time

import pytest

import rirevovozo
from vusb import notification, reply

from commands import CMD
from conftest import DELIVERY_WAIT_S, FACADE_TIMEOUT_MS, Collector

HOT_JOIN = 0x1982
IBI = 0x1981
GPIO = 0x1481
UART = 0x1081
CONNECTOR = 0x0481
I2C_TARGET = 0x0A81
SPI_TARGET = 0x0E81
I3C_TARGET = 0x1A81

# (frame, expected class, expected attributes other than the base payload)
CASES = {
    "gpio": (notification(GPIO, [2, 1, 1]), "GpioInterruptNotification",
             {"pin_number": 2, "triggered_edge": 1, "logic_level": 1}),
    "gpio short": (notification(GPIO, [2, 1]), "UnknownNotification", {}),
    "hot-join": (notification(HOT_JOIN, [1, 2, 3, 4, 5, 6, 0x27, 0xC5, 0x09]), "I3cHotJoinNotification",
                 {"pid": bytes([1, 2, 3, 4, 5, 6]), "bcr": 0x27, "dcr": 0xC5, "dynamic_address": 0x09}),
    "hot-join one byte short": (notification(HOT_JOIN, [1, 2, 3, 4, 5, 6, 0x27, 0xC5]), "UnknownNotification", {}),
    "ibi": (notification(IBI, [0x30, 3, 0xA, 0xB, 0xC]), "I3cIbiNotification",
            {"address": 0x30, "payload": b"\x0a\x0b\x0c"}),
    "ibi without payload": (notification(IBI, [0x30, 0]), "I3cIbiNotification", {"address": 0x30, "payload": b""}),
    "ibi payload cut to frame": (notification(IBI, [0x30, 5, 0xA, 0xB]), "I3cIbiNotification",
                                 {"payload": b"\x0a\x0b"}),
    "ibi short": (notification(IBI, [0x30]), "UnknownNotification", {}),
    "uart": (notification(UART, [3, 0, 0x61, 0x62, 0x63]), "UartRxNotification", {"data": b"abc"}),
    "uart cut to frame": (notification(UART, [9, 0, 0x61]), "UartRxNotification", {"data": b"a"}),
    "uart short": (notification(UART, [3]), "UnknownNotification", {}),
    "connector": (notification(CONNECTOR, [1, 0, 2]), "I3cConnectorEventNotification",
                  {"port": 1, "event": 0, "connector_type": 2}),
    "connector short": (notification(CONNECTOR, [1, 0]), "UnknownNotification", {}),
    "i2c target": (notification(I2C_TARGET, [1, 0x50, 0x34, 0x12, 0x08, 0x00]), "I2cTargetBusEventNotification",
                   {"event": 1, "target_address": 0x50, "memory_address": 0x1234, "payload_length": 8}),
    "i2c target short": (notification(I2C_TARGET, [1, 0x50, 0x34, 0x12, 0x08]), "UnknownNotification", {}),
    "spi target": (notification(SPI_TARGET, [2, 1, 0x00, 0x01, 0x10, 0x00]), "SpiTargetBusEventNotification",
                   {"event": 2, "chip_select": 1, "memory_address": 0x100, "payload_length": 16}),
    "spi target short": (notification(SPI_TARGET, [2, 1, 0x00]), "UnknownNotification", {}),
    "i3c target write": (notification(I3C_TARGET, [0, 0x08, 0x10, 0x00, 20, 0] + list(range(10))),
                         "I3cTargetBusEventNotification",
                         {"kind": 0, "target_address": 0x08, "memory_address": 0x10, "payload": bytes(range(10))}),
    "i3c target ccc": (notification(I3C_TARGET, [2, 0x08, 0x10, 0x00, 2, 0, 0xAA, 0xBB]),
                       "I3cTargetBusEventNotification",
                       {"kind": 2, "target_address": 0x08, "memory_address": 0, "payload": b""}),
    "i3c target short": (notification(I3C_TARGET, [0, 0x08, 0x10, 0x00, 1]), "UnknownNotification", {}),
    "unknown kind": (notification(0x0401, [1, 2, 3]), "UnknownNotification", {}),
    "header only": (notification(IBI), "UnknownNotification", {}),
}


@pytest.mark.parametrize("case", CASES)
def test_notification_object(device, adapter, case):
    frame, class_name, attributes = CASES[case]
    collector = Collector()
    device.on_notification(collector)
    adapter.push(frame)
    received = collector.next()
    assert type(received) is getattr(rirevovozo, class_name)
    # The whole frame stays readable through the base class's payload.
    assert rirevovozo.Notification.payload.__get__(received) == frame
    if "payload" not in attributes:
        assert received.payload == frame
    for name, value in attributes.items():
        assert getattr(received, name) == value, name
        if isinstance(value, int):
            assert type(getattr(received, name)) is int, name


def _barrier(device, adapter):
    """A round trip: frames pushed before it have been taken in by the reader
    thread when it returns (it handles frames in arrival order); a
    notification that arrived while no callback was set has been dropped."""
    adapter.expect_command(CMD.SET_USB_CONFIG, reply(CMD.SET_USB_CONFIG))
    device.set_usb_config(1, 1, 0)


def test_notifications_without_callback_are_dropped(device, adapter):
    collector = Collector()
    adapter.push(notification(GPIO, [1, 1, 0]))  # no callback yet
    _barrier(device, adapter)
    device.on_notification(collector)
    device.on_notification(None)
    adapter.push(notification(GPIO, [2, 1, 0]))  # callback switched off
    _barrier(device, adapter)
    device.on_notification(collector)
    adapter.push(notification(GPIO, [3, 1, 0]))
    assert collector.next().pin_number == 3
    _barrier(device, adapter)
    assert collector.items.empty()
    assert device.get_discarded_response_count() == 0


def test_raising_callback_is_logged_and_delivery_continues(device, adapter, caplog):
    collector = Collector()
    calls = []

    def callback(note):
        calls.append(note)
        if len(calls) == 1:
            raise ValueError("callback failed on purpose")
        collector(note)

    caplog.set_level(logging.ERROR, logger="rirevovozo.backend")
    device.on_notification(callback)
    adapter.push(notification(GPIO, [1, 1, 0]))
    adapter.push(notification(GPIO, [2, 1, 0]))
    assert collector.next().pin_number == 2

    records = [r for r in caplog.records if r.name == "rirevovozo.backend"]
    assert len(records) == 1
    assert "callback failed on purpose" in records[0].getMessage()
    assert records[0].exc_info[0] is ValueError


def test_failing_blocking_call_from_callback_is_logged(device, adapter, caplog):
    caplog.set_level(logging.ERROR, logger="rirevovozo.backend")
    done = threading.Event()

    def callback(note):
        try:
            # The adapter stays silent: the call times out inside the callback.
            device.set_usb_config(1, 1, 0)
        finally:
            done.set()

    adapter.expect(b"\x01\x00\x0d\x04\x01\x01\x00")  # the adapter stays silent
    device.on_notification(callback)
    adapter.push(notification(GPIO, [1, 1, 0]))
    assert done.wait(DELIVERY_WAIT_S)
    device.on_notification(None)
    # The record is written on the delivery thread right after the call fails.
    deadline = time.monotonic() + DELIVERY_WAIT_S
    while not [r for r in caplog.records if r.name == "rirevovozo.backend"] and time.monotonic() < deadline:
        time.sleep(0.005)
    (record,) = [r for r in caplog.records if r.name == "rirevovozo.backend"]
    assert record.exc_info[0] is rirevovozo.VelmoTimeoutError
    assert "set_usb_config" in record.getMessage()


def test_callback_may_replace_itself(device, adapter):
    second = Collector()

    def first(note):
        device.on_notification(second)

    device.on_notification(first)
    adapter.push(notification(GPIO, [1, 1, 0]))
    adapter.push(notification(GPIO, [2, 1, 0]))
    assert second.next().pin_number == 2


def test_disconnect_from_callback_is_refused(device, adapter):
    outcome = queue.Queue()

    def callback(note):
        try:
            device.disconnect()
        except RuntimeError as error:
            outcome.put(error)
        else:
            outcome.put(None)

    device.on_notification(callback)
    adapter.push(notification(GPIO, [1, 1, 0]))
    error = outcome.get(timeout=DELIVERY_WAIT_S)
    assert isinstance(error, RuntimeError)
    assert "disconnect() cannot be called from a notification callback" in str(error)

    # Still connected and usable afterwards.
    device.on_notification(None)
    adapter.expect(b"\x01\x00\x01\x04")
    device.reset_device()


def _run_bounded(action, what):
    """Runs `action` on a helper thread; fails the test if it never returns."""
    worker = threading.Thread(target=action, daemon=True)
    worker.start()
    worker.join(timeout=30)
    assert not worker.is_alive(), f"{what} did not return (deadlock?)"


def test_destroying_a_facade_while_notifications_flow(virtual_usb, adapter_device):
    device_id, path = adapter_device
    scripted = virtual_usb.attach_adapter(device_id)
    stop = threading.Event()
    delivered = threading.Event()

    def pump():
        while not stop.is_set():
            scripted.push(notification(UART, [1, 0, 0x55]))

    def callback(note):
        delivered.set()

    holder = [rirevovozo.DeviceFacade(timeout_ms=FACADE_TIMEOUT_MS)]
    assert holder[0].connect(path)
    holder[0].on_notification(callback)
    pumper = threading.Thread(target=pump, daemon=True)
    pumper.start()
    try:
        assert delivered.wait(DELIVERY_WAIT_S)
        _run_bounded(holder.clear, "destroying the facade")
    finally:
        stop.set()
        pumper.join(timeout=10)
        scripted.detach()


def test_destroying_the_facade_from_its_own_callback(virtual_usb, adapter_device):
    device_id, path = adapter_device
    scripted = virtual_usb.attach_adapter(device_id)
    dropped = threading.Event()
    holder = [rirevovozo.DeviceFacade(timeout_ms=FACADE_TIMEOUT_MS)]

    def callback(note):
        # Drops the last reference on the reader thread itself.
        holder.clear()
        dropped.set()

    try:
        assert holder[0].connect(path)
        holder[0].on_notification(callback)
        scripted.push(notification(GPIO, [1, 1, 0]))
        assert dropped.wait(DELIVERY_WAIT_S)
        # The connection is closed shortly after by a helper thread.
        stats = virtual_usb.stats(device_id)
        deadline = threading.Event()
        for _ in range(500):
            stats = virtual_usb.stats(device_id)
            if stats.hid_open_handles == 0:
                break
            deadline.wait(0.01)
        assert stats.hid_open_handles == 0
    finally:
        scripted.detach()


class CallbackHoldingFacade:
    """A callback that keeps its facade alive: facade -> callback -> facade."""

    def __init__(self, facade, collected):
        self.facade = facade
        self.collected = collected

    def __call__(self, note):
        pass

    def __del__(self):
        self.collected.set()


@pytest.mark.parametrize("connected", [False, True])
def test_reference_cycle_through_callback_is_collected(virtual_usb, adapter_device, connected):
    _, path = adapter_device
    collected = threading.Event()
    facade = rirevovozo.DeviceFacade(timeout_ms=FACADE_TIMEOUT_MS)
    if connected:
        assert facade.connect(path)
    facade.on_notification(CallbackHoldingFacade(facade, collected))
    del facade
    gc.collect()
    assert collected.is_set()
    if connected:
        assert virtual_usb.stats(adapter_device[0]).hid_open_handles == 0
