"""Published drivers, unchanged, on the virtual adapter through busio and
digitalio (adafruit-circuitpython-24lc32 on the 32 KiB EEPROM,
adafruit-circuitpython-pct2075 on the LM75-style sensor), a bus NACK while a
driver polls, and an unmodified smbus2 script through the drop-in."""

from __future__ import annotations

import errno
import subprocess
import sys
import textwrap

import pytest

from rirevovozo import busio, virtual
from rirevovozo import smbus2 as ours
from rirevovozo.digitalio import DigitalInOut
from conftest import environment_without_simulator
from wire import dev, wire  # noqa: F401 - fixtures

adafruit_24lc32 = pytest.importorskip("adafruit_24lc32")
adafruit_pct2075 = pytest.importorskip("adafruit_pct2075")
from adafruit_bus_device.i2c_device import I2CDevice  # noqa: E402 - installed with the drivers

EEPROM_SIZE = 32 * 1024
I2C_WRITE = 0x0904  # command identifier: group 9, code 4
FW_I2C_NACK_ADDRESS = 0x0203


@pytest.fixture
def i2c(dev):
    bus = busio.I2C(dev, 0)
    yield bus
    bus.deinit()


@pytest.fixture
def eeprom(i2c):
    return adafruit_24lc32.EEPROM_I2C(i2c, 0x50, max_size=EEPROM_SIZE)


def raw_eeprom(dev, address, length):
    return dev.read_register(0, 0x50, address, length, register_bytes=2)


# --------------------------------------------------------------------------- 24LC32


@pytest.mark.parametrize("address, data", [
    (0x0000, b"hello"),
    (0x003E, b"across a page"),             # crosses the 64-byte page boundary
    (0x1234, bytes(range(200))),            # several pages
    (EEPROM_SIZE - 4, b"\x01\x02\x03\x04"),  # the last bytes
])
def test_24lc32_writes_and_reads_slices(eeprom, dev, address, data):
    eeprom[address:address + len(data)] = data
    assert eeprom[address:address + len(data)] == bytearray(data)
    assert raw_eeprom(dev, address, len(data)) == data


def test_24lc32_single_bytes_and_length(eeprom, dev):
    assert len(eeprom) == EEPROM_SIZE
    eeprom[0x0777] = 0x5A
    assert eeprom[0x0777] == bytearray(b"\x5a")
    assert raw_eeprom(dev, 0x0777, 1) == b"\x5a"


def test_24lc32_drives_its_write_protect_pin(i2c, dev):
    # GPIO1 stands for the WP line; GPIO2, wired to it, reads it back.
    with DigitalInOut(dev, 0) as wp, DigitalInOut(dev, 1) as line:
        eeprom = adafruit_24lc32.EEPROM_I2C(i2c, 0x50, wp_pin=wp, max_size=EEPROM_SIZE)
        eeprom.write_protected = True
        assert line.value is True
        eeprom.write_protected = False
        assert line.value is False


def test_24lc32_on_an_absent_address_says_so(i2c):
    with pytest.raises(ValueError, match="No I2C device at address: 0x57"):
        adafruit_24lc32.EEPROM_I2C(i2c, 0x57)


# --------------------------------------------------------------------------- PCT2075


@pytest.fixture
def sensor(i2c):
    return adafruit_pct2075.PCT2075(i2c, 0x48)


@pytest.mark.parametrize("temperature", [25.0, -10.5, 0.0, 100.0])
def test_pct2075_reads_the_scene_temperature(sim, i2c, temperature):
    sim.detach_i2c(0, 0x48)
    sim.attach_lm75(0, 0x48, temperature=temperature)
    assert adafruit_pct2075.PCT2075(i2c, 0x48).temperature == temperature


@pytest.mark.parametrize("attribute, value, register, raw", [
    ("high_temperature_threshold", 50.5, 3, b"\x32\x80"),
    ("temperature_hysteresis", -4.0, 2, b"\xfc\x00"),
    ("shutdown", True, 1, b"\x01"),
    ("high_temp_active_high", True, 1, b"\x04"),
])
def test_pct2075_settings_reach_the_registers(sensor, dev, attribute, value, register, raw):
    setattr(sensor, attribute, value)
    assert getattr(sensor, attribute) == value
    assert dev.read_register(0, 0x48, register, len(raw)) == raw


def test_pct2075_power_on_limits(sensor):
    assert sensor.high_temperature_threshold == 80.0
    assert sensor.temperature_hysteresis == 75.0


# --------------------------------------------------------------------------- a part busy in its write cycle


def test_a_busy_part_nacks_and_a_polling_driver_gets_through(sim, i2c):
    # As an EEPROM in its write cycle: the next address phases are NACKed.
    device = I2CDevice(i2c, 0x50)
    sim.set_fault(virtual.STATUS, I2C_WRITE, FW_I2C_NACK_ADDRESS, count=2)
    failures = []
    with device:
        while True:
            try:
                device.write(b"\x00\x00\x42")
                break
            except OSError as error:
                failures.append(error.errno)
                assert len(failures) < 10
    assert failures == [errno.EREMOTEIO, errno.EREMOTEIO]


def test_a_busy_part_nacks_smbus_too(sim, dev):
    from rirevovozo.smbus2 import SMBus

    sim.set_fault(virtual.STATUS, I2C_WRITE, FW_I2C_NACK_ADDRESS, count=1)
    with SMBus(0, device=dev) as bus:
        with pytest.raises(OSError) as caught:
            bus.write_quick(0x50)
        assert caught.value.errno == errno.EREMOTEIO
        bus.write_quick(0x50)


# --------------------------------------------------------------------------- smbus2 scripts through the drop-in

# Written against smbus2's documented API, knowing nothing of the adapter.
SCRIPT = textwrap.dedent(
    """
    import errno
    import time
    import smbus2
    from smbus2 import SMBus, i2c_msg

    with SMBus(1) as bus:
        msb, lsb = bus.read_i2c_block_data(0x48, 0x00, 2)
        print("temperature", ((msb << 8 | lsb) >> 7) / 2)
        bus.write_i2c_block_data(0x50, 0x00, [0x40, 0xDE, 0xAD])
        time.sleep(0.01)  # the EEPROM's write cycle (tWR, 5 ms), as on the part
        write, read = i2c_msg.write(0x50, [0x00, 0x40]), i2c_msg.read(0x50, 2)
        bus.i2c_rdwr(write, read)
        print("eeprom", bytes(read).hex())
        try:
            bus.read_byte(0x33)
        except OSError as error:
            print("absent", errno.errorcode[error.errno])

    import smbus
    print("smbus config", smbus.SMBus(1).read_byte_data(0x48, 0x01))
    try:
        SMBus(0)
        print("bus 0 opened")
    except OSError as error:
        print("bus 0", type(error).__name__)
    """
)


def run_dropin(tmp_path, *options, script=SCRIPT, env=None):
    path = tmp_path / "script.py"
    path.write_text(script)
    return subprocess.run(
        [sys.executable, "-m", "rirevovozo.virtual", "run", "--", sys.executable, "-m", "rirevovozo.smbus2", "run",
         *options, "--", sys.executable, str(path)],
        capture_output=True, text=True, timeout=120, env=env or environment_without_simulator())


def test_an_unmodified_smbus2_script_runs_on_the_adapter(virtual_library, tmp_path):
    result = run_dropin(tmp_path, "--bus", "1=A")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "temperature 25.0",
        "eeprom dead",
        "absent EREMOTEIO",
        "smbus config 0",
        "bus 0 FileNotFoundError",
    ]


def test_without_bus_options_every_bus_is_bus_a(virtual_library, tmp_path):
    result = run_dropin(tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "bus 0 opened"


@pytest.mark.parametrize("script, code", [("raise SystemExit(7)", 7), ("import smbus2; smbus2.SMBus(1, device=1)", 1)])
def test_the_program_exit_code_comes_through(virtual_library, tmp_path, script, code):
    assert run_dropin(tmp_path, script=script).returncode == code


@pytest.mark.parametrize("arguments, code, message", [
    (["run"], 2, "no program given"),
    (["run", "--bus", "1=C", "--", "true"], 2, "'1=C' is not N=BUS"),
    (["run", "--", "/nonexistent/program"], 127, "cannot run /nonexistent/program"),
])
def test_dropin_usage_errors(arguments, code, message):
    result = subprocess.run([sys.executable, "-m", "rirevovozo.smbus2", *arguments], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == code
    assert message in result.stderr


def test_rirevovozo_smbus2_is_not_the_published_package():
    # Inside the test process, smbus2 is the real package; ours is separate.
    real = pytest.importorskip("smbus2")
    assert real.SMBus is not ours.SMBus
