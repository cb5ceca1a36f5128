"""The pytest plugin, driven by pytest's own pytester: test files and options
in, outcomes and messages out.

Most runs are in this process (it has the virtual USB layer underneath); the
ones that check how the plugin puts the layer underneath by itself, and
pytest-xdist's workers, run pytest as a process of its own without it.
"""

from __future__ import annotations

import json
import os
import shutil
from pathlib import Path

import pytest

# Loaded here, once: pytester's in-process runs drop the modules they import
# when they end, and the native module cannot be loaded a second time.
import rirevovozo.device  # noqa: F401  # isort: skip
from conftest import environment_without_simulator, plug_virtual_adapter

pytest_plugins = ["pytester"]

# ---------------------------------------------------------------------- test files

HEADER = '''
import queue

import pytest
from rirevovozo import GpioInterruptNotification, I2cBus, I2cPullUp, UartRxNotification
import rirevovozo


def i2c_up(dev):
    dev.i2c_controller_init(I2cBus.A, 400_000, I2cPullUp.KOHM_4_7)
    dev.i2c_controller_init(I2cBus.B, 400_000, I2cPullUp.KOHM_4_7)
'''

TEMPERATURE = '''
def test_temperature(rirevovozo_device):
    i2c_up(rirevovozo_device)
    assert rirevovozo_device.read_register(I2cBus.A, 0x48, 0x00, 2) == b"\\x19\\x00"
'''

CONTROL = '''
def test_gpio_edge_from_outside(rirevovozo_device, virtual_adapter):
    notes = queue.Queue()
    rirevovozo_device.on_notification(notes.put)
    rirevovozo_device.gpio_configure_pin(1, 0)
    rirevovozo_device.gpio_configure_interrupt(1, 1)
    virtual_adapter.gpio_drive(1, 1)
    note = notes.get(timeout=5)
    assert isinstance(note, GpioInterruptNotification) and note.pin_number == 1
'''

# Reads the temperature the scene (if any) sets; the default scene's is 25.0.
SCENE_TEMPERATURE = '''
@pytest.mark.rirevovozo_scene("scenes/cold.toml")
def test_cold(rirevovozo_device):
    i2c_up(rirevovozo_device)
    assert rirevovozo_device.read_register(I2cBus.B, 0x49, 0x00, 2) == b"\\xf5\\x80"
    assert rirevovozo_device.get_device_info().serial_number == "COLD-1"


def test_default(rirevovozo_device):
    assert rirevovozo_device.get_device_info().serial_number == "VIRTUAL-0001"
'''
COLD_SCENE = 'model = 64\n[identity]\nserial = "COLD-1"\n[[i2c.lm75]]\nbus = 1\naddress = 0x49\ntemperature = -10.5\n'

OPTION_SCENE = '''
def test_cold(rirevovozo_device):
    i2c_up(rirevovozo_device)
    assert rirevovozo_device.read_register(I2cBus.B, 0x49, 0x00, 2) == b"\\xf5\\x80"
'''


def marked_scene(path: str) -> str:
    return f'''
@pytest.mark.rirevovozo_scene({path!r})
def test_marked(rirevovozo_device):
    pass


def test_unmarked(rirevovozo_device):
    pass
'''


BAD_SCENE = "model = 1024\n\n[[spi.flash]]\nchip_select = 7\nsize = 4096\n"


def eeprom_state(marker: str) -> str:
    """Two tests: the first writes the bus B EEPROM, the second tells
    whether the write is still there (shared) or not (fresh)."""
    return f'''
{marker}
def test_1_write(rirevovozo_device):
    i2c_up(rirevovozo_device)
    # Polls the address through the write cycle, as on the part.
    rirevovozo_device.eeprom_write(I2cBus.B, 0x50, 0x10, b"\\xa5", page_size=8, address_bytes=1)
    assert rirevovozo_device.read_register(I2cBus.B, 0x50, 0x10, 1) == b"\\xa5"


{marker}
def test_2_read(rirevovozo_device):
    i2c_up(rirevovozo_device)
    kept = rirevovozo_device.read_register(I2cBus.B, 0x50, 0x10, 1) == b"\\xa5"
    assert kept is {"True" if "shared" in marker else "False"}
'''


CLOSED_AFTER_FAILURE = '''
seen = {}


def test_1_fails(rirevovozo_device, virtual_adapter):
    seen["device"] = rirevovozo_device
    seen["path"] = virtual_adapter.path
    assert False, "on purpose"


def test_2_was_closed():
    assert seen["device"].closed
    assert seen["path"] not in [a.path for a in rirevovozo.list_adapters()], "the failed test's adapter is unplugged"
'''

# What a recording has to carry: answers, bulk payloads both ways, control
# calls (also one that raised), notifications caused by the host and by the
# control API.
RECORDED = HEADER + TEMPERATURE + CONTROL + '''
def test_uart_loopback(rirevovozo_device):
    notes = queue.Queue()
    rirevovozo_device.on_notification(notes.put)
    rirevovozo_device.uart_init(rirevovozo.UartBaudRate.BAUD_115200, rirevovozo.UartHwHandshake.DISABLED,
                                rirevovozo.UartParity.NONE, rirevovozo.UartDataSize.BITS_8,
                                rirevovozo.UartStopBit.ONE)
    rirevovozo_device.uart_send_message(b"echo")
    note = notes.get(timeout=5)
    assert isinstance(note, UartRxNotification) and note.data == b"echo"


def test_bulk_both_ways(rirevovozo_device):
    i2c_up(rirevovozo_device)
    rirevovozo_device.i2c_write_bulk(I2cBus.A, 0x50, b"\\x00\\x40", bytes(range(64)))
    rirevovozo_device.wait_for_ack(I2cBus.A, 0x50)  # the EEPROM's write cycle
    assert rirevovozo_device.i2c_read_bulk(I2cBus.A, 0x50, b"\\x00\\x40", 64) == bytes(range(64))


def test_control_results_and_errors(rirevovozo_device, virtual_adapter):
    i2c_up(rirevovozo_device)
    virtual_adapter.attach_eeprom(1, 0x57, size=128, page_size=16)
    assert 0x57 in rirevovozo_device.i2c_scan_bus(I2cBus.B).addresses_7bit
    with pytest.raises(ValueError, match="no I2C device"):
        virtual_adapter.detach_i2c(1, 0x33)
    with pytest.raises(ValueError):
        virtual_adapter.attach_lm75(1, 0x49, temperature=float("nan"))
'''
RECORDED_TESTS = 5


def recorded(directory: Path, test: str) -> Path:
    return directory / "test_rec.py" / f"{test}.jsonl"


def edit_events(directory: Path, test: str, change) -> None:
    """Rewrites the events of a recording through `change(events) -> events`
    (the end line is counted again)."""
    path = recorded(directory, test)
    header, *events, _ = path.read_text().splitlines()
    events = change([json.loads(line) for line in events])
    path.write_text("\n".join([header, *map(json.dumps, events), json.dumps({"end": len(events)})]) + "\n")


def change_request(events):
    """The I2C read of the temperature asks another register."""
    read = next(e for e in events if e.get("command") == "I2C_READ" and e["event"] == "send")
    frame = bytearray.fromhex(read["frame"])
    frame[8] ^= 0x01
    read["frame"] = frame.hex()
    return events


def append_request(events):
    return events + [dict(e, t=e["t"] + 1) for e in events[-2:]]


def drop_last_exchange(events):
    return events[:-2]


def change_control(events):
    control = next(e for e in events if e["event"] == "control")
    control["args"] = [1, 0]
    return events


def write_text(text: str):
    def change(directory: Path, test: str) -> None:
        recorded(directory, test).write_text(text)
    return change


def newer_version(directory: Path, test: str) -> None:
    path = recorded(directory, test)
    lines = path.read_text().splitlines()
    lines[0] = lines[0].replace('"version": 1', '"version": 2')
    path.write_text("\n".join(lines) + "\n")


def truncated(directory: Path, test: str) -> None:
    path = recorded(directory, test)
    path.write_text("\n".join(path.read_text().splitlines()[:-1]) + "\n")


def another_tests(directory: Path, test: str) -> None:
    recorded(directory, test).write_text(recorded(directory, "test_uart_loopback").read_text())


def events_edit(change):
    return lambda directory, test: edit_events(directory, test, change)


# ---------------------------------------------------------------------- fixtures


@pytest.fixture
def clean_bus(virtual_library, vusb_lib):
    """The virtual USB bus empty before and after: the inner runs plug their own."""
    vusb_lib.vusb_reset()
    yield virtual_library
    vusb_lib.vusb_reset()


@pytest.fixture
def files(pytester):
    def make(**texts: str) -> None:
        for name, text in texts.items():
            path = pytester.path / name.replace("__", "/")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
    return make


def run(pytester, *options: str):
    return pytester.runpytest_inprocess("-p", "no:cacheprovider", "-rs", *options)


# ---------------------------------------------------------------------- options and fixtures


@pytest.mark.parametrize("texts, options, outcomes, lines", [
    pytest.param({"test_a.py": HEADER + TEMPERATURE + CONTROL}, ["--rirevovozo-virtual"], dict(passed=2),
                 ["rirevovozo: virtual adapter, default scene"], id="virtual by option"),
    pytest.param({"test_a.py": HEADER + OPTION_SCENE, "cold.toml": COLD_SCENE}, ["--rirevovozo-virtual=cold.toml"],
                 dict(passed=1), ["rirevovozo: virtual adapter, scene cold.toml"], id="scene by option"),
    pytest.param({"test_a.py": HEADER + OPTION_SCENE, "cold.toml": COLD_SCENE}, ["--rirevovozo-virtual", "cold.toml"],
                 dict(passed=1), [], id="scene after the option"),
    pytest.param({"test_a.py": HEADER + TEMPERATURE + CONTROL}, [], dict(skipped=2),
                 ["SKIPPED * no adapter found*--rirevovozo-device SERIAL_OR_PATH*--rirevovozo-virtual*"] * 2,
                 id="skipped without an adapter"),
    pytest.param({"tests__test_a.py": HEADER + SCENE_TEMPERATURE, "tests__scenes__cold.toml": COLD_SCENE},
                 ["--rirevovozo-virtual"], dict(passed=2), [], id="scene per test"),
    pytest.param({"test_a.py": HEADER + marked_scene("nowhere.toml")}, ["--rirevovozo-virtual"],
                 dict(errors=1, passed=1), ["*nowhere.toml: cannot read the scene*"], id="missing scene"),
    pytest.param({"test_a.py": HEADER + marked_scene("bad.toml"), "bad.toml": BAD_SCENE}, ["--rirevovozo-virtual"],
                 dict(errors=1, passed=1), ["*bad.toml:4: key 'spi.flash[[]0[]].chip_select'*"], id="invalid scene"),
    pytest.param({"test_a.py": HEADER + eeprom_state("")}, ["--rirevovozo-virtual"], dict(passed=2), [],
                 id="fresh adapter per test"),
    pytest.param({"test_a.py": HEADER + eeprom_state("@pytest.mark.rirevovozo_shared")}, ["--rirevovozo-virtual"],
                 dict(passed=2), [], id="shared adapter"),
    pytest.param({"test_a.py": HEADER + CLOSED_AFTER_FAILURE}, ["--rirevovozo-virtual"], dict(passed=1, failed=1),
                 ["*AssertionError: on purpose*"], id="closed after a failure"),
])
def test_options_and_fixtures(clean_bus, pytester, files, texts, options, outcomes, lines):
    files(**texts)
    result = run(pytester, *options)
    result.assert_outcomes(**outcomes)
    result.stdout.fnmatch_lines(lines, consecutive=False)


@pytest.mark.parametrize("options, message", [
    (["--rirevovozo-virtual", "--rirevovozo-replay", "."], "*--rirevovozo-replay answers from recordings*"),
    (["--rirevovozo-device", "X", "--rirevovozo-virtual"], "*name two adapters*"),
    (["--rirevovozo-virtual", "test_a.py"], "*'test_a.py' is no scene file*pytest test_a.py --rirevovozo-virtual*"),
    (["--rirevovozo-virtual=bad.toml"], "*--rirevovozo-virtual: bad.toml:4: key 'spi.flash[[]0[]].chip_select'*"),
    (["--rirevovozo-replay", "nowhere"], "*nowhere is no directory of recordings*"),
])
def test_usage_errors_stop_the_run_with_the_reason(clean_bus, pytester, files, options, message):
    files(**{"test_a.py": HEADER + TEMPERATURE, "bad.toml": BAD_SCENE})
    result = run(pytester, *options)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([message])


def test_real_adapter_by_option_skips_virtual_only_tests_and_replays_without_it(
        clean_bus, vusb_lib, pytester, files):
    files(**{"test_rec.py": HEADER + TEMPERATURE + CONTROL})
    adapter = plug_virtual_adapter(clean_bus, vusb_lib)
    try:
        result = run(pytester, "--rirevovozo-device", adapter.path, "--rirevovozo-record", "rec")
    finally:
        adapter.close()
    result.assert_outcomes(passed=1, skipped=1)
    result.stdout.fnmatch_lines(["SKIPPED * needs the virtual adapter (run with --rirevovozo-virtual)*"])
    # Nothing plugged in now: the replay needs neither the adapter nor the virtual one.
    result = run(pytester, "--rirevovozo-replay", "rec")
    result.assert_outcomes(passed=1, skipped=1)
    result.stdout.fnmatch_lines(["SKIPPED * skipped when it was recorded: needs the virtual adapter*"])
    header = json.loads(recorded(pytester.path / "rec", "test_temperature").read_text().splitlines()[0])
    assert header["virtual"] is False and header["test"] == "test_rec.py::test_temperature"


def readme_test_file() -> str:
    """The test file the README shows in "Testing your code with pytest"."""
    import re

    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    found = re.search(r"```python\n(# tests/test_board.py\n.*?)```", readme, re.S)
    assert found, "the README's pytest example is gone"
    return found.group(1)


@pytest.mark.parametrize("options, outcomes", [
    ([], dict(skipped=3)),
    (["--rirevovozo-virtual", "--rirevovozo-record", "recordings"], dict(passed=3)),
])
def test_the_readmes_example_runs_as_shown(clean_bus, pytester, files, options, outcomes):
    files(**{"tests__test_board.py": readme_test_file(),
             "tests__scenes__freezer.toml": "[[i2c.lm75]]\nbus = 0\naddress = 0x48\ntemperature = -18\n"})
    run(pytester, *options).assert_outcomes(**outcomes)
    if "--rirevovozo-record" in options:
        run(pytester, "--rirevovozo-replay", "recordings").assert_outcomes(**outcomes)


# ---------------------------------------------------------------------- record and replay


@pytest.fixture(scope="module")
def recorded_once(tmp_path_factory):
    """Where the first test that needs the recordings keeps them for the others."""
    return tmp_path_factory.mktemp("recorded")


@pytest.fixture
def recording(clean_bus, pytester, files, recorded_once):
    """The tests of RECORDED, recorded on the virtual adapter into rec/."""
    files(**{"test_rec.py": RECORDED})
    directory = pytester.path / "rec"
    if any(recorded_once.iterdir()):
        shutil.copytree(recorded_once, directory)
        return directory
    result = run(pytester, "--rirevovozo-virtual", "--rirevovozo-record", "rec")
    result.assert_outcomes(passed=RECORDED_TESTS)
    shutil.copytree(directory, recorded_once, dirs_exist_ok=True)
    return directory


def test_record_then_replay_passes_with_every_kind_of_event(recording, pytester):
    names = sorted(p.name for p in (recording / "test_rec.py").iterdir())
    assert len(names) == RECORDED_TESTS and all(name.endswith(".jsonl") for name in names)
    kinds = {json.loads(line).get("event") for line in recorded(recording, "test_bulk_both_ways").read_text()
             .splitlines()}
    assert {"send", "receive", "bulk_out", "bulk_in"} <= kinds
    result = run(pytester, "--rirevovozo-replay", "rec")
    result.assert_outcomes(passed=RECORDED_TESTS)
    result.stdout.fnmatch_lines(["rirevovozo: replaying the recordings in rec"])


@pytest.mark.parametrize("test, alter, outcomes, lines", [
    pytest.param("test_temperature", events_edit(change_request), dict(failed=1), [
        "*replay: request 3 of 3 differs from the recording*",
        "*step: * test_rec.py:*: assert rirevovozo_device.read_register(I2cBus.A, 0x48, 0x00, 2)*",
        "*recorded: * > tid 3 I2C_READ  03 00 05 09 *(at test_rec.py:*",
        "*now: * > tid 3 I2C_READ  03 00 05 09 *",
        "*first difference at byte 8: recorded 0x00, sent 0x01*",
    ], id="request changed"),
    pytest.param("test_gpio_edge_from_outside", events_edit(change_control), dict(failed=1), [
        "*replay: virtual adapter call 1 of 1 differs from the recording*",
        "*recorded: * virtual_adapter.gpio_drive(1, 0)*",
        "*now: * virtual_adapter.gpio_drive(1, 1)*",
    ], id="control call changed"),
    pytest.param("test_temperature", events_edit(drop_last_exchange), dict(failed=1), [
        "*recorded: * nothing more*", "*now: * > tid 3 I2C_READ*",
    ], id="request not recorded"),
    pytest.param("test_temperature", events_edit(append_request), dict(errors=1, passed=1), [
        "*replay: the test ended before its recording did (1 more action of the host recorded)*",
        "*recorded: * > tid 3 I2C_READ*",
    ], id="recording goes on"),
    pytest.param("test_temperature", lambda d, t: recorded(d, t).unlink(), dict(errors=1), [
        "*cannot replay this test: *test_temperature.jsonl: no such recording*",
        "*record it with --rirevovozo-record DIR*",
    ], id="missing"),
    pytest.param("test_temperature", truncated, dict(errors=1), ["*cut short after 6 events (no end line)*"],
                 id="truncated"),
    pytest.param("test_temperature", write_text("PCAP\x00\n"), dict(errors=1), ["*not a rirevovozo recording*"],
                 id="foreign"),
    pytest.param("test_temperature", newer_version, dict(errors=1), ["*recording format version 2;*reads version 1*"],
                 id="newer format"),
    pytest.param("test_temperature", another_tests, dict(errors=1),
                 ["*recording of 'test_rec.py::test_uart_loopback', not of 'test_rec.py::test_temperature'*"],
                 id="another test's"),
])
def test_altered_recording_fails_that_test_with_the_reason(recording, pytester, test, alter, outcomes, lines):
    alter(recording, test)
    result = run(pytester, "--rirevovozo-replay", "rec")
    others = RECORDED_TESTS - 1
    expected = dict(outcomes)
    expected["passed"] = expected.get("passed", 0) + others
    result.assert_outcomes(**expected)
    result.stdout.fnmatch_lines(lines, consecutive=False)


# ---------------------------------------------------------------------- the recording format


@pytest.mark.parametrize("test_id, path", [
    ("tests/test_a.py::test_b", "tests/test_a.py/test_b.jsonl"),
    ("test_a.py::TestC::test_d[1-x]", "test_a.py/TestC/test_d[1-x].jsonl"),
    ("test_a.py::test_e[a/b:c d]", "test_a.py/test_e[a%2Fb%3Ac%20d].jsonl"),
    ("../up/test_a.py::test_f", "%2E%2E/up/test_a.py/test_f.jsonl"),
    ("test_a.py::test_g[\u00e9]", "test_a.py/test_g[%C3%A9].jsonl"),
])
def test_recordings_are_named_after_the_test_id(tmp_path, test_id, path):
    from rirevovozo.recording import recording_path

    assert recording_path(tmp_path, test_id) == tmp_path / path


def test_long_test_ids_keep_file_names_short_and_apart(tmp_path):
    from rirevovozo.recording import recording_path

    first, second = (recording_path(tmp_path, f"test_a.py::test_h[{c * 300}]") for c in "xy")
    assert first != second
    assert max(len(first.name), len(second.name)) <= 210


@pytest.mark.parametrize("value", [
    b"\x00\xff", [1, b"ab", {"k": bytearray(b"\x01")}], {"nested": [None, True, 2.5, "text"]},
])
def test_control_values_survive_the_round_trip(value):
    from rirevovozo.recording import decode_value, encode_value

    def plain(v):
        if isinstance(v, bytearray):
            return bytes(v)
        if isinstance(v, (list, tuple)):
            return [plain(x) for x in v]
        if isinstance(v, dict):
            return {k: plain(x) for k, x in v.items()}
        return v

    assert decode_value(json.loads(json.dumps(encode_value(value)))) == plain(value)


@pytest.mark.parametrize("header, message", [
    ('{"format": "rirevovozo-recording", "version": 1, "test": "t", "virtual": false}', "no 'adapter' object"),
    ('{"format": "rirevovozo-recording", "version": 1, "test": "t", "adapter": {"product_id": 7}}',
     "'adapter.product_id' must be one of the adapter models' 0x0001, 0x0002, not 7"),
    ('{"format": "rirevovozo-recording", "version": 1, "test": "t", "adapter": {"product_id": 2}}\n'
     '{"t": 0, "event": "send", "frame": "zz"}', ":2: 'frame' is not hexadecimal bytes"),
    ('{"format": "rirevovozo-recording", "version": 1, "test": "t", "adapter": {"product_id": 2}}\n'
     '{"t": -1, "event": "send", "frame": "00"}', ":2: 't' must be a time in seconds, not -1"),
    ('{"format": "rirevovozo-recording", "version": 1, "test": "t", "adapter": {"product_id": 2}}\n'
     '{"t": 0, "event": "poke"}', ":2: unknown event 'poke'"),
    ('{"format": "rirevovozo-recording", "version": 1, "test": "t", "adapter": {"product_id": 2}}\n'
     '{"end": 3}', ":2: the end line counts 3 events, the file holds 0"),
    ("", "not a rirevovozo recording"),
])
def test_bad_recordings_are_refused_with_file_line_and_reason(tmp_path, header, message):
    from rirevovozo.recording import RecordingError, read_recording

    path = tmp_path / "r.jsonl"
    path.write_text(header + "\n")
    with pytest.raises(RecordingError) as error:
        read_recording(path)
    assert str(error.value).startswith(str(path)) and message in str(error.value)


# ---------------------------------------------------------------------- pytest as a process of its own


@pytest.fixture
def bare_environment(virtual_library, monkeypatch):
    """Child processes start without the virtual USB layer, as users' do."""
    env = environment_without_simulator()
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    if "LD_PRELOAD" in env:
        monkeypatch.setenv("LD_PRELOAD", env["LD_PRELOAD"])
    return virtual_library


@pytest.mark.parametrize("texts, options, code, lines", [
    pytest.param({"test_a.py": HEADER + TEMPERATURE + CONTROL}, ["--rirevovozo-virtual"], 0, ["*2 passed*"],
                 id="passing"),
    pytest.param({"test_a.py": HEADER + CLOSED_AFTER_FAILURE}, ["--rirevovozo-virtual"], 1,
                 ["*AssertionError: on purpose*", "*1 failed, 1 passed*"], id="failing"),
])
def test_pytest_runs_again_under_the_runner_keeping_arguments_output_and_code(
        bare_environment, pytester, files, texts, options, code, lines):
    files(**texts)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", *options, timeout=120)
    assert result.ret == code, result.stdout.str() + result.stderr.str()
    result.stdout.fnmatch_lines(lines, consecutive=False)


@pytest.mark.parametrize("variable, value, message", [
    ("RIREVOVOZO_VIRTUAL_LIBDIR", "/nonexistent", "*virtual adapter's libraries are missing: /nonexistent/*"),
    # As if this process had already been run again under the runner: no second round.
    ("RIREVOVOZO_PYTEST_REEXEC", "this process", "*not underneath the rirevovozo module even under*"),
])
def test_pytest_that_cannot_get_the_layer_says_why(bare_environment, monkeypatch, pytester, files, variable, value,
                                                    message):
    files(**{"test_a.py": HEADER + TEMPERATURE})
    if value == "this process":  # the parent of the pytest run below; ids stay the same in every xdist worker
        value = str(os.getpid())
    monkeypatch.setenv(variable, value)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "--rirevovozo-virtual", timeout=120)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([message])


XDIST = HEADER + '''
import os


@pytest.mark.parametrize("value", range(6))
def test_each_worker_has_its_own_fresh_adapter(rirevovozo_device, value):
    i2c_up(rirevovozo_device)
    assert rirevovozo_device.read_register(I2cBus.B, 0x50, 0x20, 1) != bytes([value])
    rirevovozo_device.eeprom_write(I2cBus.B, 0x50, 0x20, bytes([value]), page_size=8, address_bytes=1)
    assert rirevovozo_device.read_register(I2cBus.B, 0x50, 0x20, 1) == bytes([value])
    with open(f"worker-{os.getpid()}", "a") as mark:
        mark.write(f"{value}\\n")
'''


def test_xdist_workers_record_and_replay_with_adapters_of_their_own(bare_environment, pytester, files):
    pytest.importorskip("xdist", reason="pytest-xdist is not installed (scripts/install_deps.sh installs it)")
    files(**{"test_x.py": XDIST})
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-n", "2", "--rirevovozo-virtual",
                                           "--rirevovozo-record", "rec", timeout=120)
    assert result.ret == 0, result.stdout.str() + result.stderr.str()
    result.stdout.fnmatch_lines(["*2 workers*", "*6 passed*"], consecutive=False)
    workers = list(pytester.path.glob("worker-*"))
    assert len(workers) == 2, "both workers ran tests"
    assert len(list((pytester.path / "rec" / "test_x.py").iterdir())) == 6
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-n", "2", "--rirevovozo-replay", "rec",
                                           timeout=120)
    assert result.ret == 0, result.stdout.str() + result.stderr.str()
    result.stdout.fnmatch_lines(["*6 passed*"])
