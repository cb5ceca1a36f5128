"""DeviceFacade used the way Python programs ordinarily use it: from several
threads, disconnected from another thread, unplugged mid-call, driven from
inside its own callback, left connected at interpreter exit, and fed odd
device input. Every case ends in a clean result or exception, never a hang or
a crash."""

from __future__ import annotations

import logging
import os
import queue
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import rirevovozo
from rirevovozo import errors
import vusb
from vusb import PRODUCT_ID_64, frame, input_reports, notification, reply

from commands import CMD
from conftest import DELIVERY_WAIT_S, FACADE_TIMEOUT_MS, Collector, unique_path

StatusCode = rirevovozo.StatusCode

I2C_READ = CMD.I2C_READ
SPI_TRANSFER = CMD.SPI_TRANSFER
SET_USB_CONFIG = CMD.SET_USB_CONFIG
GPIO = 0x1481
UART = 0x1081

# A bound for anything that must happen "at once": far below the waits that
# a broken implementation would sit out (the whole timeout, or for ever).
PROMPTLY_S = 1.5


def request_id(request: bytes) -> int:
    return int.from_bytes(request[:2], "little")


def command_of(request: bytes) -> int:
    return int.from_bytes(request[2:4], "little")


def answer_by_content(request: bytes) -> list[bytes]:
    """A device that answers from what was asked, so every caller can check
    that the answer it got belongs to its own request: an I2C read returns
    `length` copies of the target address, an SPI transfer echoes its data
    reversed, a set-USB-config succeeds."""
    rid = request_id(request)
    command = command_of(request)
    if command == I2C_READ:
        length = int.from_bytes(request[5:7], "little")
        address = request[7]
        return [frame(rid, command, 0, b"\0\0\0" + bytes([address]) * length)]
    if command == SPI_TRANSFER:
        count = int.from_bytes(request[4:6], "little")
        data = request[8 : 8 + count]
        return [frame(rid, command, 0, count.to_bytes(2, "little") + data[::-1])]
    if command == SET_USB_CONFIG:
        return [frame(rid, command)]
    return []


def silent(request: bytes) -> list[bytes]:
    return []


@pytest.fixture
def plugged(virtual_usb):
    """A plugged adapter without a device side yet: (device id, path)."""
    device = virtual_usb.add_device(unique_path("robust"), serial_number="ROBUST-1", product="Trevet test adapter")
    return device, virtual_usb.path(device)


@pytest.fixture
def facade_factory(plugged):
    """Connected facades with a chosen timeout, disconnected at teardown."""
    made = []

    def make(timeout_ms=FACADE_TIMEOUT_MS):
        facade = rirevovozo.DeviceFacade(timeout_ms=timeout_ms)
        assert facade.connect(plugged[1])
        made.append(facade)
        return facade

    yield make
    for facade in made:
        facade.on_notification(None)
        facade.disconnect()


@pytest.fixture
def responder(virtual_usb, plugged):
    """A Python device side answering by content (replace .answer to change it)."""
    holder = virtual_usb.attach_responder(plugged[0], lambda request: holder.answer(request))
    holder.answer = answer_by_content
    yield holder
    holder.detach()


def run_bounded(action, what, limit_s=30):
    """Runs `action` on a helper thread; fails when it does not return."""
    outcome = queue.Queue()

    def worker():
        try:
            outcome.put((True, action()))
        except BaseException as error:  # noqa: BLE001 - handed to the test thread
            outcome.put((False, error))

    thread = threading.Thread(target=worker, daemon=True)
    thread.start()
    thread.join(limit_s)
    assert not thread.is_alive(), f"{what} did not return (hang)"
    ok, value = outcome.get()
    if not ok:
        raise value
    return value


def wait_until(predicate, what, limit_s=DELIVERY_WAIT_S):
    deadline = time.monotonic() + limit_s
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.005)


def elapsed(action):
    start = time.monotonic()
    action()
    return time.monotonic() - start


# ---- Several threads on one facade -------------------------------------------


def test_threads_sharing_a_facade_each_get_their_own_answers(facade_factory, responder):
    device = facade_factory(timeout_ms=5000)
    failures = []
    rounds = 150

    def reader(address):
        for length in range(1, rounds + 1):
            data = device.i2c_read(0, address, b"", length % 40 + 1, False)
            if data != bytes([address]) * (length % 40 + 1):
                failures.append(("i2c_read", address, data))

    def transferrer(seed):
        for round_ in range(rounds):
            payload = bytes((seed + round_ + i) & 0xFF for i in range(round_ % 30 + 1))
            data = device.spi_transfer(payload, len(payload))
            if data != payload[::-1]:
                failures.append(("spi_transfer", payload, data))

    threads = [threading.Thread(target=reader, args=(0x50,)), threading.Thread(target=reader, args=(0x51,)),
               threading.Thread(target=transferrer, args=(7,)), threading.Thread(target=transferrer, args=(99,))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads), "a caller hung"
    assert failures == []
    assert device.get_discarded_response_count() == 0


def test_connect_and_disconnect_racing_calls_that_reopen(virtual_usb, plugged, facade_factory, responder):
    """One thread keeps calling while write failures make its calls reopen the
    device; another keeps disconnecting and connecting. Every call ends in a
    result or a clean exception; the process survives."""
    device_id, path = plugged
    device = facade_factory(timeout_ms=500)
    stop = threading.Event()
    outcomes = []
    after_reconnects = []  # where the outcomes after the last reconnect begin

    def caller():
        while not stop.is_set():
            virtual_usb.set_hid_fault(device_id, 2, 1)  # the next write fails: a reopen follows
            try:
                device.set_usb_config(1, 1, 0)
                outcomes.append("ok")
            except (errors.DisconnectError, errors.VelmoTimeoutError) as error:
                outcomes.append(type(error).__name__)

    def reconnector():
        for _ in range(30):
            device.disconnect()
            assert device.connect(path)
        # How many calls went through while the reconnects went on depends on
        # the scheduling; once they are over, calls that reopen must go
        # through again.
        after_reconnects.append(len(outcomes))
        deadline = time.monotonic() + 30
        while "ok" not in outcomes[after_reconnects[0]:] and time.monotonic() < deadline:
            time.sleep(0.01)
        stop.set()

    threads = [threading.Thread(target=caller), threading.Thread(target=caller), threading.Thread(target=reconnector)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads), "a thread hung"
    assert "ok" in outcomes[after_reconnects[0]:], outcomes[after_reconnects[0]:][-10:]
    assert set(outcomes) <= {"ok", "DisconnectError", "VelmoTimeoutError"}
    # Nothing is left running twice: one handle, one reader.
    virtual_usb.set_hid_fault(device_id, 2, 0)
    device.set_usb_config(1, 1, 0)
    assert virtual_usb.stats(device_id).hid_open_handles == 1


# ---- A waiting call and the connection going away ------------------------------


# A callback that sleeps, then calls the device, while another thread
# disconnects: the disconnect waits for the callback to return, so the
# callback's call must not wait for the disconnect. Each case: how the
# callback is reached, and how its late call is expected to end.
CALLBACK_DURING_DISCONNECT = ["sync notification", "async notification", "async response"]


@pytest.mark.parametrize("kind", CALLBACK_DURING_DISCONNECT)
def test_disconnect_while_a_callback_sleeps_then_calls_the_device(plugged, responder, kind):
    entered = threading.Event()
    outcome = queue.Queue()

    if kind == "sync notification":
        device = rirevovozo.DeviceFacade(timeout_ms=-1)

        def late_call():
            try:
                outcome.put(device.i2c_read(0, 0x50, b"", 2, False))
            except BaseException as error:  # noqa: BLE001 - handed to the test thread
                outcome.put(error)

    else:
        device = rirevovozo.AsyncDeviceFacade()

        def late_call():
            outcome.put(device.i2c_read(2, 0, 0x50, b"", 2, False))

    def callback(_item):
        entered.set()
        time.sleep(0.3)
        late_call()

    assert device.connect(plugged[1])
    if kind == "async response":
        device.on_async_response(callback)
        assert device.i2c_read(1, 0, 0x50, b"", 2, False) == StatusCode.SUCCESS.value
    else:
        device.on_notification(callback)
        responder.send(notification(GPIO, [3, 1, 1]))
    assert entered.wait(DELIVERY_WAIT_S), "the callback was not reached"

    run_bounded(device.disconnect, "disconnect while the callback sleeps")
    result = outcome.get(timeout=DELIVERY_WAIT_S)
    if kind == "sync notification":
        assert isinstance(result, errors.DisconnectError), result
        assert result.operation == "i2c_read"
    else:
        assert result == StatusCode.SDK_ERROR_DISCONNECT.value
    # Nothing is left half closed: the device opens and answers again.
    assert device.connect(plugged[1])
    if kind == "sync notification":
        assert device.i2c_read(0, 0x51, b"", 1, False) == b"\x51"
    device.disconnect()


@pytest.mark.parametrize("timeout_ms", [-1, 20000])
def test_disconnect_from_another_thread_ends_the_waiting_call(facade_factory, responder, timeout_ms):
    responder.answer = silent
    device = facade_factory(timeout_ms=timeout_ms)
    threading.Timer(0.1, device.disconnect).start()
    start = time.monotonic()
    with pytest.raises(errors.DisconnectError) as caught:
        run_bounded(lambda: device.set_usb_config(1, 1, 0), "the waiting call")
    assert time.monotonic() - start < 0.1 + PROMPTLY_S
    assert caught.value.operation == "set_usb_config"
    with pytest.raises(errors.DisconnectError):
        device.set_usb_config(1, 1, 0)


@pytest.mark.parametrize("timeout_ms", [-1, 20000])
def test_unplug_while_a_call_waits_ends_it_and_later_calls_fail_at_once(
    virtual_usb, plugged, facade_factory, responder, timeout_ms
):
    device_id, path = plugged
    responder.answer = silent
    device = facade_factory(timeout_ms=timeout_ms)
    threading.Timer(0.1, virtual_usb.remove_device, args=(device_id,)).start()
    start = time.monotonic()
    with pytest.raises(errors.DisconnectError):
        run_bounded(lambda: device.set_usb_config(1, 1, 0), "the waiting call")
    assert time.monotonic() - start < 0.1 + PROMPTLY_S
    for _ in range(3):
        start = time.monotonic()
        with pytest.raises(errors.DisconnectError):
            device.i2c_read(0, 0x50, b"", 4, False)
        assert time.monotonic() - start < PROMPTLY_S

    # Plugged in again (a new device at the same path): a new connect works.
    new_id = virtual_usb.add_device(path, serial_number="ROBUST-1")
    assert virtual_usb.path(new_id) == path
    again = virtual_usb.attach_responder(new_id, answer_by_content)
    try:
        assert device.connect(path)
        assert device.i2c_read(0, 0x52, b"", 3, False) == b"\x52\x52\x52"
    finally:
        device.disconnect()
        again.detach()


# A table of faults injected before, during and after a blocking call:
# (name, what to do to the device, when, the exception expected or None).
FAULTS = {
    "unplug before the call": ("unplug", "before", errors.DisconnectError),
    "unplug during the call": ("unplug", "during", errors.DisconnectError),
    "unplug after the call": ("unplug", "after", None),
    "write fails once, reopen succeeds": ("write-once", "before", None),
    "writes keep failing": ("write-always", "before", errors.DisconnectError),
    "write fails, reopen fails": ("write-and-open", "before", errors.DisconnectError),
    "reads fail during the call": ("read", "during", errors.DisconnectError),
}
# hidapi's libusb backend never reports a failed interrupt IN transfer to
# hid_read (it resubmits), so a read fault exists only at the preload tier.
PRELOAD_ONLY_FAULTS = {"reads fail during the call"}


@pytest.mark.parametrize(
    "case",
    [
        pytest.param(case, marks=pytest.mark.preload_only(reason="hid_read failures are injected in the stand-in"))
        if case in PRELOAD_ONLY_FAULTS
        else case
        for case in FAULTS
    ],
)
def test_fault_matrix(virtual_usb, plugged, facade_factory, responder, case):
    device_id, _ = plugged
    fault, when, expected = FAULTS[case]
    device = facade_factory(timeout_ms=-1)  # a fault that is not noticed hangs, and fails run_bounded

    def inject():
        if fault == "unplug":
            virtual_usb.remove_device(device_id)
        elif fault == "write-once":
            virtual_usb.set_hid_fault(device_id, 2, 1)
        elif fault == "write-always":
            virtual_usb.set_hid_fault(device_id, 2, -1)
        elif fault == "write-and-open":
            virtual_usb.set_hid_fault(device_id, 2, -1)
            virtual_usb.set_hid_fault(device_id, 1, 1)
        elif fault == "read":
            virtual_usb.set_hid_fault(device_id, 3, 1)
            virtual_usb.set_hid_fault(device_id, 1, 1)  # and the reopen cannot help

    if when == "during":
        responder.answer = silent
        threading.Timer(0.1, inject).start()
    elif when == "before":
        inject()

    def call():
        return device.i2c_read(0, 0x50, b"", 2, False)

    if expected is None:
        assert run_bounded(call, case) == b"\x50\x50"
    else:
        with pytest.raises(expected) as caught:
            run_bounded(call, case)
        assert caught.value.operation == "i2c_read"
    if when == "after":
        inject()
        with pytest.raises(errors.DisconnectError):
            run_bounded(call, case)


# ---- Odd frames from the device -----------------------------------------------

# Answers to the call's request, by content: (name, replies built from the
# request id, the expected result or exception, discarded frames).
ODD_ANSWERS = {
    # rid - 1 is the id of the warm-up call made before.
    "late answer of an earlier id first": (lambda rid: [frame(rid - 1, I2C_READ, 0, b"\0\0\0\x99"),
                                                        frame(rid, I2C_READ, 0, b"\0\0\0\x50\x50")], b"\x50\x50", 1),
    "duplicate answer": (lambda rid: [frame(rid, I2C_READ, 0, b"\0\0\0\x50\x50"),
                                      frame(rid, I2C_READ, 0, b"\0\0\0\x66\x66")], b"\x50\x50", 1),
    "foreign id only": (lambda rid: [frame(rid + 7, I2C_READ, 0, b"\0\0\0\x50\x50")], errors.VelmoTimeoutError, 1),
    "truncated below the header": (lambda rid: [frame(rid, I2C_READ)[:5]], errors.VelmoTimeoutError, 1),
    "answer shorter than asked": (lambda rid: [frame(rid, I2C_READ, 0, b"\0\0\0\x50")], b"\x50", 0),
    "header only": (lambda rid: [frame(rid, I2C_READ)], b"", 0),
}


@pytest.mark.parametrize("case", ODD_ANSWERS)
def test_odd_answers(facade_factory, responder, case):
    build, expected, discarded = ODD_ANSWERS[case]
    device = facade_factory()
    assert device.i2c_read(0, 0x52, b"", 1, False) == b"\x52"  # warm-up
    responder.answer = lambda request: build(request_id(request))
    if isinstance(expected, bytes):
        assert device.i2c_read(0, 0x50, b"", 2, False) == expected
    else:
        with pytest.raises(expected):
            device.i2c_read(0, 0x50, b"", 2, False)
    wait_until(lambda: device.get_discarded_response_count() == discarded, "the discarded count")
    # The facade goes on working with the next call.
    responder.answer = answer_by_content
    assert device.i2c_read(0, 0x51, b"", 1, False) == b"\x51"


def test_packets_of_a_frame_whose_first_packet_was_lost_are_dropped(virtual_usb, plugged, facade_factory):
    device = facade_factory()
    collector = Collector()
    device.on_notification(collector)
    device_id, _ = plugged
    gpio = notification(GPIO, [4, 1, 1])
    virtual_usb.queue_input_report(device_id, input_reports(gpio)[0])
    # The tail of a frame whose first packet never arrived, twice: before the
    # fix it was glued to the frame delivered before it and delivered again.
    for _ in range(2):
        virtual_usb.queue_input_report(device_id, input_reports(b"\x01\x02\x03", first=False)[0])
    marker = notification(UART, [1, 0, 0x4D])
    virtual_usb.queue_input_report(device_id, input_reports(marker)[0])
    assert collector.next().payload == gpio
    assert collector.next().payload == marker
    assert collector.items.empty()


def test_malformed_packets_are_dropped_and_later_frames_arrive(virtual_usb, plugged, facade_factory):
    device = facade_factory()
    collector = Collector()
    device.on_notification(collector)
    device_id, _ = plugged
    long_frame = notification(UART, [100, 0] + list(range(100)))
    reports = input_reports(long_frame)
    virtual_usb.queue_input_report(device_id, reports[0])
    virtual_usb.queue_input_report(device_id, b"\xfe\x0f")  # a length that the report does not hold
    virtual_usb.queue_input_report(device_id, reports[1])  # the orphaned rest
    virtual_usb.queue_input_report(device_id, b"\x07")  # shorter than a header
    marker = notification(GPIO, [1, 1, 0])
    virtual_usb.queue_input_report(device_id, input_reports(marker)[0])
    assert collector.next().payload == marker
    assert collector.items.empty()


# ---- Callbacks ------------------------------------------------------------------


def test_blocking_call_from_the_callback_is_answered(facade_factory, responder):
    device = facade_factory(timeout_ms=-1)
    results = queue.Queue()

    def callback(note):
        results.put(device.i2c_read(0, 0x50 + note.pin_number, b"", 2, False))

    device.on_notification(callback)
    responder.send(notification(GPIO, [3, 1, 1]))
    assert results.get(timeout=DELIVERY_WAIT_S) == b"\x53\x53"


def test_slow_callback_loses_no_notification(virtual_usb, plugged, facade_factory):
    """The adapter sends 60 notifications, one every 2 ms, while the callback
    spends half a second on the first. hidapi keeps only 30 unread reports, so
    a reader stuck in the callback used to lose about half of them."""
    device_id, _ = plugged
    device = facade_factory()
    pins = []
    done = threading.Event()

    def callback(note):
        if not pins:
            time.sleep(0.5)
        pins.append(note.pin_number)
        if len(pins) == 60:
            done.set()

    device.on_notification(callback)
    for pin in range(60):
        virtual_usb.queue_input_report(device_id, input_reports(notification(GPIO, [pin, 1, 1]))[0])
        time.sleep(0.002)
    assert done.wait(DELIVERY_WAIT_S), f"only {len(pins)} of 60 delivered"
    assert pins == list(range(60))
    assert virtual_usb.stats(device_id).input_reports_dropped == 0
    assert device.get_dropped_notification_count() == 0


def test_no_notification_is_lost_while_another_python_thread_computes(virtual_usb, plugged, facade_factory):
    """The adapter streams notifications at 8,000/s (one per high-speed
    microframe) while another Python thread keeps the interpreter busy. The
    delivery thread must not need the interpreter lock once per notification,
    or it falls behind by a switch interval each time and the queue overflows."""
    device_id, _ = plugged
    device = facade_factory()
    scripted = virtual_usb.attach_adapter(device_id)
    count = 4000
    pins = []
    done = threading.Event()

    def callback(note):
        pins.append(note.pin_number)
        if len(pins) == count:
            done.set()

    device.on_notification(callback)
    stop = threading.Event()

    def compute():
        # Work that holds the interpreter lock for a while at a time, as
        # string, bytes or list work does, so every hand-over of the lock to
        # the delivery thread costs a wait.
        while not stop.is_set():
            ("x" * 100_000).upper()

    spinner = threading.Thread(target=compute)
    spinner.start()
    try:
        sent = scripted.stream(notification(GPIO, [5, 1, 1]), count, 125)
        assert sent == count
        delivered = done.wait(DELIVERY_WAIT_S * 4)
    finally:
        stop.set()
        spinner.join()
        scripted.detach()
    assert delivered, f"{len(pins)} of {count} delivered, {device.get_dropped_notification_count()} dropped"
    assert device.get_dropped_notification_count() == 0
    assert virtual_usb.stats(device_id).input_reports_dropped == 0


@pytest.mark.preload_only(reason="counts drops of the stand-in's input queue; real hidapi drops silently")
def test_notifications_beyond_the_queue_bound_are_counted_and_logged_once(facade_factory, responder, caplog):
    caplog.set_level(logging.WARNING, logger="rirevovozo.backend")
    device = facade_factory()
    gate = threading.Event()
    delivered = []

    def callback(note):
        delivered.append(note)
        gate.wait(DELIVERY_WAIT_S)

    device.on_notification(callback)
    dropped = 0
    for burst in range(2):  # a second overflow is counted, not logged again
        gate.clear()
        before = len(delivered)
        responder.send(notification(UART, [1, 0, 0x41]))
        wait_until(lambda: len(delivered) == before + 1, "the callback to be entered")
        for _ in range(1100 - 1):
            responder.send(notification(UART, [1, 0, 0x41]))
        # One in the callback, 1024 waiting, the rest dropped.
        dropped += 1100 - 1025
        wait_until(lambda: device.get_dropped_notification_count() == dropped, "the drops to be counted")
        gate.set()
        wait_until(lambda: len(delivered) == before + 1025, "the queued notifications")
    warnings = [r for r in caplog.records if r.name == "rirevovozo.backend" and r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert "dropped" in warnings[0].getMessage()


CALLBACK_BEHAVIOURS = ["raises", "blocks for a second", "stores a new callback", "calls disconnect"]


@pytest.mark.parametrize("behaviour", CALLBACK_BEHAVIOURS)
def test_callback_behaviours_never_stop_delivery_or_calls(facade_factory, responder, caplog, behaviour):
    caplog.set_level(logging.ERROR, logger="rirevovozo.backend")
    device = facade_factory()
    later = Collector()
    seen = []

    def callback(note):
        seen.append(note)
        if len(seen) > 1:
            later(note)
            return
        if behaviour == "raises":
            raise ValueError("callback failed on purpose")
        if behaviour == "blocks for a second":
            time.sleep(1.0)
        if behaviour == "stores a new callback":
            device.on_notification(later)
        if behaviour == "calls disconnect":
            device.disconnect()  # refused with RuntimeError, which is logged

    device.on_notification(callback)
    responder.send(notification(GPIO, [1, 1, 0]))
    # Calls are answered while the callback is busy.
    assert device.i2c_read(0, 0x50, b"", 1, False) == b"\x50"
    responder.send(notification(GPIO, [2, 1, 0]))
    assert later.next().pin_number == 2
    records = [r for r in caplog.records if r.name == "rirevovozo.backend" and r.levelno >= logging.ERROR]
    expected_errors = {"raises": ValueError, "calls disconnect": RuntimeError}
    if behaviour in expected_errors:
        assert [r.exc_info[0] for r in records] == [expected_errors[behaviour]]
    else:
        assert records == []


# ---- Connecting ------------------------------------------------------------------


def test_connect_to_another_name_while_connected(virtual_usb, plugged, facade_factory, responder):
    _, path = plugged
    other_path = virtual_usb.path(virtual_usb.add_device(unique_path("other"), serial_number="OTHER-1"))
    device = facade_factory()
    assert device.connect(path)  # the device already open
    assert device.connect("")  # any adapter: the open one will do
    assert device.connect_serial("ROBUST-1")
    assert not device.connect("/dev/no-such-adapter")
    with pytest.raises(errors.DisconnectError):
        device.set_usb_config(1, 1, 0)
    assert device.connect(path)
    assert not device.connect_serial("NO-SUCH-SERIAL")
    assert device.connect(other_path)  # switches to the other adapter
    assert device.connect(path)
    device.set_usb_config(1, 1, 0)


def test_bulk_interface_belongs_to_the_adapter_opened_by_path(virtual_usb):
    # Two adapters of one model at different USB ports; only the second has a
    # vendor bulk interface, and neither has a serial number.
    first = virtual_usb.add_device("1-3:1.0", product_id=PRODUCT_ID_64)
    second = virtual_usb.add_device("1-4.1:1.0", product_id=PRODUCT_ID_64)
    virtual_usb.add_vendor_bulk_interface(second)
    device = rirevovozo.DeviceFacade(timeout_ms=FACADE_TIMEOUT_MS)
    try:
        assert device.connect(virtual_usb.path(first))
        assert not device.is_bulk_transport_available()
        # The HID interface is claimed only on the first adapter (at the umockdev
        # tier the counter sees every claimed interface).
        assert virtual_usb.stats(second).claimed_interfaces == 0
        assert device.connect(virtual_usb.path(second))
        assert device.is_bulk_transport_available()
        # Both interfaces of the second adapter at the umockdev tier, where the
        # HID claim is counted too; only the bulk one at the preload tier.
        assert virtual_usb.stats(second).claimed_interfaces == (2 if vusb.TIER == "umockdev" else 1)
        assert virtual_usb.stats(first).claimed_interfaces == 0
    finally:
        device.disconnect()


# ---- Identity strings that are not UTF-8 -------------------------------------------


def test_identity_strings_that_are_not_utf8(plugged, facade_factory, responder):
    strings = {1: "Müller GmbH".encode("latin-1"), 2: b"Halberd \xff\xfe", 3: b"SN-1", 4: b"1.0", 5: b"A"}

    def answer(request):
        if command_of(request) == CMD.GET_USB_STRING:
            text = strings[request[4]]
            return [frame(request_id(request), CMD.GET_USB_STRING, 0, bytes([len(text) + 1]) + text)]
        return []

    responder.answer = answer
    info = facade_factory().get_device_info()
    assert info.manufacturer == "M\ufffdller GmbH"
    assert info.manufacturer_bytes == strings[1]
    assert info.product_name == "Halberd \ufffd\ufffd"
    assert info.product_name_bytes == strings[2]
    assert info.model is rirevovozo.DeviceModel.HALBERD
    assert info.serial_number == "SN-1" and info.serial_number_bytes == b"SN-1"
    assert (info.fw_version, info.hw_version) == ("1.0", "A")
    assert "Halberd" in repr(info)


# ---- Interpreter exit --------------------------------------------------------------

EXIT_SCRIPT = textwrap.dedent(
    """
    import sys, threading, time
    sys.path.insert(0, {tests!r})
    import vusb, rirevovozo

    lib = vusb.load()
    bus = vusb.VirtualUsb(lib)
    device_id = bus.add_device("/dev/exit-test", serial_number="EXIT")
    responder = bus.attach_responder(device_id, lambda request: [])
    facade = rirevovozo.DeviceFacade(timeout_ms=2000)
    assert facade.connect(bus.path(device_id))
    inside = threading.Event()

    def callback(note):
        inside.set()
        time.sleep(0.3)  # still running when the interpreter exits

    facade.on_notification(callback)
    for _ in range(50):
        responder.send(vusb.notification(0x1481, [1, 1, 0]))
    inside.wait(5)
    print("exiting", flush=True)
    """
)


@pytest.mark.parametrize("run", range(3))
def test_interpreter_exit_with_a_connected_facade_and_a_running_callback(vusb_lib, run):
    tests = os.path.dirname(os.path.abspath(__file__))
    result = subprocess.run(
        [sys.executable, "-c", EXIT_SCRIPT.format(tests=tests)],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ),
    )
    assert result.returncode == 0, result.stderr
    assert "exiting" in result.stdout
    assert "leak" not in result.stderr, result.stderr
