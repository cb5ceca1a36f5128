"""Published drivers, unchanged, on the virtual adapter through busio and
digitalio (adafruit-circuitpython-24lc32 on the 32 KiB EEPROM,
adafruit-circuitpython-pct2075 on the LM75-style sensor,
adafruit-circuitpython-bme280 on the BME280 model,
adafruit-circuitpython-ssd1306 drawing on the SSD1306 model's panel), a bus
NACK while a driver polls, and an unmodified smbus2 script through the
drop-in."""

from __future__ import annotations

import errno
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest

from rirevovozo import busio, virtual
from rirevovozo import open as rirevovozo_open
from rirevovozo import smbus2 as ours
from rirevovozo.digitalio import DigitalInOut
from commands import CMD
from conftest import environment_without_simulator, plug_virtual_adapter
from wire import dev, wire  # noqa: F401 - fixtures

adafruit_24lc32 = pytest.importorskip("adafruit_24lc32")
adafruit_pct2075 = pytest.importorskip("adafruit_pct2075")
bme280_driver = pytest.importorskip("adafruit_bme280.advanced")
adafruit_ssd1306 = pytest.importorskip("adafruit_ssd1306")
from adafruit_bus_device.i2c_device import I2CDevice  # noqa: E402 - installed with the drivers

EEPROM_SIZE = 32 * 1024
I2C_WRITE = CMD.I2C_WRITE  # command identifier: group 9, code 4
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


# --------------------------------------------------------------------------- BME280

# What the driver's compensation leaves of the part's resolution (its raw
# readings are 16 to 20 bits; the driver computes in floating point).
BME280_TOLERANCE = {"temperature": 0.01, "pressure": 0.01, "relative_humidity": 0.01}


def assert_conditions(sensor, temperature, pressure, humidity):
    read = {"temperature": sensor.temperature, "pressure": sensor.pressure,
            "relative_humidity": sensor.relative_humidity}
    wanted = {"temperature": temperature, "pressure": pressure, "relative_humidity": humidity}
    for name, value in wanted.items():
        assert read[name] == pytest.approx(value, abs=BME280_TOLERANCE[name]), name


@pytest.mark.parametrize("mode", ["MODE_NORMAL", "MODE_FORCE"])
@pytest.mark.parametrize("address, temperature, pressure, humidity", [
    (0x77, 21.5, 1002.5, 41.0),
    (0x76, -40.0, 300.0, 0.0),
    (0x77, 85.0, 1100.0, 100.0),
    (0x76, 0.0, 850.25, 99.9),
])
def test_bme280_reads_the_scene_conditions(sim, i2c, mode, address, temperature, pressure, humidity):
    sim.attach_bme280(0, address, temperature=temperature, pressure=pressure, humidity=humidity)
    sensor = bme280_driver.Adafruit_BME280_I2C(i2c, address)
    sensor.mode = getattr(bme280_driver, mode)
    assert_conditions(sensor, temperature, pressure, humidity)


@pytest.mark.parametrize("overscan, iir_filter", [
    ("OVERSCAN_X1", "IIR_FILTER_DISABLE"),
    ("OVERSCAN_X4", "IIR_FILTER_DISABLE"),
    ("OVERSCAN_X16", "IIR_FILTER_X16"),  # normal mode, no time between measurements: settled at once
])
def test_bme280_follows_the_control_api(sim, i2c, overscan, iir_filter):
    sim.attach_bme280(0, 0x77)
    sensor = bme280_driver.Adafruit_BME280_I2C(i2c, 0x77)
    sensor.mode = bme280_driver.MODE_NORMAL
    for name in ("overscan_temperature", "overscan_pressure", "overscan_humidity"):
        setattr(sensor, name, getattr(bme280_driver, overscan))
    sensor.iir_filter = getattr(bme280_driver, iir_filter)
    assert_conditions(sensor, 25.0, 1013.25, 50.0)
    sim.set_part("i2c", 0, 0x77, temperature=31.25, pressure=987.5, humidity=72.5)
    tolerance = 0.05 if overscan == "OVERSCAN_X1" else 0.01  # 16 bits: a step of 0.03 hPa
    assert sensor.pressure == pytest.approx(987.5, abs=tolerance)
    assert sensor.temperature == pytest.approx(31.25, abs=0.01)
    assert sensor.relative_humidity == pytest.approx(72.5, abs=0.01)


def test_bme280_settings_reach_its_registers(sim, i2c, dev):
    sim.attach_bme280(0, 0x76)
    sensor = bme280_driver.Adafruit_BME280_I2C(i2c, 0x76)
    assert dev.read_register(0, 0x76, 0xD0, 1) == b"\x60"  # the chip id the driver checked
    sensor.mode = bme280_driver.MODE_NORMAL
    sensor.overscan_humidity = bme280_driver.OVERSCAN_X2
    sensor.overscan_temperature = bme280_driver.OVERSCAN_X8
    sensor.overscan_pressure = bme280_driver.OVERSCAN_DISABLE
    sensor.iir_filter = bme280_driver.IIR_FILTER_X4
    ctrl_hum, _, ctrl_meas, config = dev.read_register(0, 0x76, 0xF2, 4)
    assert ctrl_hum == 0x02
    assert ctrl_meas == (0x04 << 5) | (0x00 << 2) | 0x03  # x8, pressure skipped, normal
    assert config & 0x1C == 0x02 << 2                     # filter coefficient 4
    # The driver's own figure for what the part takes: the datasheet's typical time.
    assert sensor.measurement_time_typical == pytest.approx(1 + 2 * 8 + 2 * 2 + 0.5)


@pytest.fixture
def timed(virtual_library, vusb_lib):
    """A virtual adapter whose parts take the datasheets' typical times."""
    adapter = plug_virtual_adapter(virtual_library, vusb_lib, time_scale=None)
    yield adapter
    adapter.close()
    vusb_lib.vusb_reset()


def test_bme280_measures_in_its_own_time(timed):
    # The datasheet's measurement times: a forced measurement of x16 each
    # takes 98 ms, which the driver waits out on the status register.
    timed.attach_bme280(0, 0x77, temperature=-5.5, pressure=1020.0, humidity=33.0)
    with rirevovozo_open(timed.path) as device:
        bus = busio.I2C(device, 0)
        try:
            sensor = bme280_driver.Adafruit_BME280_I2C(bus, 0x77)
            sensor.mode = bme280_driver.MODE_FORCE
            assert_conditions(sensor, -5.5, 1020.0, 33.0)
        finally:
            bus.deinit()


# --------------------------------------------------------------------------- SSD1306

# A few glyphs of a 5x8 font, drawn here (rows from the top, "#" lit): the
# font file adafruit_framebuf reads is not part of its package, so the test
# makes one (width, height, then 5 column bytes, bit 0 on top, for each of
# the 256 characters).
GLYPHS = {
    "H": ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "I": [".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
}


@pytest.fixture
def font(tmp_path):
    table = bytearray(256 * 5)
    for char, rows in GLYPHS.items():
        for x in range(5):
            table[ord(char) * 5 + x] = sum(1 << y for y, row in enumerate(rows) if row[x] == "#")
    path = tmp_path / "font5x8.bin"
    path.write_bytes(bytes([5, 8]) + table)
    return str(path)


@pytest.fixture
def oled(sim, i2c):
    sim.attach_ssd1306(0, 0x3C)
    display = adafruit_ssd1306.SSD1306_I2C(128, 64, i2c, addr=0x3C)
    return display, sim.display(0, 0x3C)


def glyph_at(pixels, char, x, y):
    """The rows of `char` drawn at x, y, as "#" and "."."""
    return ["".join("#" if pixels[y + row][x + column] else "." for column in range(5)) for row in range(7)]


@pytest.mark.parametrize("page_addressing", [False, True])
def test_ssd1306_shows_text_and_lines(sim, i2c, font, page_addressing):
    sim.attach_ssd1306(0, 0x3D)
    display = adafruit_ssd1306.SSD1306_I2C(128, 64, i2c, addr=0x3D, page_addressing=page_addressing)
    display.fill(0)
    display.text("HI", 10, 20, 1, font_name=font)
    display.hline(0, 40, 128, 1)
    display.vline(100, 0, 30, 1)
    display.line(0, 63, 63, 0, 1)
    display.show()
    pixels = sim.display(0, 0x3D).pixels()
    assert len(pixels) == 64 and all(len(row) == 128 for row in pixels)
    assert glyph_at(pixels, "H", 10, 20) == GLYPHS["H"]
    assert glyph_at(pixels, "I", 16, 20) == GLYPHS["I"]  # one column between characters
    assert all(pixels[40])
    assert [pixels[y][100] for y in range(64)] == [1] * 30 + [0] * 10 + [1] + [0] * 23
    assert all(pixels[63 - i][i] for i in range(64))  # the diagonal, bottom left to top right
    lit = sum(map(sum, pixels))
    drawn = sum(row.count("#") for rows in GLYPHS.values() for row in rows)
    assert lit == drawn + 128 + 30 + 64 - 1  # where the diagonal crosses the line, a pixel counts once


@pytest.mark.parametrize("action, where", [
    (lambda d: d.poweroff(), "dark"),
    (lambda d: d.invert(True), "inverse"),
    (lambda d: d.rotate(False), "rotated"),
    (lambda d: (d.poweroff(), d.poweron()), "as drawn"),
    (lambda d: d.contrast(0), "as drawn"),
])
def test_ssd1306_settings_act_on_the_picture(oled, action, where):
    display, panel = oled
    display.fill(0)
    display.pixel(3, 5, 1)
    display.show()
    action(display)
    pixels = panel.pixels()
    lit = [(x, y) for y, row in enumerate(pixels) for x, value in enumerate(row) if value]
    expected = {
        "dark": [],
        "as drawn": [(3, 5)],
        "rotated": [(124, 58)],
    }
    if where == "inverse":
        assert len(lit) == 128 * 64 - 1 and pixels[5][3] == 0
    else:
        assert lit == expected[where]


def test_ssd1306_contrast_sets_the_brightness(oled):
    display, panel = oled
    display.fill(1)
    display.show()
    levels = set()
    for contrast in (0, 0x7F, 0xFF):
        display.contrast(contrast)
        levels |= {min(panel.levels()[0]), max(panel.levels()[0])}
    assert sorted(levels) == [1, 128, 255]


def test_ssd1306_picture_as_png(oled, tmp_path):
    display, panel = oled
    display.fill(0)
    display.rect(0, 0, 128, 64, 1)
    display.show()
    png = panel.png()
    assert png.startswith(b"\x89PNG\r\n\x1a\n")
    width, height, depth, colour = struct.unpack(">IIBB", png[16:26])
    assert (width, height, depth, colour) == (128, 64, 8, 0)
    # One IDAT: every row is its filter byte, then the samples.
    length = struct.unpack(">I", png[33:37])[0]
    assert png[37:41] == b"IDAT"
    rows = zlib.decompress(png[41:41 + length])
    samples = [rows[y * 129 + 1:(y + 1) * 129] for y in range(64)]
    assert samples == panel.levels()
    assert min(samples[0]) == max(samples[0]) > 0  # lit, as bright as the contrast makes it
    assert samples[1][1:-1] == bytes(126)
    (tmp_path / "oled.png").write_bytes(png)


@pytest.mark.parametrize("address, message", [
    (0x3D, "no part at 0x3D on I2C bus 0"),
    (0x50, "picture"),  # an EEPROM has no picture
])
def test_display_of_a_place_without_a_display(sim, address, message):
    with pytest.raises(ValueError, match=message):
        sim.display(0, address)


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
