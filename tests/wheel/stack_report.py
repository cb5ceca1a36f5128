"""pytest plugin for runs inside the wheel's environment: when the session
ends, writes the hidapi, libusb and libudev files mapped into the process to
the file named by RIREVOVOZO_STACK_REPORT, one a line, so that the caller
can tell which copies the tests ran on."""

from __future__ import annotations

import os
import re

_LIBRARY = re.compile(r"/lib(hidapi|usb-1|udev)[^/]*$")


def pytest_sessionfinish(session, exitstatus):  # noqa: ARG001 - the hook's signature
    report = os.environ.get("RIREVOVOZO_STACK_REPORT")
    if not report:
        return
    with open("/proc/self/maps") as maps:
        files = {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}
    with open(report, "w") as out:
        out.writelines(f"{name}\n" for name in sorted(files) if _LIBRARY.search(name))
