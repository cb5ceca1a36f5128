"""``rirevovozo-labgrid-exporter``: labgrid's exporter, knowing the adapter.

It takes labgrid-exporter's arguments and exporter file; a group there may
hold ``RirevovozoAdapter`` entries (with the resource's ``serial`` and
``path``, and two settings of the export: ``listen``, the address its service
listens on, default all; ``speed``, the UART's baud rate for console clients,
default 115200)::

    bench-1:
      RirevovozoAdapter:
        serial: "SN1234"

The exporter publishes the adapter while it is on the USB bus. While a
place holding it is acquired, it runs :mod:`rirevovozo.remote` for it (as it
runs ser2net for a serial port), publishes that service's ports with a fresh
token, and stops it when the place is released or the adapter goes away. A
service that ended by itself is started again at the next look; one that
cannot start (the adapter going away meanwhile, or refusing this user) is
tried again after a second, then after twice as long each time up to
:data:`RETRY_MAX_S`, and meanwhile the place has no service (its drivers
raise NoResourceFoundError).
"""

from __future__ import annotations

import os
import re
import secrets
import select
import subprocess
import sys
import time
from typing import Any, Optional

import attr
from labgrid.remote import exporter
from labgrid.remote.exporter import ResourceExport

from .labgrid import RirevovozoAdapter
from .remote import READY, TOKEN_VARIABLE

__all__ = ["RirevovozoAdapterExport", "main"]

#: How long the service may take to open the adapter and listen.
START_TIMEOUT_S = 30.0
#: How long it may take to end once told to.
STOP_TIMEOUT_S = 5.0
#: The longest wait before trying again to start a service that did not start.
RETRY_MAX_S = 30.0


@attr.s(eq=False)
class RirevovozoAdapterExport(ResourceExport):  # type: ignore[misc]
    """Exports a :class:`RirevovozoAdapter` as a ``NetworkRirevovozoAdapter``."""

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self.listen = str(self.local_params.pop("listen", ""))
        self.speed = int(self.local_params.pop("speed", 115200))
        self.local = RirevovozoAdapter(target=None, name=None, **self.local_params)
        self.data["cls"] = "NetworkRirevovozoAdapter"
        self.child: Optional[subprocess.Popen[bytes]] = None
        self.calls_port: Optional[int] = None
        self.console_port: Optional[int] = None
        self.token = ""
        self._restarts = 0
        self._retry_at: Optional[float] = None
        self._retry_delay = 1.0

    def __del__(self) -> None:
        if getattr(self, "child", None) is not None:
            self._stop(None)

    def _get_start_params(self) -> dict[str, Any]:
        # A service that ended by itself, or is due to be tried again, makes
        # a change, so that labgrid's poll starts it (again).
        if self.child is not None and self.child.poll() is not None:
            self._restarts += 1
        elif self.child is None and self._retry_at is not None and time.monotonic() >= self._retry_at:
            self._retry_at = None
            self._restarts += 1
        found = self.local.found
        return {"path": found.path if found else None, "restarts": self._restarts}

    def _get_params(self) -> dict[str, Any]:
        found = self.local.found
        return {
            "host": self.host,
            "port": self.console_port,
            "speed": self.speed,
            "protocol": "rfc2217",
            "calls_port": self.calls_port,
            "token": self.token,
            "serial": found.serial if found else self.local.serial,
            "path": found.path if found else self.local.path,
            "model": found.model if found else None,
            "usb_port": found.usb_port if found else None,
        }

    def _start(self, start_params: dict[str, Any]) -> None:
        assert self.child is None
        token = secrets.token_hex(16)
        # It ends when its standard input closes: with this process, however this ends.
        command = [sys.executable, "-m", "rirevovozo.remote", "--device", start_params["path"],
                   "--listen", self.listen, "--speed", str(self.speed), "--end-with-stdin"]
        self.logger.info("starting the adapter's service: %s", " ".join(command))
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 env=dict(os.environ, **{TOKEN_VARIABLE: token}))
        assert child.stdout is not None
        try:
            line = _first_line(child, START_TIMEOUT_S)
            ports = re.fullmatch(re.escape(READY) + r" calls (\d+) console (\d+)", line)
        except BaseException:
            _end(child)
            raise
        finally:
            child.stdout.close()  # it writes nothing more there
        if ports is None:
            # Not marked broken, as labgrid would for an exception: the
            # adapter may have gone and come back meanwhile.
            _end(child)
            self._retry_at = time.monotonic() + self._retry_delay
            self.logger.warning("the adapter's service for %s did not start (exit code %s); trying again in %.0f s",
                                start_params["path"], child.returncode, self._retry_delay)
            self._retry_delay = min(2 * self._retry_delay, RETRY_MAX_S)
            return
        self._retry_delay = 1.0
        self.child = child
        self.token = token
        self.calls_port = int(ports.group(1))
        self.console_port = int(ports.group(2))
        self.logger.info("serving %s: calls on port %d, console on port %d", start_params["path"], self.calls_port,
                         self.console_port)

    def _stop(self, start_params: Optional[dict[str, Any]]) -> None:
        child, self.child = self.child, None
        self.calls_port = self.console_port = None
        self.token = ""
        self._retry_at = None
        self._retry_delay = 1.0
        if child is not None:
            _end(child)
            self.logger.info("stopped the adapter's service (exit code %s)", child.returncode)


def _first_line(child: subprocess.Popen[bytes], timeout: float) -> str:
    """The first line `child` prints ("" when it ends first or takes too long)."""
    assert child.stdout is not None
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([child.stdout], [], [], left)[0]:
            return ""
        piece = os.read(child.stdout.fileno(), 256)
        if not piece:
            return ""
        line += piece
    return line.decode(errors="replace").strip()


def _end(child: subprocess.Popen[bytes]) -> None:
    if child.stdin is not None:
        child.stdin.close()
    child.terminate()
    try:
        child.wait(STOP_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


def main() -> None:
    """labgrid-exporter with the adapter's export registered."""
    exporter.exports["RirevovozoAdapter"] = RirevovozoAdapterExport
    exporter.main()


if __name__ == "__main__":
    main()
