"""Fixtures for the tests of busio, digitalio and smbus2: a Device on the
virtual adapter (default scene) whose frames to the adapter are recorded,
so that a test can tell what was sent, and that a refused call sent nothing."""

from __future__ import annotations

import logging

import pytest

import rirevovozo
from rirevovozo.device import TrafficEvent


class Wire:
    """The commands sent to the adapter, by name, in order (from the trace log)."""

    def __init__(self, caplog: pytest.LogCaptureFixture) -> None:
        self._caplog = caplog

    def sent(self) -> list[str]:
        names = []
        for record in self._caplog.records:
            if record.name != "rirevovozo.trace":
                continue
            fields = record.getMessage().split()
            if len(fields) > 4 and fields[1] == ">":
                names.append(fields[4])
        return names

    def mark(self) -> int:
        return len(self.sent())

    def since(self, mark: int) -> list[str]:
        """The commands sent after `mark`, leaving out the bulk capability
        query that the first bulk transfer of a connection makes."""
        return [name for name in self.sent()[mark:] if name != "GET_BULK_CAPABILITIES"]


@pytest.fixture
def wire(caplog):
    # Before the device opens, so that it hands every frame to the log.
    caplog.set_level(logging.DEBUG, logger="rirevovozo.trace")
    return Wire(caplog)


@pytest.fixture
def dev(sim, wire):
    """A Device on the virtual adapter of ``sim``."""
    with rirevovozo.open(sim.path) as opened:
        yield opened


class Transfers:
    """The bus messages a Device carried (its traffic observer)."""

    def __init__(self) -> None:
        self.events: list[TrafficEvent] = []

    def __call__(self, event: TrafficEvent) -> None:
        self.events.append(event)

    def of(self, kind: str) -> list[TrafficEvent]:
        return [event for event in self.events if event.kind == kind]


@pytest.fixture
def transfers(dev):
    seen = Transfers()
    dev.add_observer(seen)
    yield seen
    dev.remove_observer(seen)
