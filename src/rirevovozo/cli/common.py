"""What every command shares: argument parsing that exits 1, number parsing,
opening the adapter, and turning failures into one line and an exit code."""

from __future__ import annotations

import argparse
import os
import sys
import time

from .. import errors

TYPE_CHECKING = False
if TYPE_CHECKING:
    import queue
    from typing import Any, Callable, NoReturn, Optional

    from ..device import Device

#: Exit codes, as i2c-tools use them.
EXIT_OK = 0
EXIT_USAGE = 1  # malformed arguments, or the adapter could not be opened
EXIT_BUS = 2  # the adapter reported a failed operation

#: Called (without arguments) once a monitor is armed: the tests play their
#: events into the monitor from here.
monitor_armed: Callable[[], None] = lambda: None

#: How often a monitor with nothing to show looks whether the adapter is still
#: plugged in. No notification says that it went away, and the look is a scan
#: of the host's USB device list, not a command to the adapter.
PRESENCE_CHECK_S = 0.5

#: The way on without hardware, as this tool offers it.
WITHOUT_HARDWARE = "without hardware, run the command on the virtual adapter: rirevovozo --virtual COMMAND ..."


class UsageError(Exception):
    """Malformed arguments: printed with the usage line; exit code 1."""

    def __init__(self, message: str, usage: str = "") -> None:
        super().__init__(message)
        self.usage = usage


class OpenError(Exception):
    """The adapter could not be opened; exit code 1."""


class BusError(Exception):
    """An operation failed on the adapter; exit code 2."""


def _terminal_columns() -> int:
    """The width shutil.get_terminal_size() gives: $COLUMNS, else the
    terminal's, else 80."""
    try:
        columns = int(os.environ.get("COLUMNS", "0"))
    except ValueError:
        columns = 0
    stdout = sys.__stdout__
    if columns <= 0 and stdout is not None:
        try:
            columns = os.get_terminal_size(stdout.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns if columns > 0 else 80


class Parser(argparse.ArgumentParser):
    """argparse, but malformed arguments end with exit code 1 (as in i2c-tools),
    raised rather than exiting so that callers in the same process go on.
    Every parser takes the adapter options, so they may come before or after
    the command's name."""

    def __init__(self, *args: Any, top: bool = False, placeholder: bool = False, **kwargs: Any) -> None:
        # The formatter at the width argparse would choose, given to it: else
        # argparse imports shutil (and with it bz2, lzma and zlib) to ask,
        # since it makes a formatter for every option it adds, and most
        # commands never print help.
        formatter = kwargs.get("formatter_class", argparse.HelpFormatter)
        kwargs["formatter_class"] = lambda prog: formatter(prog, width=_terminal_columns() - 2)
        super().__init__(*args, **kwargs)
        # A placeholder only names a command in the top parser's --help.
        if not placeholder:
            add_adapter_options(self, suppress=not top)

    def error(self, message: str) -> NoReturn:
        raise UsageError(message, self.format_usage())

    def usage_error(self, message: str) -> NoReturn:
        self.error(message)


def add_adapter_options(parser: argparse.ArgumentParser, suppress: bool) -> None:
    # Only the top parser sets defaults, so an option given before the
    # command's name is not overwritten by the command's parser.
    default = argparse.SUPPRESS if suppress else None
    group = parser.add_argument_group("adapter options")
    group.add_argument("-d", "--device", metavar="SERIAL_OR_PATH", default=default,
                       help="the adapter (default: $RIREVOVOZO_DEVICE, else the first one)")
    group.add_argument("--virtual", metavar="SCENE", nargs="?", default=default,
                       help="run on the virtual adapter (default scene, or a TOML scene file)")
    group.add_argument("--timeout", type=int, metavar="MS", default=argparse.SUPPRESS if suppress else 2000,
                       help="answer timeout in milliseconds (default 2000)")
    group.add_argument("--trace", metavar="FILE", default=default,
                       help="write I2C/SPI/UART traffic to FILE (sigrok protocoldata text; pcap for *.pcap)")
    group.add_argument("--trace-format", choices=("protocoldata", "pcap"), default=default,
                       help="trace format (default: from the file name)")


def number(text: str, what: str, low: int, high: int, parser: Parser) -> int:
    """An integer in C notation (0x.. hex, 0.. octal, decimal) within [low, high]."""
    value = parse_int(text)
    if value is None or not low <= value <= high:
        parser.usage_error(f"{what} {text!r} is invalid (0x{low:02x}-0x{high:02x})" if high < 0x10000
                           else f"{what} {text!r} is invalid")
    return value


def int_in(text: str, what: str, low: int, high: int, parser: Parser) -> int:
    """An integer in C notation within [low, high], which a refusal names in decimal."""
    value = parse_int(text)
    if value is None or not low <= value <= high:
        parser.usage_error(f"{what} {text!r} is invalid ({low}-{high})")
    return value


def parse_int(text: str) -> Optional[int]:
    text = text.strip()
    import re

    if re.fullmatch(r"0[0-7]+", text):
        return int(text, 8)
    try:
        return int(text, 0)
    except ValueError:
        return None


def describe(error: BaseException) -> str:
    """One line: the status name and value of an adapter error, else the message."""
    if isinstance(error, errors.VelmoError):
        status = error.status_code
        name = getattr(status, "name", None)
        value = error.status_value
        text = f"{name} (0x{value:04X})" if name and value is not None else str(error)
        return text
    return str(error)


def bus_failure(what: str, error: BaseException) -> BusError:
    return BusError(f"Error: {what} failed: {describe(error)}")


class Session:
    """The adapter of one command: opened on first use, closed at the end."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self._device: Optional[Device] = None
        self._trace: Any = None
        #: Why the trace could not be written (the command itself goes on).
        self.trace_error: Optional[str] = None

    @property
    def device(self) -> Device:
        if self._device is None:
            self._device = self._open()
        return self._device

    def _open(self) -> Device:
        # Here, not at the top: the native module must not load before the
        # virtual USB layer is underneath it (--virtual).
        from ..device import NoAdapterError, no_adapter_message, open as open_device

        args = self.args
        try:
            device = open_device(args.device, virtual=_virtual_run() or None, timeout_ms=args.timeout)
        except NoAdapterError as error:
            raise OpenError(f"Error: {no_adapter_message(WITHOUT_HARDWARE)}") from error
        except PermissionError as error:
            raise OpenError(f"Error: cannot open the adapter: {error}") from error
        except (ConnectionError, OSError, RuntimeError) as error:
            raise OpenError(f"Error: cannot open the adapter: {error}") from error
        if args.trace:
            from ..trace import open_trace

            try:
                self._trace = open_trace(args.trace, args.trace_format)
            except (OSError, ValueError) as error:
                device.close()
                raise OpenError(f"Error: cannot write the trace: {error}") from error
            device.add_observer(self._record)
        return device

    def _record(self, event: Any) -> None:
        """Hands an event to the trace writer. A trace that cannot be written
        is given up and reported at the end: it must not cost the command its
        result."""
        trace = self._trace
        if trace is None:
            return
        try:
            trace(event)
        except OSError as error:
            self._trace = None
            self._trace_failed(error)
            try:
                trace.close()
            except OSError:
                pass

    def _trace_failed(self, error: OSError) -> None:
        if self.trace_error is None:
            self.trace_error = f"Error: cannot write the trace {self.args.trace}: {error.strerror or error}"

    def close(self) -> None:
        if self._device is not None:
            self._device.close()
            self._device = None
        trace, self._trace = self._trace, None
        if trace is not None:
            try:
                trace.close()
            except OSError as error:
                self._trace_failed(error)


def _virtual_run() -> bool:
    """True when the command was re-run under the virtual adapter's runner."""
    return os.environ.get("RIREVOVOZO_CLI_VIRTUAL") == "1"


def confirm(prompt: str, default: bool) -> bool:
    """i2c-tools' question before touching the bus; end of input says no."""
    sys.stderr.write(prompt)
    sys.stderr.flush()
    answer = sys.stdin.readline()
    if not answer:
        return False
    answer = answer.strip().lower()
    if not answer:
        return default
    return answer.startswith("y")


class Monitor:
    """Collects notifications for the monitor commands, in arrival order."""

    def __init__(self, device: Device) -> None:
        import queue

        self.items: queue.Queue[Any] = queue.Queue()
        self._empty = queue.Empty
        self._device = device

    def __call__(self, note: Any) -> None:
        self.items.put((time.monotonic(), note))

    def events(self, idle_timeout_ms: Optional[int]) -> Any:
        """Yields (timestamp, notification) until the idle timeout passes
        without one (forever when None), or Ctrl-C. Raises BusError when the
        adapter goes away meanwhile."""
        idle = None if idle_timeout_ms is None else idle_timeout_ms / 1000
        monitor_armed()
        last = time.monotonic()
        while True:
            wait = PRESENCE_CHECK_S
            if idle is not None:
                left = last + idle - time.monotonic()
                if left <= 0:
                    return
                wait = min(wait, left)
            try:
                item = self.items.get(timeout=wait)
            except self._empty:
                if not self._device.is_present():
                    raise BusError("Error: the adapter went away (unplugged?)") from None
                continue
            last = time.monotonic()
            yield item


def run_guarded(body: Callable[[], int], session: Session) -> int:
    """Runs a command body and maps failures to a line on stderr and a code.
    A trace that could not be written is reported last, after what the
    command printed, and makes a successful command exit 1."""
    try:
        code = _run_body(body, session)
    finally:
        session.close()
    if session.trace_error is not None:
        sys.stdout.flush()
        print(session.trace_error, file=sys.stderr)
        if code == EXIT_OK:
            code = EXIT_USAGE
    return code


def _run_body(body: Callable[[], int], session: Session) -> int:
    try:
        return body()
    except UsageError:
        raise
    except OpenError as error:
        print(error, file=sys.stderr)
        return EXIT_USAGE
    except BusError as error:
        print(error, file=sys.stderr)
        return EXIT_BUS
    except errors.VelmoError as error:
        print(f"Error: {error.operation or 'operation'} failed: {describe(error)}", file=sys.stderr)
        return EXIT_BUS
    except KeyboardInterrupt:
        return EXIT_OK
