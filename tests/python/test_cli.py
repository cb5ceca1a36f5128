"""The rirevovozo command on the virtual adapter: one table of cases per tool.

Each case is a command line (run after the optional set-up commands, on a
fresh adapter with the default scene), the expected standard output (text,
or a compiled pattern matched against the whole output), the exit code and,
for failures, the expected error line. The commands run in this process
(rirevovozo.cli.main) against an adapter plugged in by the test; the tests at
the end run the installed command through the virtual adapter's runner.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import io
import logging
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional, Union

import pytest

from rirevovozo import cli
from rirevovozo.cli import common, i2c as i2c_cli
from conftest import environment_without_simulator

ROOT = Path(__file__).resolve().parents[2]

PID1 = bytes.fromhex("0ffe10000001")


@dataclass
class Case:
    argv: str
    out: Union[str, re.Pattern[str]] = ""
    code: int = 0
    err: Optional[str] = None  # a text the error output must contain
    setup: tuple[str, ...] = ()
    stdin: str = ""
    action: Optional[Callable[..., None]] = None  # run on the simulation once a monitor is armed
    id: str = field(default="")

    def __str__(self) -> str:
        return self.id or self.argv


def grid(found: dict[int, str], first: int = 0x08, last: int = 0x77) -> str:
    lines = ["     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f"]
    for row in range(0, 0x80, 0x10):
        cells = "".join(
            "   " if not first <= a <= last else (found.get(a, f"{a:02x}") + " " if a in found else "-- ")
            for a in range(row, row + 16)
        )
        lines.append(f"{row:02x}: {cells}")
    return "\n".join(lines) + "\n"


def USAGE(message: str) -> dict[str, object]:
    return {"code": 1, "err": message}


def run_case(case: Case, sim, monkeypatch, capsys) -> None:
    def run(argv: str) -> int:
        monkeypatch.setattr(sys, "stdin", io.StringIO(case.stdin))
        return cli.main(["-d", sim.path, *argv.split()])

    for command in case.setup:
        assert run(command) == 0, (command, capsys.readouterr())
    capsys.readouterr()
    if case.action is not None:
        monkeypatch.setattr(common, "monitor_armed", lambda: case.action(sim))
    code = run(case.argv)
    out, err = capsys.readouterr()
    assert code == case.code, (out, err)
    if isinstance(case.out, re.Pattern):
        assert case.out.fullmatch(out), out
    else:
        assert out == case.out
    words = case.argv.split()
    if words[0].startswith("i2c") and "-y" not in words:  # i2c-tools ask first
        assert err.endswith("Continue? [Y/n] ") or err.endswith("Continue? [y/N] "), err
    elif case.err is not None:
        assert case.err in err, err
        # one readable line after the usage text
        assert err.rstrip("\n").splitlines()[-1].startswith("Error: "), err
    else:
        assert err == ""


def table(*cases: Case):
    return pytest.mark.parametrize("case", cases, ids=str)


# --------------------------------------------------------------------------- list and info


@table(
    Case("list", re.compile(r"\S+\tVIRTUAL-0001\tTREVET \(Trevet virtual adapter\)\tok\n")),
    Case("info", re.compile(
        r"path:          \S+\nmanufacturer:  rirevovozo\nproduct:       Trevet virtual adapter\n"
        r"model:         TREVET\nserial:        VIRTUAL-0001\nhardware:      virtual\nfirmware:      \S+\n"
        r"library:       1\.5\.1\nusb:           webusb \d, cdc \d, cdc mode \d\nbulk:          available\n"
        r"I2C voltage:   \d+ mV\nUART voltage:  \d+ mV\nSPI voltage:   \d+ mV\nGPIO voltage:  \d+ mV\n"
        r"I3C voltage:   \d+ mV, \d+ mV\n")),
    Case("info extra", **USAGE("unrecognized arguments: extra")),
)
def test_list_and_info(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


def test_info_asks_no_question_twice(sim, caplog, capsys):
    """Five round trips: firmware and hardware strings (the USB bus told the
    other three), the USB configuration, and one measurement each for the
    shared supply and the I3C supply."""
    with caplog.at_level(logging.DEBUG, logger="rirevovozo.trace"):
        assert cli.main(["-d", sim.path, "info"]) == 0
    sent = [r.getMessage().split()[4] for r in caplog.records
            if r.name == "rirevovozo.trace" and r.getMessage().split()[1] == ">"]
    assert sent == ["GET_USB_STRING", "GET_USB_STRING", "GET_USB_CONFIG", "GET_ANALOG_MEASUREMENTS",
                    "GET_ANALOG_MEASUREMENTS"], sent
    capsys.readouterr()


@pytest.mark.parametrize("device, code, err", [
    ("VIRTUAL-0001", 0, ""),
    ("NOPE", 1, "Error: cannot open the adapter: no adapter with serial number or path 'NOPE'\n"),
])
def test_device_from_environment(device, code, err, sim, monkeypatch, capsys):
    monkeypatch.setenv("RIREVOVOZO_DEVICE", device)
    assert cli.main(["i2cget", "-y", "0", "0x48", "0", "w"]) == code
    out, error = capsys.readouterr()
    assert (out, error) == (("0x0019\n", "") if code == 0 else ("", err))


@pytest.mark.parametrize("argv", ["list", "info", "i2cdetect -y 0"])
def test_no_adapter_says_what_to_do(argv, virtual_usb, monkeypatch, capsys):
    monkeypatch.delenv("RIREVOVOZO_DEVICE", raising=False)
    assert cli.main(argv.split()) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("Error: no adapter found") and err.count("\n") == 1, err
    for hint in ("sudo rirevovozo udev install", "rirevovozo --virtual COMMAND"):
        assert hint in err


def test_timeout_is_a_bus_error_with_the_status_name(sim, monkeypatch, capsys):
    from rirevovozo import virtual

    sim.set_fault(virtual.NO_ANSWER, count=-1)
    assert cli.main(["-d", sim.path, "--timeout", "200", "gpioget", "1"]) == 2
    assert capsys.readouterr().err == "Error: GPIO read failed: SDK_ERROR_TIMEOUT (0x2000)\n"


# --------------------------------------------------------------------------- I2C


@table(
    Case("i2cdetect -y 0", grid({0x48: "48", 0x50: "50"})),
    Case("i2cdetect -y B", grid({0x50: "50"})),
    Case("i2cdetect -y -a 1", grid({0x50: "50"}, 0x00, 0x7F)),
    Case("i2cdetect -y 0 0x48 0x50", grid({0x48: "48", 0x50: "50"}, 0x48, 0x50)),
    Case("i2cdetect -y -r 0 0x40 0x4f", grid({0x48: "48"}, 0x40, 0x4F)),
    Case("i2cdetect 1", "Aborting on user request.\n", stdin="n\n"),
    Case("i2cdetect 1", grid({0x50: "50"}), stdin="\n", id="i2cdetect 1 (confirmed)"),
    Case("i2cdetect -y 2", **USAGE("I2C bus '2' is out of range")),
    Case("i2cdetect -y 0 0x10", **USAGE("give both FIRST and LAST")),
    Case("i2cdetect -y 0 0x10 0x80", **USAGE("LAST '0x80' is invalid")),
    Case("i2cdetect -y 0 0x30 0x20", **USAGE("LAST '0x20' is invalid")),
    Case("i2cdetect -y", **USAGE("the following arguments are required: BUS")),
)
def test_i2cdetect(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


@table(
    Case("i2cget -y 1 0x50 0x00", "0xff\n"),
    Case("i2cget -y 0 0x48 0x00 w", "0x0019\n"),
    Case("i2cget -y 0 0x48 0x00 i 2", "0x19 0x00\n"),
    Case("i2cget -y 0 0x48", "0x19\n"),
    Case("i2cget -y 1 0x50 0x20 c", "0x5a\n", setup=("i2cset -y 1 0x50 0x20 0x5a",)),
    Case("i2cget -y 1 0x50 0x20 i", re.compile(r"0x5a( 0xff){31}\n"), setup=("i2cset -y 1 0x50 0x20 0x5a",)),
    Case("i2cget -y 0 0x51 0", code=2, err="Error: Read failed: FW_I2C_NACK_ADDRESS (0x0203)"),
    Case("i2cget -y -a 0 0x03", code=2, err="Error: Read failed: FW_I2C_NACK_ADDRESS (0x0203)"),
    Case("i2cget -y 0 0x80", **USAGE("chip address '0x80' is out of range (0x08-0x77)")),
    Case("i2cget -y 0 0x03", **USAGE("chip address '0x03' is out of range (0x08-0x77)")),
    Case("i2cget -y 0 0x50 0x100", **USAGE("data address '0x100' is invalid")),
    Case("i2cget -y 0 0x48 0 x", **USAGE("mode 'x' is invalid")),
    Case("i2cget -y 0 0x48 0 i 33", **USAGE("length '33' is invalid")),
    Case("i2cget -y 0 0x48 0 b 2", **USAGE("a length is only valid with mode i")),
    Case("i2cget -y zero 0x48", **USAGE("I2C bus 'zero' is out of range")),
)
def test_i2cget(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


@table(
    Case("i2cget -y 1 0x50 0x10", "0x42\n", setup=("i2cset -y 1 0x50 0x10 0x42",)),
    Case("i2cset -y -r 1 0x50 0x20 0xab", "Value 0xab written, readback matched\n"),
    Case("i2cset -y -r 1 0x50 0x20 0x1234 w", "Value 0x1234 written, readback matched\n"),
    Case("i2cset -y -r 0 0x48 0x00 0x12", "Warning - data mismatch - wrote 0x12, read back 0x19\n",
         id="read-only temperature register"),
    Case("i2cget -y 1 0x50 0x30 i 3", "0x01 0x02 0x03\n", setup=("i2cset -y 1 0x50 0x30 1 2 3 i",)),
    Case("i2cget -y 0 0x48", "0x50\n", setup=("i2cset -y 0 0x48 0x03",), id="mode c moves the pointer to T_OS"),
    Case("i2cset 1 0x50 0x10 0x42", "Aborting on user request.\n", stdin=""),
    Case("i2cset -y 0 0x51 0 1", code=2, err="Error: Write failed: FW_I2C_NACK_ADDRESS (0x0203)"),
    Case("i2cset -y 1 0x50 0x10 0x100", **USAGE("value '0x100' is invalid")),
    Case("i2cset -y 1 0x50 0x10 0x10000 w", **USAGE("value '0x10000' is invalid")),
    Case("i2cset -y 1 0x50 0x10 1 2", **USAGE("several values need mode i")),
    Case("i2cset -y 1 0x50 0x10 1 2 w", **USAGE("mode w takes exactly one value")),
    Case("i2cset -y 1 0x50 0x10 1 c", **USAGE("mode c takes no value")),
    Case("i2cset -y 1 0x90 0x10 1", **USAGE("chip address '0x90' is out of range")),
    Case("i2cset -y 1 0x50", **USAGE("the following arguments are required: DATA-ADDRESS")),
)
def test_i2cset(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


@table(
    Case("i2ctransfer -y 0 w2@0x50 0x01 0x00 r4", "0x11 0x22 0x33 0x44\n",
         setup=("i2ctransfer -y 0 w6@0x50 0x01 0x00 0x11 0x22 0x33 0x44",)),
    Case("i2ctransfer -y 1 w1@0x50 0x48 r8", "0x10 0x11 0x12 0x13 0x14 0x15 0x16 0x17\n",
         setup=("i2ctransfer -y 1 w9@0x50 0x48 0x10+",)),
    Case("i2ctransfer -y 1 w1@0x50 0x48 r4", "0x7f 0x7e 0x7d 0x7c\n", setup=("i2ctransfer -y 1 w5@0x50 0x48 0x7f-",)),
    Case("i2ctransfer -y 1 w1@0x50 0x48 r3", "0xaa 0xaa 0xaa\n", setup=("i2ctransfer -y 1 w4@0x50 0x48 0xaa=",)),
    Case("i2ctransfer -y 1 w1@0x50 0x48 r8", "0x00 0x50 0xb0 0x71 0xee 0x04 0x58 0xa0\n",
         setup=("i2ctransfer -y 1 w9@0x50 0x48 0p",), id="pseudo-random fill"),
    Case("i2ctransfer -v -y 1 w4@0x50 0x48 0xa5p r1@0x50",
         "msg 0: addr 0x50, write, len 4, buf 0x48 0xa5 0x97 0x33\nmsg 1: addr 0x50, read, len 1, buf 0xff\n"),
    Case("i2ctransfer -y 0 r2@0x48", "0x19 0x00\n"),
    Case("i2ctransfer -y 0 w1@0x48 0x00 r2 r1@0x50", "0x19 0x00\n0xff\n", id="address carried, two reads"),
    Case("i2ctransfer -v -y 1 w2@0x50 0x40 0x11 r1",
         "msg 0: addr 0x50, write, len 2, buf 0x40 0x11\nmsg 1: addr 0x50, read, len 1, buf 0xff\n"),
    Case("i2ctransfer 0 r1@0x48", "Aborting on user request.\n", stdin="\n", id="default answer is no"),
    Case("i2ctransfer -y 0 r1@0x51", code=2, err="Error: Sending messages failed: FW_I2C_NACK_ADDRESS (0x0203)"),
    Case("i2ctransfer -y 0 x2@0x50", **USAGE("invalid message description 'x2@0x50'")),
    Case("i2ctransfer -y 0 w2@0x50 0x00", **USAGE("message 'w2@0x50' needs 2 data bytes")),
    Case("i2ctransfer -y 0 r2", **USAGE("no address given for 'r2'")),
    Case("i2ctransfer -y 0 w1@0x50 0x100", **USAGE("invalid data byte '0x100'")),
    Case("i2ctransfer -y 0 r1@0x80", **USAGE("chip address '0x80' is out of range")),
    Case("i2ctransfer -y 0 r0@0x50", **USAGE("invalid length in 'r0@0x50'")),
    Case("i2ctransfer -y 0 r1025@0x50", **USAGE("invalid length in 'r1025@0x50'")),
)
def test_i2ctransfer(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


@pytest.mark.parametrize("words, expected", [
    ("w8@0x50 0p", "00 50 b0 71 ee 04 58 a0"),  # i2ctransfer(8): "0p means 0x00, 0x50, 0xb0, ..."
    ("w6@0x50 0xffp", "ff e3 0a 3c 68 01"),
    ("w6@0x50 0x10 0x2ap", "10 2a 7c e8 00 50"),
    ("w1@0x50 0x42p", "42"),
    ("w3@0x50 0xfe+", "fe ff 00"),
    ("w3@0x50 0x01-", "01 00 ff"),
    ("w3@0x50 07=", "07 07 07"),
    ("w4@0x50 1 2 3 4", "01 02 03 04"),
])
def test_i2ctransfer_fills_a_message_as_i2c_tools_do(words, expected):
    (message,) = i2c_cli.parse_messages(words.split(), False, common.Parser(prog="i2ctransfer"))
    assert message.data == bytes.fromhex(expected)


# --------------------------------------------------------------------------- SPI and UART


@table(
    Case("spi transfer -r 3 0x9f", "0xff 0xef 0x40 0x18\n"),
    Case("spi transfer 0x9f 0 0 0", "0xff 0xef 0x40 0x18\n"),
    Case("spi transfer -m 3 -f 20000000 0x05 0", "0xff 0x00\n"),
    Case("spi transfer 0x05 0", "0xff 0x02\n", setup=("spi transfer 0x06",), id="write enable sets WEL"),
    Case("spi transfer -c 4 0x9f", **USAGE("chip select '4' is invalid")),
    Case("spi transfer -m 4 0x9f", **USAGE("SPI mode '4' is invalid")),
    Case("spi transfer 0x100", **USAGE("byte '0x100' is invalid")),
    Case("spi transfer", **USAGE("nothing to transfer")),
    Case("spi transfer -r 1020 0x9f 0 0 0", re.compile(r"0xff 0xef 0x40 0x18( 0x[0-9a-f]{2}){1020}\n"),
         id="1024 bytes, the most one transfer clocks"),
    Case("spi transfer -r 1021 0x9f 0 0 0", **USAGE("transfer of 1025 bytes is too long (4 BYTEs and -r 1021)")),
    Case("spi transfer -r 1025", **USAGE("transfer of 1025 bytes is too long")),
    Case("spi", **USAGE("required: ACTION")),
)
def test_spi(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


def test_spi_chip_select_reaches_its_chip(sim, capsys):
    sim.attach("[[spi.flash]]\nchip_select = 2\nsize = 1048576\njedec_id = [0xC2, 0x20, 0x14]\n")
    for chip_select, jedec in (("2", "0xc2 0x20 0x14"), ("0", "0xef 0x40 0x18")):
        assert cli.main(["-d", sim.path, "spi", "transfer", "-c", chip_select, "-r", "3", "0x9f"]) == 0
        assert capsys.readouterr() == (f"0xff {jedec}\n", "")


@table(
    Case("uart send hello world"),
    Case("uart send --hex 0x68 0x69"),
    Case("uart monitor -n 1 --send ping", re.compile(r"\d+\.\d{9}\t70 69 6e 67\t'ping'\n")),
    Case("uart monitor -n 1 --hex --send 0x00 -b 9600 --format 7E2", re.compile(r"\d+\.\d{9}\t00\n")),
    Case("uart monitor --idle-timeout 100", "", id="nothing arrives"),
    Case("uart send -b 1234 x", **USAGE("baud rate '1234' is not supported")),
    Case("uart send --format 9N1 x", **USAGE("format '9N1' is invalid")),
    Case("uart send --hex 0x100", **USAGE("byte '0x100' is invalid")),
    Case("uart send", **USAGE("the following arguments are required: DATA")),
)
def test_uart(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


# --------------------------------------------------------------------------- GPIO


def drive(*steps: tuple[int, int]) -> Callable[..., None]:
    def act(sim) -> None:
        for pin, level in steps:
            sim.gpio_drive(pin, level)

    return act


@table(
    Case("gpioget 2", '"2"=active\n', setup=("gpioset 1=1",)),
    Case("gpioget 2 GPIO4", '"2"=inactive "GPIO4"=active\n', setup=("gpioset 1=0 3=on",)),
    Case("gpioget --numeric 4 2", "0 1\n", setup=("gpioset GPIO3=inactive gpio1=true",)),
    Case("gpioget -u -l 6", "6=active\n", setup=("gpioset 5=0",)),
    Case("gpioget -u 6", "6=inactive\n", setup=("gpioset -l 5=active",)),
    Case("gpioget -a 1", '"1"=active\n', setup=("gpioset 1=1",), id="as-is keeps the output"),
    Case("gpioget 7", **USAGE("unknown line '7'")),
    Case("gpioset 1=2", **USAGE("invalid assignment '1=2'")),
    Case("gpioset 1", **USAGE("invalid assignment '1'")),
    Case("gpioset 0=1", **USAGE("unknown line '0'")),
)
def test_gpioget_gpioset(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


@table(
    Case("gpiomon -n 1 -e rising 2", re.compile(r'\d+\.\d{9}\trising\t"2"\n'), action=drive((1, 1))),
    Case("gpiomon -n 2 4", re.compile(r'\d+\.\d{9}\trising\t"4"\n\d+\.\d{9}\tfalling\t"4"\n'),
         action=drive((3, 1), (3, 0))),
    Case("gpiomon -n 1 -e falling -u GPIO6", re.compile(r"\d+\.\d{9}\tfalling\tGPIO6\n"),
         action=drive((5, 1), (5, 0))),
    Case("gpiomon -n 1 1 2", re.compile(r'\d+\.\d{9}\trising\t"(1|2)"\n'), action=drive((0, 1))),
    Case("gpiomon --idle-timeout 100 2", "", id="no edge"),
    Case("gpiomon -e up 2", **USAGE("argument -e/--edges: invalid choice: 'up'")),
    Case("gpiomon 9", **USAGE("unknown line '9'")),
)
def test_gpiomon(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


# --------------------------------------------------------------------------- I3C

TABLE = (
    "STATIC  DYNAMIC  PID                BCR   DCR     MWL   MRL  IBI\n"
    "0x30    0x08     0f:fe:10:00:00:01  0x06  0x00    256   256    8\n"
    "-       0x09     0f:fe:10:00:00:02  0x00  0x00    256   256    8\n"
)
DAA = ("i3c daa",)


@table(
    Case("i3c daa", TABLE),
    Case("i3c list", TABLE, setup=DAA),
    Case("i3c list", TABLE.splitlines(keepends=True)[0], id="i3c list before DAA"),
    Case("i3c daa --rate PUSH_PULL_1_MHZ_DC_40", TABLE),
    Case("i3c daa --rate FAST", **USAGE("unknown rate 'FAST'")),
    Case("i3c", **USAGE("required: ACTION")),
)
def test_i3c_daa_and_list(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


@table(
    Case("i3c ccc getpid 0x08", "0f:fe:10:00:00:01\n", setup=DAA),
    Case("i3c ccc GETBCR 0x08", "0x06\n", setup=DAA),
    Case("i3c ccc i3c_ccc_getdcr 0x09", "0x00\n", setup=DAA),
    Case("i3c ccc getmwl 0x08", "64\n", setup=(*DAA, "i3c ccc setmwl_direct 0x08 64")),
    Case("i3c ccc getmwl 0x09", "32\n", setup=(*DAA, "i3c ccc setmwl_broadcast 32")),
    Case("i3c ccc getmrl 0x08", "256 8\n", setup=DAA),
    Case("i3c ccc getmrl 0x08", "128 4\n", setup=(*DAA, "i3c ccc setmrl_direct 0x08 128 4")),
    Case("i3c ccc rstdaa", "", setup=DAA),
    Case("i3c ccc getpid 0x20", code=2, err="Error: GETPID failed: FW_I3C_NACK_ADDRESS (0x060B)", setup=DAA),
    Case("i3c ccc getpid 0x08", code=2, err="Error: GETPID failed: FW_INTERFACE_NOT_INITIALIZED (0x0006)",
         id="before the controller is set up"),
    Case("i3c ccc bogus", **USAGE("unknown CCC 'bogus'")),
    Case("i3c ccc getpid", **USAGE("getpid needs TARGET")),
    Case("i3c ccc getpid 0x80", **USAGE("TARGET '0x80' is invalid")),
    Case("i3c ccc getpid 0x08 0x09", **USAGE("too many arguments for getpid")),
    Case("i3c ccc setmwl_direct 0x08 0x10000", **USAGE("MWL '0x10000' is invalid")),
    Case("i3c ccc setaasa", **USAGE("setaasa needs STATIC...")),
)
def test_i3c_ccc(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


@table(
    Case("i3ctransfer -a 0x08 -w 0x00 -r 3",
         "Success on message 0\nSuccess on message 1\n  received data:\n    0x00\n    0x11\n    0x22\n",
         setup=(*DAA, "i3ctransfer -a 0x08 -w 0x00,0x00,0x11,0x22")),  # register 0x00, then the data
    Case("i3ctransfer -a 0x08 -w 0x20,1,2,3,4,5,6,7 -r 2",
         "Success on message 0\nSuccess on message 1\n  received data:\n    0x00\n    0x00\n", setup=DAA,
         id="a write too long to go ahead of the read"),
    Case("i3ctransfer -a 0x08 -w 0x20 -r 8",
         "Success on message 0\nSuccess on message 1\n  received data:\n"
         + "".join(f"    0x{b:02x}\n" for b in (1, 2, 3, 4, 5, 6, 7, 0)),
         setup=(*DAA, "i3ctransfer -a 0x08 -w 0x20,1,2,3,4,5,6,7 -r 2"), id="the long write went out"),
    Case("i3ctransfer -a 0x08 -w 0xde,0xad", "Success on message 0\n", setup=DAA),
    Case("i3ctransfer -a 0x09 -r 1", "Success on message 0\n  received data:\n    0x00\n", setup=DAA),
    Case("i3ctransfer -a 0x20 -r 3", code=2, err="Error: transfer failed on message 0: FW_I3C_NACK_ADDRESS (0x060B)",
         setup=DAA),
    Case("i3ctransfer -a 0x08", **USAGE("give at least one -w or -r")),
    Case("i3ctransfer -a 0x80 -r 1", **USAGE("address '0x80' is invalid")),
    Case("i3ctransfer -a 0x08 -w 0x100", **USAGE("data byte '0x100' is invalid")),
    Case("i3ctransfer -a 0x08 -w ,", **USAGE("empty write")),
    Case("i3ctransfer -r 1", **USAGE("the following arguments are required: -a/--address")),
)
def test_i3ctransfer(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


@table(
    Case("i3cmon -n 1", re.compile(r"\d+\.\d{9}\tibi\t0x08\t2a\n"), setup=DAA,
         action=lambda sim: sim.ibi(PID1, b"\x2a")),
    Case("i3cmon -n 1", re.compile(r"\d+\.\d{9}\thot-join\t0f:fe:20:00:00:09\tbcr 0x06\tdcr 0xc5\taddress 0x[0-9a-f]{2}\n"),
         setup=DAA, action=lambda sim: sim.hot_join(bytes.fromhex("0ffe20000009"), bcr=0x06, dcr=0xC5),
         id="hot-join"),
    Case("i3cmon --idle-timeout 100", "", id="quiet bus"),
    Case("i3cmon -n x", **USAGE("argument -n/--num-events: invalid int value: 'x'")),
)
def test_i3cmon(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


GONE = "Error: the adapter went away (unplugged?)"


def unplug(sim) -> None:
    sim.unplug()


# The idle timeouts only bound the damage should the monitor miss the unplug:
# it then ends with exit code 0 instead of waiting for ever.
@table(
    Case("gpiomon --idle-timeout 30000 2", code=2, err=GONE, action=unplug, id="gpiomon"),
    Case("uart monitor --idle-timeout 30000", code=2, err=GONE, action=unplug, id="uart monitor"),
    Case("i3cmon --idle-timeout 30000", code=2, err=GONE, action=unplug, id="i3cmon"),
)
def test_monitors_end_when_the_adapter_goes_away(case, sim, monkeypatch, capsys):
    run_case(case, sim, monkeypatch, capsys)


# --------------------------------------------------------------------------- global options


@pytest.mark.parametrize("argv, message", [
    (["--timeout", "x", "list"], "argument --timeout: invalid int value: 'x'"),
    (["--timeout", "0", "list"], "timeout 0 ms is out of range (1-3600000)"),
    (["info", "--timeout", "-5"], "timeout -5 ms is out of range (1-3600000)"),
    (["frobnicate"], "argument COMMAND: invalid choice: 'frobnicate'"),
    ([], "the following arguments are required: COMMAND"),
    (["--trace-format", "csv", "list"], "argument --trace-format: invalid choice: 'csv'"),
])
def test_usage_errors_exit_1_before_touching_the_adapter(argv, message, capsys):
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert err.startswith("usage: rirevovozo")
    assert err.splitlines()[-1].startswith(f"Error: {message}")


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version_is_the_package_version(flag, capsys):
    try:
        import tomllib
    except ModuleNotFoundError:  # Python 3.10
        import tomli as tomllib

    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert importlib.metadata.version("rirevovozo") == declared
    assert cli.main([flag]) == 0
    assert capsys.readouterr() == (f"rirevovozo {declared}\n", "")


def _command_paths() -> list[list[str]]:
    """The top command and every command and action under it, as argv."""

    def walk(parser: argparse.ArgumentParser, path: list[str]):
        yield path
        for action in parser._actions:
            if isinstance(action, argparse._SubParsersAction):
                for name, sub in action.choices.items():
                    yield from walk(sub, [*path, name])

    return list(walk(cli.build_parser()[0], []))


@pytest.mark.parametrize("path", _command_paths(), ids=lambda path: " ".join(path) or "rirevovozo")
def test_help_is_plain_text(path, capsys):
    assert cli.main([*path, "--help"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("usage: rirevovozo")
    assert "``" not in out
    assert not re.search(r"::\s*$", out, re.MULTILINE), out
    assert not re.search(r":(class|meth|func|mod):`", out), out


TRACE_FULL = "Error: cannot write the trace /dev/full: No space left on device"


@pytest.mark.skipif(not Path("/dev/full").exists(), reason="no /dev/full")
@pytest.mark.parametrize("argv, out, code, err", [
    ("i2cget -y 0 0x48", "0x19\n", 1, [TRACE_FULL]),
    ("--trace-format pcap i2cget -y 0 0x48 0 w", "0x0019\n", 1, [TRACE_FULL]),
    ("spi transfer -r 3 0x9f", "0xff 0xef 0x40 0x18\n", 1, [TRACE_FULL]),
    ("uart send hi", "", 1, [TRACE_FULL]),
    ("i2cget -y 0 0x51", "", 2, ["Error: Read failed: FW_I2C_NACK_ADDRESS (0x0203)", TRACE_FULL]),
])
def test_a_trace_that_cannot_be_written_keeps_the_result(sim, capsys, argv, out, code, err):
    assert cli.main(["-d", sim.path, "--trace", "/dev/full", *argv.split()]) == code
    assert capsys.readouterr() == (out, "".join(line + "\n" for line in err))


def test_options_may_follow_the_command(sim, capsys):
    assert cli.main(["i2cget", "-y", "0", "0x48", "-d", sim.path, "--timeout", "500"]) == 0
    assert capsys.readouterr().out == "0x19\n"


def test_udev_print_shows_the_rule(capsys):
    assert cli.main(["udev"]) == 0
    text = capsys.readouterr().out
    assert 'ATTR{idVendor}=="1209"' in text and 'TAG+="uaccess"' in text
    assert all(line.startswith("#") for line in text.splitlines() if "plugdev" in line and "GROUP" in line)


def test_udev_install_with_plugdev(tmp_path, capsys):
    assert cli.main(["udev", "install", "--plugdev", "--rules-dir", str(tmp_path)]) == 0
    text = (tmp_path / "70-rirevovozo.rules").read_text()
    active = [line for line in text.splitlines() if line and not line.startswith("#")]
    assert len(active) == 4 and sum('GROUP="plugdev", MODE="0660"' in line for line in active) == 2


# --------------------------------------------------------------------------- through the runner


def _command(*argv: str, cwd=None, input_text: str = "", **variables: str) -> subprocess.CompletedProcess[str]:
    env = environment_without_simulator()  # the runner preloads what it needs
    env.pop(cli.VIRTUAL_MARKER, None)
    env.pop("RIREVOVOZO_DEVICE", None)
    env.update(variables)
    return subprocess.run([sys.executable, "-m", "rirevovozo.cli", *argv], env=env, cwd=cwd, input=input_text,
                          capture_output=True, text=True, timeout=60)


def test_virtual_runs_the_command_on_the_default_scene(virtual_library):
    result = _command("--virtual", "i2cdetect", "-y", "0", "0x48", "0x50")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == grid({0x48: "48", 0x50: "50"}, 0x48, 0x50)


@pytest.mark.parametrize("argv, code, out, err", [
    (["i2cget", "-y", "1", "0x49", "0", "w"], 0, "0x80f5\n", ""),  # -10.5 degrees: 0xF5 0x80
    (["i2cget", "-y", "0", "0x48"], 2, "", "Error: Read failed: FW_I2C_NACK_ADDRESS (0x0203)\n"),
    (["i2cget", "-y", "0", "0x148"], 1, "", "Error: chip address '0x148' is out of range (0x08-0x77)\n"),
])
def test_virtual_with_a_scene_file(virtual_library, tmp_path, argv, code, out, err):
    scene = tmp_path / "desk.toml"
    scene.write_text("[[i2c.lm75]]\nbus = 1\naddress = 0x49\ntemperature = -10.5\n")
    result = _command("--virtual", str(scene), *argv)
    assert result.returncode == code, result.stderr
    assert result.stdout == out
    assert result.stderr.endswith(err)


@pytest.mark.parametrize("scene_text, message", [
    (None, "cannot read the scene"),
    ("[[i2c.eeprom]]\nbus = 1\naddress = 0x51\nsize = 4096\npage_size = 30\n", "does not divide the size 4096"),
])
def test_virtual_with_a_bad_scene_is_an_open_error(tmp_path, scene_text, message):
    scene = tmp_path / "bad.toml"
    if scene_text is not None:
        scene.write_text(scene_text)
    result = _command("--virtual", str(scene), "i2cdetect", "-y", "1")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("Error: ") and message in result.stderr


@pytest.mark.parametrize("choice, variable, code", [
    ("NOPE", False, 1),
    ("NOPE", True, 1),
    ("VIRTUAL-0001", False, 0),
    ("VIRTUAL-0001", True, 0),
    ("PATH", False, 0),
])
def test_virtual_honours_the_device_choice(virtual_library, choice, variable, code):
    if choice == "PATH":
        listed = _command("--virtual", "list")
        assert listed.returncode == 0, listed.stderr
        choice = listed.stdout.split("\t")[0]
    if variable:
        result = _command("--virtual", "i2cget", "-y", "0", "0x48", RIREVOVOZO_DEVICE=choice)
    else:
        result = _command("--virtual", "-d", choice, "i2cget", "-y", "0", "0x48")
    assert result.returncode == code, result.stderr
    if code:
        assert result.stdout == ""
        assert result.stderr.startswith(
            f"Error: cannot open the adapter: no adapter with serial number or path {choice!r}")
        assert result.stderr.count("\n") == 1
    else:
        assert (result.stdout, result.stderr) == ("0x19\n", "")


@pytest.mark.parametrize("present", [(), ("libvirtual_usb.so",), ("libvirtual_adapter.so",)])
def test_virtual_without_its_libraries_is_an_open_error(tmp_path, present):
    from rirevovozo import virtual

    for name in present:
        (tmp_path / name).write_bytes(b"")
    result = _command("--virtual", "i2cdetect", "-y", "0", **{virtual.LIBDIR_VARIABLE: str(tmp_path)})
    assert result.returncode == 1
    out, err = result.stdout, result.stderr
    assert out == ""
    assert err.startswith("Error: cannot open the virtual adapter: ") and err.count("\n") == 1, err
    for name in ("libvirtual_usb.so", "libvirtual_adapter.so"):
        assert (str(tmp_path / name) in err) is (name not in present), err


@pytest.mark.parametrize("argv", [
    ["--virtual", "i2cdetect", "-y", "0"],
    ["--virtual", "i3c", "daa"],
    ["--help"],
    ["udev"],
])
def test_a_closed_output_ends_the_command_quietly(virtual_library, argv):
    # As when piped into head: the reader is gone before the first line.
    reader, writer = os.pipe()
    os.close(reader)
    env = environment_without_simulator()
    env.pop(cli.VIRTUAL_MARKER, None)
    try:
        result = subprocess.run([sys.executable, "-m", "rirevovozo.cli", *argv], env=env, stdout=writer,
                                stderr=subprocess.PIPE, text=True, timeout=60)
    finally:
        os.close(writer)
    assert result.stderr == ""
    assert result.returncode != 0  # like the shell's own tools: ended by SIGPIPE
