"""Virtual adapters that stay plugged in: one background process owns each,
and programs run one after another find it with what earlier ones left (DAA,
GPIO levels, memory), as with a real adapter."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from rirevovozo.virtual import background
from conftest import environment_without_simulator

# How long a test waits for a process to start or to end.
PROCESS_WAIT_S = 30.0


def _env(**variables: str) -> dict[str, str]:
    env = environment_without_simulator()  # the runner preloads what it needs
    env.pop("RIREVOVOZO_CLI_VIRTUAL", None)
    env.pop("RIREVOVOZO_DEVICE", None)
    env.update(variables)
    return env


def cli(*argv: str, **variables: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "rirevovozo.cli", *argv], env=_env(**variables),
                          capture_output=True, text=True, timeout=120)


def in_a_run(program: str, **variables: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "rirevovozo.virtual", "run", "--", sys.executable, "-c",
                           textwrap.dedent(program)], env=_env(**variables), capture_output=True, text=True,
                          timeout=120)


@pytest.fixture
def runtime(virtual_library, tmp_path, monkeypatch):
    """A private runtime directory; every adapter plugged in there is
    unplugged at the end."""
    directory = tmp_path / "runtime"
    monkeypatch.setenv(background.RUNTIME_VARIABLE, str(directory))
    yield directory
    for adapter in background.plugged():
        background.unplug(adapter.serial)


@pytest.fixture
def plugged(runtime, tmp_path):
    """One adapter plugged in with the default scene, its parts taking no
    time (these tests are about what stays plugged in, not write cycles)."""
    from rirevovozo.virtual.scene import DEFAULT_SCENE_TOML

    scene = tmp_path / "untimed.toml"
    scene.write_text("time_scale = 0\n" + DEFAULT_SCENE_TOML)
    result = cli("virtual", "plug", "--scene", str(scene))
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout == "VIRTUAL-0001\n"
    return runtime


# A sequence of commands, each in its own process; every step sees what the
# steps before it did on the one plugged-in adapter.
SEQUENCES = {
    "i3c": [
        (["i3c", "daa"], "0x08"),
        (["i3c", "ccc", "getpid", "0x08"], "0f:fe:10:00:00:01\n"),
        (["i3ctransfer", "-a", "0x08", "-w", "0x10,0xaa,0xbb"], "Success on message 0\n"),
        (["i3ctransfer", "-a", "0x08", "-w", "0x10", "-r", "2"], "    0xaa\n    0xbb\n"),
    ],
    "gpio": [
        (["gpioset", "1=1"], ""),
        (["gpioget", "2"], '"2"=active\n'),
        (["gpioset", "1=0"], ""),
        (["gpioget", "2"], '"2"=inactive\n'),
    ],
    "eeprom": [
        (["i2cset", "-y", "1", "0x50", "0x20", "0x5a"], ""),
        (["i2cget", "-y", "1", "0x50", "0x20"], "0x5a\n"),
    ],
}


@pytest.mark.parametrize("steps", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_state_carries_over_from_one_command_to_the_next(plugged, steps):
    for argv, expected in steps:
        result = cli("--virtual", *argv)
        assert (result.returncode, result.stderr) == (0, ""), (argv, result.stderr)
        assert expected in result.stdout, (argv, result.stdout)


def test_list_and_unplug(plugged):
    result = cli("virtual", "list")
    assert result.returncode == 0
    serial, path, model, _, pid = result.stdout.split()
    assert (serial, path, model) == ("VIRTUAL-0001", "virtual-adapter-VIRTUAL-0001", "TREVET")
    assert cli("virtual", "unplug").stdout == "unplugged VIRTUAL-0001\n"
    assert not background.plugged()
    assert not list(plugged.glob("VIRTUAL-0001.*")), "its files are gone"
    result = cli("virtual", "list")
    assert result.returncode == 1
    assert "no virtual adapter is plugged in" in result.stderr


def test_a_second_plug_with_the_same_serial_is_refused(plugged):
    result = cli("virtual", "plug")
    assert result.returncode == 1
    assert "VIRTUAL-0001 is already plugged in" in result.stderr
    result = cli("virtual", "plug", "--serial", "DESK-2", "--model", "64")
    assert (result.returncode, result.stdout) == (0, "DESK-2\n")
    assert [a.serial for a in background.plugged()] == ["VIRTUAL-0001", "DESK-2"]


@pytest.mark.parametrize("argv, code, message", [
    (["virtual", "plug", "--serial", "../x"], 1, "may hold letters"),
    (["virtual", "plug", "--scene", "/nonexistent.toml"], 1, "cannot read the scene"),
    (["virtual", "unplug", "NOPE"], 1, "no plugged-in virtual adapter with serial number or path 'NOPE'"),
    (["virtual", "unplug"], 1, "no virtual adapter is plugged in"),
    (["--virtual", "virtual", "list"], 1, "nothing to do on the virtual adapter"),
])
def test_bad_plug_and_unplug_requests(runtime, argv, code, message):
    result = cli(*argv)
    assert result.returncode == code, result.stderr
    assert message in result.stderr


@pytest.mark.parametrize("choice", ["option", "environment"])
def test_the_device_choice_picks_among_plugged_adapters(plugged, choice):
    assert cli("virtual", "plug", "--serial", "DESK-2", "--model", "64").returncode == 0
    for serial, model in (("DESK-2", "HALBERD"), ("VIRTUAL-0001", "TREVET")):
        if choice == "option":
            result = cli("--virtual", "-d", serial, "info")
        else:
            result = cli("--virtual", "info", RIREVOVOZO_DEVICE=serial)
        assert result.returncode == 0, result.stderr
        assert serial in result.stdout and model in result.stdout
    result = cli("--virtual", "-d", "NOPE", "info")
    assert result.returncode == 1
    assert "NOPE" in result.stderr


def test_a_program_in_a_run_uses_the_plugged_adapter_and_its_control_api(plugged):
    result = in_a_run("""
        import rirevovozo
        from rirevovozo import I2cBus, virtual
        sim = virtual.adapter()
        print(type(sim).__name__, sim.path)
        sim.attach_eeprom(1, 0x57, size=128, page_size=16, contents=b"\\x11\\x22")
        with rirevovozo.open() as dev:
            print(dev.get_device_info().serial_number)
            dev.i2c_controller_init(I2cBus.B, 400_000, rirevovozo.I2cPullUp.KOHM_4_7)
            print(dev.i2c_read(I2cBus.B, 0x57, b"\\x00", 2, False).hex())
        try:
            sim.detach_i2c(0, 0x33)
        except ValueError as error:
            print("refused:", error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "RemoteVirtualAdapter virtual-adapter-VIRTUAL-0001",
        "VIRTUAL-0001",
        "1122",
        "refused: no I2C device at 0x33 on bus 0",
    ]
    # What the control API attached is still there for the next program.
    result = cli("--virtual", "i2cget", "-y", "1", "0x57", "0x01")
    assert (result.returncode, result.stdout) == (0, "0x22\n")


def test_bulk_transfers_reach_the_background_adapter(plugged):
    result = in_a_run("""
        import rirevovozo
        from rirevovozo import I2cBus
        with rirevovozo.open() as dev:
            dev.i2c_controller_init(I2cBus.A, 1_000_000, rirevovozo.I2cPullUp.KOHM_4_7)
            data = bytes(range(256)) * 16
            for offset in range(0, len(data), 64):
                dev.write_register(I2cBus.A, 0x50, offset, data[offset:offset + 64], register_bytes=2)
            back = dev.i2c_read_bulk(I2cBus.A, 0x50, b"\\x00\\x00", len(data), False)
            print(back == data, dev.raw.is_bulk_transport_available())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


def test_one_program_at_a_time_may_open_it(plugged):
    holder = subprocess.Popen([sys.executable, "-m", "rirevovozo.virtual", "run", "--", sys.executable, "-c",
                               "import rirevovozo, sys, time\n"
                               "dev = rirevovozo.open()\n"
                               "print('open', flush=True)\n"
                               "sys.stdin.readline()\n"
                               "dev.close()\n"],
                              env=_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        result = cli("--virtual", "info")
        assert result.returncode == 1
        assert "cannot open" in result.stderr
    finally:
        holder.communicate("\n", timeout=PROCESS_WAIT_S)
    assert holder.returncode == 0
    # Given back: the next program opens it.
    assert cli("--virtual", "info").returncode == 0


def test_unplugged_while_a_program_uses_it(plugged):
    user = subprocess.Popen([sys.executable, "-m", "rirevovozo.virtual", "run", "--", sys.executable, "-c",
                             "import rirevovozo, sys\n"
                             "from rirevovozo import errors\n"
                             "dev = rirevovozo.open()\n"
                             "print('open', flush=True)\n"
                             "sys.stdin.readline()\n"
                             "try:\n"
                             "    dev.get_device_info()\n"
                             "except errors.DisconnectError:\n"
                             "    print('disconnected')\n"
                             "dev.close()\n"],
                            env=_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert user.stdout.readline() == "open\n"
    assert cli("virtual", "unplug").returncode == 0
    out, _ = user.communicate("\n", timeout=PROCESS_WAIT_S)
    assert (user.returncode, out) == (0, "disconnected\n")


@pytest.mark.parametrize("how", ["killed", "unplugged through the control API"])
def test_an_adapter_that_went_away_is_cleaned_up_and_can_be_plugged_again(plugged, how):
    (adapter,) = background.plugged()
    if how == "killed":
        os.kill(adapter.pid, signal.SIGKILL)
    else:
        result = in_a_run("from rirevovozo import virtual\nvirtual.adapter().unplug()\n")
        assert result.returncode == 0, result.stderr
    deadline = time.monotonic() + PROCESS_WAIT_S
    while background._process_alive(adapter.pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    result = cli("virtual", "list")
    assert result.returncode == 1, "gone from the list"
    assert not list(plugged.glob("VIRTUAL-0001.*")), "its files are removed"
    result = cli("virtual", "plug")
    assert (result.returncode, result.stdout) == (0, "VIRTUAL-0001\n")
    assert cli("--virtual", "i2cdetect", "-y", "0").returncode == 0


def test_a_scene_of_its_own_with_plugged_adapters_around(plugged, tmp_path):
    """--scene asks for a fresh adapter: the plugged-in one is not used."""
    scene = tmp_path / "desk.toml"
    scene.write_text('[identity]\nserial = "DESK-9"\n')
    result = cli("--virtual", str(scene), "info")
    assert result.returncode == 0, result.stderr
    assert "DESK-9" in result.stdout


def test_runtime_directory_of_another_user_or_open_to_others_is_refused(tmp_path, monkeypatch):
    shared = tmp_path / "shared"
    shared.mkdir(mode=0o777)
    shared.chmod(0o777)
    monkeypatch.setenv(background.RUNTIME_VARIABLE, str(shared))
    with pytest.raises(background.BackgroundError, match="not a private directory"):
        background.runtime_dir()
    monkeypatch.setenv(background.RUNTIME_VARIABLE, "")
    assert background.runtime_dir() is None
    assert background.plugged() == []
