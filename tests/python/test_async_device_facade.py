"""AsyncDeviceFacade through the virtual USB layer: sending statuses, raw
response delivery matched by the caller's ids, notifications, callback
lifetimes across disconnects, and callbacks that misbehave."""

from __future__ import annotations

import gc
import logging
import queue
import threading
import time

import pytest

import rirevovozo
import vusb
from commands import CMD
from conftest import DELIVERY_WAIT_S, Collector

SUCCESS = 0
NOT_CONNECTED = 0x4000
WRONG_REQUEST = 0x8000

I2C_READ = CMD.I2C_READ
SPI_TRANSFER = CMD.SPI_TRANSFER
GET_USB_STRING = CMD.GET_USB_STRING
I3C_INIT_BUS = CMD.I3C_INIT_BUS
GPIO_INTERRUPT = 0x1481


@pytest.fixture
def facade(adapter, adapter_device):
    """An AsyncDeviceFacade connected to the scripted adapter."""
    _, path = adapter_device
    device = rirevovozo.AsyncDeviceFacade()
    assert device.connect(path)
    yield device
    device.disconnect()


class FrameCollector(Collector):
    """A response callback keyed by transaction id."""

    def by_id(self, count: int) -> dict[int, bytes]:
        frames = {}
        for _ in range(count):
            frame = self.next()
            frames[int.from_bytes(frame[:2], "little")] = frame
        return frames

    def assert_nothing_more(self, wait_s: float = 0.2) -> None:
        time.sleep(wait_s)
        assert self.items.empty(), f"unexpected delivery: {self.items.get_nowait()!r}"


def test_responses_reach_the_callback_whole_and_match_the_callers_ids(adapter, facade):
    adapter.expect_command(I2C_READ, vusb.reply(I2C_READ, payload=b"\x02\x00\xca\xfe"))
    adapter.expect_command(SPI_TRANSFER, vusb.reply(SPI_TRANSFER, payload=b"\x03\x00\xaa\xbb\xcc"))
    responses = FrameCollector()
    facade.on_async_response(responses)

    assert facade.i2c_read(0x1234, 0, 0x50, b"\x00", 2, False) == SUCCESS
    assert facade.spi_transfer(0x0042, b"\x9f\x00\x00", 3) == SUCCESS

    frames = responses.by_id(2)
    assert frames[0x1234] == vusb.frame(0x1234, I2C_READ, payload=b"\x02\x00\xca\xfe")
    assert rirevovozo.decode_spi_transfer(frames[0x0042][6:]) == b"\xaa\xbb\xcc"
    sent = adapter.requests()
    assert [int.from_bytes(r[:2], "little") for r in sent] == [0x1234, 0x0042]
    assert [int.from_bytes(r[2:4], "little") for r in sent] == [I2C_READ, SPI_TRANSFER]


def test_a_header_only_response_is_delivered_and_a_shorter_frame_never(adapter, facade):
    responses = FrameCollector()
    facade.on_async_response(responses)
    adapter.push(vusb.frame(9, I2C_READ)[:5])
    adapter.push(vusb.frame(10, I2C_READ))
    # Frames are delivered in arrival order, so the 5-byte one would come first.
    assert responses.next() == vusb.frame(10, I2C_READ)
    responses.assert_nothing_more()


def test_an_answer_with_id_0_arrives_as_a_notification(adapter, facade):
    adapter.expect_command(GET_USB_STRING, vusb.reply(GET_USB_STRING, payload=b"\x04Acme"))
    responses = FrameCollector()
    notifications = Collector()
    facade.on_async_response(responses)
    facade.on_notification(notifications)

    assert facade.get_usb_string(0, 1) == SUCCESS

    delivered = notifications.next()
    assert isinstance(delivered, rirevovozo.Notification)
    assert delivered.payload == vusb.frame(0, GET_USB_STRING, payload=b"\x04Acme")
    responses.assert_nothing_more()


def test_notifications_become_their_typed_objects(adapter, facade):
    notifications = Collector()
    facade.on_notification(notifications)
    adapter.push(vusb.notification(GPIO_INTERRUPT, payload=[3, 1, 1]))
    delivered = notifications.next()
    assert isinstance(delivered, rirevovozo.GpioInterruptNotification)


def test_none_stops_responses_without_affecting_notifications(adapter, facade):
    responses = FrameCollector()
    notifications = Collector()
    facade.on_async_response(responses)
    facade.on_notification(notifications)
    facade.on_async_response(None)

    adapter.push(vusb.frame(5, I2C_READ))
    adapter.push(vusb.notification(GPIO_INTERRUPT, payload=[3, 1, 1]))
    assert isinstance(notifications.next(), rirevovozo.GpioInterruptNotification)
    responses.assert_nothing_more()


def test_responses_are_dropped_after_a_reconnect_until_a_callback_is_set_again(adapter, adapter_device, facade):
    _, path = adapter_device
    before = FrameCollector()
    facade.on_async_response(before)
    facade.disconnect()
    assert facade.connect(path)

    adapter.push(vusb.frame(1, I2C_READ))
    before.assert_nothing_more()

    after = FrameCollector()
    facade.on_async_response(after)
    adapter.push(vusb.frame(2, I2C_READ))
    assert after.next() == vusb.frame(2, I2C_READ)
    before.assert_nothing_more(0)


def test_a_raising_callback_is_logged_and_delivery_goes_on(adapter, facade, caplog):
    delivered = FrameCollector()

    def callback(frame: bytes) -> None:
        delivered(frame)
        if frame[0] == 1:
            raise ValueError("callback broke")

    facade.on_async_response(callback)
    with caplog.at_level(logging.ERROR, logger="rirevovozo.backend"):
        adapter.push(vusb.frame(1, I2C_READ))
        adapter.push(vusb.frame(2, I2C_READ))
        assert sorted(delivered.by_id(2)) == [1, 2]
    logged = [r.exc_info[1] for r in caplog.records if r.name == "rirevovozo.backend" and r.exc_info]
    assert any(isinstance(e, ValueError) and str(e) == "callback broke" for e in logged)


def test_a_callback_may_store_a_new_callback_and_send_commands(adapter, facade):
    adapter.expect_command(I2C_READ, vusb.reply(I2C_READ, payload=b"\x00\x00"))
    second = FrameCollector()
    statuses: queue.Queue = queue.Queue()

    def first(frame: bytes) -> None:
        facade.on_async_response(second)
        statuses.put(facade.i2c_read(77, 0, 0x50, b"", 0, False))

    facade.on_async_response(first)
    adapter.push(vusb.frame(1, I2C_READ))
    assert statuses.get(timeout=DELIVERY_WAIT_S) == SUCCESS
    assert int.from_bytes(second.next()[:2], "little") == 77


def test_a_slow_callback_does_not_lose_frames(adapter, facade):
    delivered = FrameCollector()

    def slow(frame: bytes) -> None:
        time.sleep(0.02)
        delivered(frame)

    facade.on_async_response(slow)
    for transaction_id in range(1, 21):
        adapter.push(vusb.frame(transaction_id, I2C_READ))
    ids = [int.from_bytes(delivered.next()[:2], "little") for _ in range(20)]
    assert ids == list(range(1, 21))
    assert facade.get_dropped_frame_count() == 0


def test_disconnect_from_a_callback_is_refused(adapter, facade):
    outcome: queue.Queue = queue.Queue()

    def callback(_frame: bytes) -> None:
        try:
            facade.disconnect()
            outcome.put("returned")
        except RuntimeError as error:
            outcome.put(str(error))

    facade.on_async_response(callback)
    adapter.push(vusb.frame(1, I2C_READ))
    assert "callback" in outcome.get(timeout=DELIVERY_WAIT_S)


def test_deleting_the_facade_from_its_own_callback_ends_cleanly(adapter, adapter_device):
    _, path = adapter_device
    holder = {"device": rirevovozo.AsyncDeviceFacade()}
    assert holder["device"].connect(path)
    done = threading.Event()

    def callback(_frame: bytes) -> None:
        holder.pop("device", None)
        done.set()

    holder["device"].on_async_response(callback)
    adapter.push(vusb.frame(1, I2C_READ))
    assert done.wait(DELIVERY_WAIT_S)
    gc.collect()


def test_deleting_a_connected_facade_from_another_thread_while_frames_arrive(adapter, adapter_device):
    _, path = adapter_device
    device = rirevovozo.AsyncDeviceFacade()
    assert device.connect(path)
    delivered = FrameCollector()
    device.on_async_response(delivered)
    device.on_notification(Collector())
    stop = threading.Event()

    def flood() -> None:
        transaction_id = 1
        while not stop.is_set():
            adapter.push(vusb.frame(transaction_id, I2C_READ))
            transaction_id = transaction_id % 0xFFFF + 1

    pusher = threading.Thread(target=flood)
    pusher.start()
    try:
        delivered.next()
        holder = [device]
        del device
        deleter = threading.Thread(target=holder.clear)
        deleter.start()
        deleter.join(DELIVERY_WAIT_S)
        assert not deleter.is_alive()
    finally:
        stop.set()
        pusher.join()


def test_a_facade_in_a_reference_cycle_with_its_callback_is_collected(adapter, adapter_device):
    _, path = adapter_device
    device = rirevovozo.AsyncDeviceFacade()
    assert device.connect(path)
    device.on_async_response(lambda frame: device)
    device.on_notification(lambda notification: device)
    del device
    gc.collect()


def test_commands_return_the_sending_status_and_never_raise():
    device = rirevovozo.AsyncDeviceFacade()
    calls = [
        lambda: device.reset_device(1),
        lambda: device.i2c_write(2, 0, 0x50, b"\x00", b"\x01", False),
        lambda: device.spi_transfer(3, b"\x01", 1),
        lambda: device.uart_init(
            4,
            rirevovozo.UartBaudRate.BAUD_115200,
            rirevovozo.UartHwHandshake.DISABLED,
            rirevovozo.UartParity.NONE,
            rirevovozo.UartDataSize.BITS_8,
            rirevovozo.UartStopBit.ONE,
        ),
        lambda: device.gpio_digital_write(5, 1, 1),
        lambda: device.i3c_sdr_read(6, 0x08, b"\x00", 4),
        lambda: device.i3c_ccc_getcaps(7, 0x08),
        lambda: device.i3c_ccc_setmrl_direct(8, 0x08, 64, ibi_length=4),
        lambda: device.i3c_ccc_setaasa(9, [0x50, 0x51]),
        lambda: device.i3c_init_bus(10, []),
    ]
    assert [call() for call in calls] == [NOT_CONNECTED] * len(calls)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda d: d.i2c_read(0x10000, 0, 0x50, b"", 1, False), id="id wider than 16 bits"),
        pytest.param(lambda d: d.i2c_read(1, 256, 0x50, b"", 1, False), id="bus wider than 8 bits"),
        pytest.param(lambda d: d.i2c_write(1, 0, 0x50, "text", b"", False), id="str for bytes"),
        pytest.param(lambda d: d.uart_init(1, 0, 0, 0, 0, 0), id="ints for uart enumerations"),
        pytest.param(lambda d: d.i3c_init_bus(1, [{"pid": b"\x01"}]), id="target without its keys"),
    ],
)
def test_bad_arguments_raise_before_anything_is_sent(call):
    with pytest.raises((TypeError, KeyError)):
        call(rirevovozo.AsyncDeviceFacade())


def test_i3c_init_bus_sends_the_targets_as_the_synchronous_class_does(adapter, facade):
    adapter.expect_command(I3C_INIT_BUS)
    target = {
        "static_address": 0x30,
        "dynamic_address": 0x08,
        "pid": bytes([0x0F, 0xFE, 0x10, 0, 0, 1]),
        "bcr": 0x06,
        "dcr": 0x00,
        "mwl": 256,
        "mrl": 256,
        "max_ibi_payload_length": 4,
        "configuration": 0,
    }
    assert facade.i3c_init_bus(0x0101, [target]) == SUCCESS
    deadline = time.monotonic() + DELIVERY_WAIT_S
    while adapter.request_count < 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    request = adapter.requests()[0]
    assert request[:4] == bytes([0x01, 0x01]) + I3C_INIT_BUS.to_bytes(2, "little")
    assert bytes([0x0F, 0xFE, 0x10, 0, 0, 1]) in request


def test_explicit_signatures_and_version():
    device = rirevovozo.AsyncDeviceFacade()
    assert device.i3c_init_bus.__doc__.startswith(
        "i3c_init_bus(self, id: int, targets: collections.abc.Sequence[dict[str, object]]) -> int"
    )
    assert device.i3c_ccc_entdaa.__doc__.startswith(
        "i3c_ccc_entdaa(self, id: int, targets: collections.abc.Sequence[dict[str, object]]) -> int"
    )
    assert device.get_version() == rirevovozo.__version__
    assert device.connect_serial("no such serial") is False
    assert device.is_bulk_transport_available() is False


SPI_TARGET_SET_FLASH_CONFIG = CMD.SPI_TARGET_SET_FLASH_CONFIG


def test_a_jedec_id_longer_than_8_bytes_returns_wrong_request_and_sends_nothing(adapter, facade):
    assert facade.spi_target_set_flash_config(3, 3, 256, 5000, bytes(range(9)), 0) == WRONG_REQUEST
    assert adapter.request_count == 0


def test_an_empty_jedec_id_is_sent_with_a_count_of_0(adapter, facade):
    adapter.expect_command(SPI_TARGET_SET_FLASH_CONFIG)
    assert facade.spi_target_set_flash_config(4, 3, 256, 5000, b"", 0) == SUCCESS
    deadline = time.monotonic() + DELIVERY_WAIT_S
    while adapter.request_count < 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    request = adapter.requests()[0]
    assert request[:4] == bytes([4, 0]) + SPI_TARGET_SET_FLASH_CONFIG.to_bytes(2, "little")
    # Address bytes, page size, write cycle, a count of 0, the zeroed 8-byte id field, flags.
    assert request[4:] == bytes([3]) + (256).to_bytes(2, "little") + (5000).to_bytes(4, "little") + bytes(1 + 8 + 1)


def test_target_commands_and_the_bulk_query_return_statuses_unconnected():
    device = rirevovozo.AsyncDeviceFacade()
    calls = [
        lambda: device.get_bulk_capabilities(1),
        lambda: device.i2c_target_init(2, 0, 0x50, 0, 0, 0),
        lambda: device.i2c_target_erase(3, 0, 0),
        lambda: device.spi_target_init(4, 0, 0, 0, 0, 0, 0),
        lambda: device.i3c_target_init(5, 0, bytes(6), 0x06, 0, 0x30),
        lambda: device.i3c_target_read_memory(6, 0, 16),
    ]
    assert [call() for call in calls] == [NOT_CONNECTED] * len(calls)
