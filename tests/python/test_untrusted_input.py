"""Arbitrary device bytes through the Python layer: the payload decoders and
the notification objects built from whatever frame arrives. Every input must
give a consistent value or the wrong-response error, never a crash or bytes
from outside the input (the ASan run of this suite checks the latter)."""

from __future__ import annotations

import random

import pytest

import rirevovozo
import vusb
from conftest import Collector
from rirevovozo import errors

CASES = 5000
ATTRIBUTES = [
    "payload", "pid", "bcr", "dcr", "dynamic_address", "address", "kind", "target_address", "memory_address",
    "event", "payload_length", "chip_select", "port", "connector_type", "data", "pin_number", "triggered_edge",
    "logic_level",
]
NOTIFICATION_CODES = [0x1982, 0x1981, 0x1481, 0x1081, 0x0481, 0x0A81, 0x0E81, 0x1A81, 0x0407]


def random_bytes(rng: random.Random, longest: int) -> bytes:
    return bytes(rng.getrandbits(8) for _ in range(rng.randrange(longest + 1)))


def test_decode_i2c_scan_splits_or_refuses_any_payload():
    rng = random.Random(1)
    for _ in range(CASES):
        payload = random_bytes(rng, 24)
        try:
            result = rirevovozo.decode_i2c_scan(payload)
        except errors.ProtocolError as error:
            assert error.status_code is rirevovozo.StatusCode.SDK_ERROR_WRONG_RESPONSE
            assert len(payload) < 3 or len(payload) - 3 < payload[1] + 2 * payload[2]
            continue
        count7, count10 = payload[1], payload[2]
        assert result.addresses_7bit == frozenset(payload[3 : 3 + count7])
        tens = payload[3 + count7 : 3 + count7 + 2 * count10]
        assert result.addresses_10bit == frozenset(int.from_bytes(tens[i : i + 2], "little") for i in range(0, len(tens), 2))


def test_decode_spi_transfer_cuts_or_refuses_any_payload():
    rng = random.Random(2)
    for _ in range(CASES):
        payload = random_bytes(rng, 12)
        if rng.random() < 0.5 and len(payload) >= 2:
            payload = (len(payload) - 2 - rng.randrange(2)).to_bytes(2, "little", signed=True) + payload[2:]
        try:
            data = rirevovozo.decode_spi_transfer(payload)
        except errors.ProtocolError:
            assert len(payload) < 2 or len(payload) - 2 < int.from_bytes(payload[:2], "little")
            continue
        assert data == payload[2 : 2 + int.from_bytes(payload[:2], "little")]


@pytest.fixture
def listening(adapter, adapter_device):
    """An AsyncDeviceFacade collecting notifications from the scripted adapter."""
    _, path = adapter_device
    device = rirevovozo.AsyncDeviceFacade()
    assert device.connect(path)
    collector = Collector()
    device.on_notification(collector)
    yield collector
    device.disconnect()


def test_notification_objects_from_arbitrary_frames(adapter, listening):
    rng = random.Random(3)
    frames = []
    for _ in range(300):
        code = rng.choice(NOTIFICATION_CODES)
        frames.append(vusb.notification(code, random_bytes(rng, 40), status=rng.getrandbits(16)))
    for frame in frames:
        adapter.push(frame)
    for frame in frames:
        notification = listening.next()
        assert isinstance(notification, rirevovozo.Notification)
        # The whole frame stays readable through the base class, whatever the kind.
        assert rirevovozo.Notification.payload.fget(notification) == frame
        for name in ATTRIBUTES:
            value = getattr(notification, name, None)
            if isinstance(value, bytes) and name != "payload":
                # Byte fields are cut from the frame, never longer than what it holds.
                assert len(value) <= len(frame)
