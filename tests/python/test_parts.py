"""Parts that behave like parts, through the unchanged DeviceFacade: the
24xx EEPROM's write cycle, the NOR flash's busy bits, command set and bus
settings, the bus time of every transfer, and the adapter answering no
earlier than a real one on its USB speed.

Busy parts are checked with times far longer than the test needs (a second
or more), so that no pause of a loaded machine can end them early; parts
that must finish take their typical few milliseconds and are polled."""

from __future__ import annotations

import pytest

import rirevovozo
from conftest import plug_virtual_adapter
from rirevovozo import I2cError
from rirevovozo.device import Device, TrafficEvent

PULL_UP = rirevovozo.I2cPullUp.KOHM_4_7.value
NACK_ADDRESS = 0x0203
WREN, READ_STATUS, JEDEC = 0x06, 0x05, 0x9F
WIP, WEL = 0x01, 0x02
# Long enough that a part is still busy whatever the machine does meanwhile
# (and the longest write cycle and page program the models take).
LONG_MS = 1000


@pytest.fixture
def timed(virtual_library, vusb_lib):
    """A virtual adapter with the default scene at the datasheets' typical times."""
    adapter = plug_virtual_adapter(virtual_library, vusb_lib, time_scale=None)
    yield adapter
    adapter.close()
    vusb_lib.vusb_reset()


@pytest.fixture
def dev(timed):
    """A DeviceFacade on `timed`, I2C buses at 100 kHz, SPI in mode 0 at 1 MHz."""
    facade = rirevovozo.DeviceFacade(timeout_ms=2000)
    assert facade.connect(timed.path)
    for bus in (0, 1):
        facade.i2c_controller_init(bus, 100_000, PULL_UP)
    facade.spi_controller_init(0, 0, 0, 0, 0, 1_000_000)
    yield facade
    facade.disconnect()


@pytest.fixture
def device(dev, timed):
    """The same connection through rirevovozo.Device and its helpers."""
    return Device(dev, timed.path)


@pytest.fixture
def quick(vdev, sim):
    """rirevovozo.Device on the default scene with no part taking time, for
    what is not about timing; SPI in mode 0 at 1 MHz."""
    vdev.spi_controller_init(0, 0, 0, 0, 0, 1_000_000)
    return Device(vdev, sim.path)


def nack(call) -> bool:
    try:
        call()
    except I2cError as error:
        assert error.status_value == NACK_ADDRESS, error
        return True
    return False


def status(dev) -> int:
    return dev.spi_transfer(bytes([READ_STATUS]), 2)[1]


def select(dev, chip_select: int) -> None:
    dev.spi_set_parameters(0, 0, 0, chip_select, 0, 1_000_000)


# ---- 24xx EEPROM: the write cycle -------------------------------------------


@pytest.mark.parametrize("probe", [
    pytest.param(lambda d: d.i2c_read(1, 0x57, b"\x10", 1, False), id="random read"),
    pytest.param(lambda d: d.i2c_read(1, 0x57, b"", 1, False), id="current address read"),
    pytest.param(lambda d: d.i2c_write(1, 0x57, b"", b"", False), id="ACK poll"),
    pytest.param(lambda d: d.i2c_write(1, 0x57, b"\x20", b"\x01", False), id="next page write"),
])
def test_eeprom_nacks_its_address_during_the_write_cycle(dev, timed, probe):
    timed.attach_eeprom(1, 0x57, write_cycle_ms=LONG_MS)
    dev.i2c_write(1, 0x57, b"\x10", b"\xaa\xbb", False)
    assert nack(lambda: probe(dev))
    assert 0x57 not in dev.i2c_scan_bus(1).addresses_7bit  # a scan does not find it either
    assert timed.part_state("i2c", 1, 0x57)[0x10:0x12] == b"\xaa\xbb"


def test_eeprom_answers_again_once_the_typical_write_cycle_ended(device, dev):
    dev.i2c_write(1, 0x50, b"\x10", b"\xaa\xbb", False)
    device.wait_for_ack(1, 0x50, timeout=1.0)  # tWR 5 ms, polled
    assert dev.i2c_read(1, 0x50, b"\x10", 2, False) == b"\xaa\xbb"


@pytest.mark.parametrize("write, programmed", [
    # A STOP right after data bytes: programmed.
    (lambda d: d.i2c_write(1, 0x50, b"\x10", b"\x01\x02", False), b"\x01\x02"),
    # Ended by a repeated START (non-stop): the pointer moves, nothing is programmed.
    (lambda d: d.i2c_write(1, 0x50, b"\x10", b"\x01\x02", True), b"\xff\xff"),
    # A 2-byte subaddress on the 1-byte-address part: its second byte is a
    # data byte followed by the read's repeated START, not a write.
    (lambda d: d.i2c_read(1, 0x50, b"\x10\x01", 1, False), b"\xff\xff"),
], ids=["stop", "repeated start", "two-byte subaddress"])
def test_eeprom_programs_only_on_a_stop_after_data(dev, timed, write, programmed):
    write(dev)
    assert timed.part_state("i2c", 1, 0x50)[0x10:0x12] == programmed


def test_eeprom_write_splits_at_page_ends_and_polls(device, timed):
    data = bytes(range(1, 21))
    device.eeprom_write(1, 0x50, 0x05, data, page_size=8, address_bytes=1)  # 3 bytes, 8, 8, 1
    memory = timed.part_state("i2c", 1, 0x50)
    assert memory[0x05:0x19] == data
    assert memory[0x00:0x05] == b"\xff" * 5 and memory[0x19] == 0xFF


def test_eeprom_write_with_two_address_bytes(device, timed):
    data = bytes(range(100))
    device.eeprom_write(0, 0x50, 0x7FE0, data[:32], page_size=64, address_bytes=2)
    assert timed.part_state("i2c", 0, 0x50)[0x7FE0:] == data[:32]


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.eeprom_write(1, 0x50, 250, bytes(8), page_size=8, address_bytes=1), ValueError,
     "offset 250 + 8 bytes reach past what 1 address byte(s) can address (256 bytes)"),
    (lambda d: d.eeprom_write(1, 0x50, 0, b"x", page_size=8, address_bytes=3), ValueError,
     "address_bytes must be 1 or 2, got 3"),
    (lambda d: d.eeprom_write(1, 0x50, 0, b"x", page_size=0, address_bytes=1), ValueError,
     "page_size must be at least 1, got 0"),
    (lambda d: d.wait_for_ack(1, 0x33, timeout=0.01), TimeoutError,
     "the part at 0x33 on I2C bus 1 did not acknowledge its address within 10 ms"),
])
def test_eeprom_helpers_refuse_what_cannot_work(device, call, error, message):
    with pytest.raises(error) as caught:
        call(device)
    assert str(caught.value).startswith(message), str(caught.value)


def test_eeprom_write_times_out_on_a_cycle_that_does_not_end(device, timed):
    timed.attach_eeprom(1, 0x57, write_cycle_ms=LONG_MS)
    with pytest.raises(TimeoutError, match="0x57 on I2C bus 1 did not acknowledge its address within 20 ms"):
        device.eeprom_write(1, 0x57, 0, b"\x01\x02", page_size=8, address_bytes=1, write_timeout=0.02)


# ---- SPI NOR flash: busy bits ------------------------------------------------

SLOW_FLASH = {name: LONG_MS for name in ("page_program_ms", "sector_erase_ms", "block_erase_32k_ms",
                                         "block_erase_64k_ms", "chip_erase_ms", "write_status_ms")}
# Erases that end soon, for tests that wait for them.
QUICK_ERASES = {"sector_erase_ms": 5, "block_erase_32k_ms": 10, "block_erase_64k_ms": 15, "chip_erase_ms": 20}


@pytest.mark.parametrize("command", [
    pytest.param(b"\x02\x00\x01\x00\x00", id="page program"),
    pytest.param(b"\x20\x00\x10\x00", id="sector erase"),
    pytest.param(b"\x52\x00\x80\x00", id="32 KiB block erase"),
    pytest.param(b"\xd8\x01\x00\x00", id="64 KiB block erase"),
    pytest.param(b"\x60", id="chip erase 0x60"),
    pytest.param(b"\xc7", id="chip erase 0xC7"),
    pytest.param(b"\x01\x00", id="write status"),
])
def test_flash_busy_keeps_wip_and_wel_and_ignores_all_but_status(dev, timed, command):
    timed.attach_flash(1, size=1 << 20, **SLOW_FLASH)
    select(dev, 1)
    dev.spi_transfer(bytes([WREN]), 1)
    dev.spi_transfer(command, len(command))
    assert status(dev) & (WIP | WEL) == WIP | WEL
    assert dev.spi_transfer(bytes([JEDEC]), 4) == b"\xff" * 4
    assert dev.spi_transfer(b"\x03\x00\x00\x00", 6)[4:] == b"\xff\xff"
    dev.spi_transfer(b"\x04", 1)  # write disable: ignored too
    assert status(dev) & (WIP | WEL) == WIP | WEL
    assert dev.spi_transfer(b"\x35", 2)[1] == 0x00  # status register 2 still answers


def test_flash_erase_with_typical_times_ends_and_clears_wel(device, dev):
    dev.spi_transfer(bytes([WREN]), 1)
    dev.spi_transfer(b"\x20\x00\x10\x00", 4)
    assert status(dev) & (WIP | WEL) == WIP | WEL  # 45 ms: still running
    assert device.flash_wait(timeout=2.0) & (WIP | WEL) == 0


# ---- SPI NOR flash: the command set ------------------------------------------


def test_flash_ids(dev):
    assert dev.spi_transfer(bytes([JEDEC]), 4)[1:] == b"\xef\x40\x18"
    assert dev.spi_transfer(b"\x90\x00\x00\x00", 6)[4:] == b"\xef\x17"
    assert dev.spi_transfer(b"\x90\x00\x00\x01", 6)[4:] == b"\x17\xef"
    assert dev.spi_transfer(b"\xab\x00\x00\x00", 5)[4:] == b"\x17"


def test_flash_power_down_hears_only_the_release(dev):
    dev.spi_transfer(b"\xb9", 1)
    assert dev.spi_transfer(bytes([JEDEC]), 4) == b"\xff" * 4
    assert dev.spi_transfer(b"\xab\x00\x00\x00", 5)[4:] == b"\x17"
    assert dev.spi_transfer(bytes([JEDEC]), 4)[1:] == b"\xef\x40\x18"


def test_flash_fast_read_takes_a_dummy_byte(device, dev):
    device.flash_program(0x2000, b"fast")
    assert dev.spi_transfer(b"\x0b\x00\x20\x00", 9)[5:] == b"fast"
    assert dev.spi_transfer(b"\x03\x00\x20\x00", 8)[4:] == b"fast"


def test_flash_sfdp_describes_a_16_mib_part(dev):
    header = dev.spi_transfer(b"\x5a\x00\x00\x00", 5 + 16)[5:]
    assert header[:4] == b"SFDP" and header[5] == 0x01  # major revision 1
    assert header[8] == 0x00 and header[10] == 0x01  # JEDEC basic flash parameters
    pointer = int.from_bytes(header[12:15], "little")
    table = dev.spi_transfer(b"\x5a" + pointer.to_bytes(3, "big"), 5 + 4 * header[11])[5:]
    dwords = [int.from_bytes(table[i:i + 4], "little") for i in range(0, len(table), 4)]
    assert dwords[1] + 1 == 16 * 1024 * 1024 * 8  # density in bits
    erase_types = {1 << (dwords[7 + i // 2] >> (16 * (i % 2)) & 0xFF): dwords[7 + i // 2] >> (16 * (i % 2) + 8) & 0xFF
                   for i in range(3)}
    assert erase_types == {4096: 0x20, 32768: 0x52, 65536: 0xD8}


@pytest.mark.parametrize("command, erased", [
    (b"\x20\x00\x90\x00", (0x9000, 0x9FFF)),
    (b"\x52\x00\x90\x00", (0x8000, 0xFFFF)),
    (b"\xd8\x00\x90\x00", (0x0000, 0xFFFF)),
    (b"\x60", (0x0000, 0x3FFFF)),
], ids=["4 KiB", "32 KiB", "64 KiB", "chip"])
def test_flash_erase_instructions_erase_their_block(device, dev, timed, command, erased):
    timed.attach_flash(2, size=1 << 18, contents=bytes(1 << 18), **QUICK_ERASES)  # all zeros
    select(dev, 2)
    dev.spi_transfer(bytes([WREN]), 1)
    dev.spi_transfer(command, len(command))
    device.flash_wait(timeout=2.0)
    memory = timed.part_state("spi", 2)
    first, last = erased
    assert memory[first:last + 1] == b"\xff" * (last - first + 1)
    assert memory[:first].count(0) == first and memory[last + 1:].count(0) == len(memory) - last - 1


def test_flash_block_protection_refuses_program_and_erase(device, dev, timed):
    timed.attach_flash(3, size=1 << 20, contents=bytes(1 << 20))
    select(dev, 3)
    dev.spi_transfer(bytes([WREN]), 1)
    dev.spi_transfer(b"\x01\x0c", 2)  # BP1 BP0: the upper 1/16 (64 KiB) protected
    device.flash_wait()
    assert status(dev) == 0x0C
    for command in (b"\x20\x0f\x00\x00", b"\xd8\x0f\x00\x00", b"\xc7"):
        dev.spi_transfer(bytes([WREN]), 1)
        dev.spi_transfer(command, len(command))
        assert status(dev) & WIP == 0  # not executed
    assert timed.part_state("spi", 3)[0xF0000:] == bytes(0x10000)
    with pytest.raises(OSError, match="reads back 0x00 instead of 0xFF at 0x0F0000 .*status register 1 is 0x0E"):
        device.flash_program(0xF0000, b"\xff", verify=True)
    # Outside the range the helper erases and programs as usual.
    device.flash_program(0xE0000, b"\x12")
    assert timed.part_state("spi", 3)[0xE0000] == 0x12


# ---- SPI bus settings --------------------------------------------------------


@pytest.mark.parametrize("bit_order, mode, polarity, answer", [
    (0, 0, 0, b"\xef\x40\x18"),
    (0, 3, 0, b"\xef\x40\x18"),
    (0, 1, 0, b"\xff\xff\xff"),
    (0, 2, 0, b"\xff\xff\xff"),
    (1, 0, 0, b"\xff\xff\xff"),  # LSB first: the part hears 0xF9
    (0, 0, 1, b"\xff\xff\xff"),  # an active-high select never selects it
], ids=["mode 0", "mode 3", "mode 1", "mode 2", "LSB first", "active-high select"])
def test_flash_answers_in_modes_0_and_3_msb_first_with_an_active_low_select(dev, bit_order, mode, polarity, answer):
    dev.spi_set_parameters(bit_order, mode, 0, 0, polarity, 1_000_000)
    assert dev.spi_transfer(bytes([JEDEC]), 4)[1:] == answer


# ---- bus time and USB timing ------------------------------------------------


@pytest.mark.parametrize("transfer, bus_time_ns", [
    # address + subaddress + 4 data bytes, 9 bit times each at 100 kHz
    (lambda d: d.i2c_write(1, 0x50, b"\x10", b"\x01\x02\x03\x04", False), 6 * 90_000),
    # address, subaddress, address again, 8 bytes read: at 400 kHz
    (lambda d: (d.i2c_controller_init(0, 400_000, PULL_UP), d.i2c_read(0, 0x50, b"\x00\x10", 8, False)),
     12 * 22_500),
    # 4 bytes, 8 bit times each at 1 MHz
    (lambda d: d.spi_transfer(bytes([JEDEC]), 4), 32_000),
    (lambda d: d.spi_transfer(bytes([JEDEC]), 1024), 1024 * 8_000),
], ids=["I2C write", "I2C read", "SPI 4 bytes", "SPI 1 KiB"])
def test_every_transfer_takes_its_bus_time(dev, timed, transfer, bus_time_ns):
    before = timed.stats()["bus_time_ns"]
    transfer(dev)
    assert timed.stats()["bus_time_ns"] - before == bus_time_ns


@pytest.mark.parametrize("usb_timing, frame_ns", [("none", 0), ("full-speed", 1_000_000), ("high-speed", 125_000)])
def test_usb_timing_answers_no_earlier_than_the_next_frame_plus_the_bus_time(virtual_library, vusb_lib, usb_timing,
                                                                             frame_ns):
    with plug_virtual_adapter(virtual_library, vusb_lib, usb_timing=usb_timing) as sim:
        facade = rirevovozo.DeviceFacade(timeout_ms=2000)
        assert facade.connect(sim.path)
        try:
            facade.i2c_controller_init(1, 100_000, PULL_UP)
            before = sim.stats()
            facade.i2c_read(1, 0x50, b"\x00", 8, False)
            after = sim.stats()
        finally:
            facade.disconnect()
    bus_ns = after["bus_time_ns"] - before["bus_time_ns"]
    modelled = after["modelled_ns"] - before["modelled_ns"]
    assert after["usb_frame_ns"] == frame_ns
    assert bus_ns == 11 * 90_000
    if frame_ns == 0:
        assert modelled == 0
    else:
        # The next (micro)frame after the request (at most one away), then the bus.
        assert bus_ns < modelled <= bus_ns + frame_ns


# ---- bad input ---------------------------------------------------------------


@pytest.mark.parametrize("text, where", [
    ("[[i2c.eeprom]]\nbus = 0\naddress = 0x50\nwrite_cycle_ms = -1\n",
     ":4: key 'i2c.eeprom[0].write_cycle_ms': -1 is outside 0..1000 ms"),
    ("[[spi.flash]]\nchip_select = 0\nsector_erase_ms = 1e12\n",
     ":3: key 'spi.flash[0].sector_erase_ms': 1000000000000.0 is outside 0..60000 ms"),
    ("[[spi.flash]]\nchip_select = 0\nchip_erase_ms = nan\n", ":3: key 'spi.flash[0].chip_erase_ms': expected a number"),
    ("[[spi.flash]]\nchip_select = 0\npage_program_ms = \"fast\"\n",
     ":3: key 'spi.flash[0].page_program_ms': expected a number"),
    ("time_scale = -0.5\n", ":1: key 'time_scale': expected a number from 0 to 100"),
    ("time_scale = inf\n", ":1: key 'time_scale'"),
    ("model = 64\nusb_timing = \"warp\"\n", ":2: key 'usb_timing': expected one of none, full-speed, high-speed"),
])
def test_absurd_timings_are_refused_with_file_line_and_key(text, where):
    from rirevovozo.virtual import SceneError, parse_scene

    with pytest.raises(SceneError) as error:
        parse_scene(text, "bench.toml")
    assert str(error.value).startswith("bench.toml" + where), str(error.value)


def test_timings_of_a_scene_reach_the_parts(virtual_library, vusb_lib, tmp_path):
    scene = tmp_path / "slow.toml"
    scene.write_text(f"time_scale = 10\n[[i2c.eeprom]]\nbus = 1\naddress = 0x51\nwrite_cycle_ms = {LONG_MS / 10}\n")
    with plug_virtual_adapter(virtual_library, vusb_lib, scene=scene, time_scale=None) as sim:
        facade = rirevovozo.DeviceFacade(timeout_ms=2000)
        assert facade.connect(sim.path)
        try:
            facade.i2c_controller_init(1, 100_000, PULL_UP)
            facade.i2c_write(1, 0x51, b"\x00", b"\x01", False)
            assert nack(lambda: facade.i2c_write(1, 0x51, b"", b"", False))
        finally:
            facade.disconnect()


# ---- the flash helpers ---------------------------------------------------------


def test_flash_program_keeps_the_bytes_around_it(quick, sim):
    device, timed = quick, sim
    before = bytes((i * 7) & 0xFF for i in range(0x3000))
    timed.attach_flash(1, size=1 << 16, contents=before)
    device.spi_set_parameters(0, 0, 0, 1, 0, 1_000_000)
    data = b"\x00\xff" * 0x900  # across the end of sector 0, and bits that need an erase
    device.flash_program(0x0F00, data)
    after = timed.part_state("spi", 1)
    assert after[0x0F00:0x0F00 + len(data)] == data
    assert after[:0x0F00] == before[:0x0F00]
    assert after[0x0F00 + len(data):0x3000] == before[0x0F00 + len(data):]


def test_flash_program_erases_only_where_bits_must_be_set(quick, sim):
    device, timed = quick, sim
    seen: list[TrafficEvent] = []
    device.add_observer(seen.append)
    device.flash_program(0x4000, b"\x0f")  # erased flash: programming alone does
    device.flash_program(0x4000, b"\x0e")  # clears one more bit: no erase either
    device.flash_program(0x4000, b"\xf0")  # sets bits: the sector is erased first
    instructions = [event.data[0] for event in seen if event.kind == "spi" and event.data[0] in (0x02, 0x20)]
    assert instructions == [0x02, 0x02, 0x20, 0x02]
    assert timed.part_state("spi", 0)[0x4000] == 0xF0


def test_flash_erase_uses_the_largest_blocks_that_fit(quick):
    device = quick
    seen: list[TrafficEvent] = []
    device.add_observer(seen.append)
    device.flash_erase(0x7000, 0x1A000)  # 0x7000 .. 0x20FFF: 4 KiB, 32 KiB, 64 KiB, 4 KiB
    erases = [(event.data[0], int.from_bytes(event.data[1:4], "big")) for event in seen
              if event.kind == "spi" and event.data[0] in (0x20, 0x52, 0xD8)]
    assert erases == [(0x20, 0x7000), (0x52, 0x8000), (0xD8, 0x10000), (0x20, 0x20000)]


def test_flash_helpers_say_when_nothing_answers(quick):
    device = quick
    device.spi_set_parameters(0, 1, 0, 0, 0, 1_000_000)  # mode 1: the flash does not answer
    with pytest.raises(OSError, match="the flash did not take the write enable"):
        device.flash_program(0, b"x")
    with pytest.raises(OSError, match="the flash does not answer"):
        device.flash_wait()


# ---- the model table and the control API -------------------------------------


def test_every_model_comes_with_an_attach_helper_from_its_table(virtual_library, timed):
    import inspect

    names = {model.name for model in virtual_library.models()}
    assert names == {"i2c.eeprom", "i2c.lm75", "spi.flash", "i3c.target"}
    for model in virtual_library.models():
        helper = getattr(timed, f"attach_{model.bus}_{model.kind}")
        assert callable(helper)
    assert list(inspect.signature(timed.attach_eeprom).parameters) == [
        "bus", "address", "size", "page_size", "address_bytes", "contents", "contents_offset", "write_cycle_ms"]
    assert list(inspect.signature(timed.attach_i3c_target).parameters) == [
        "pid", "bcr", "dcr", "static_address", "mwl", "mrl", "max_ibi_payload", "memory"]
    assert "write_cycle_ms: 0..1000 ms (default 5); tWR" in timed.attach_eeprom.__doc__
    assert "attach_flash" in dir(timed) and "attach_spi_flash" in dir(timed)


def test_live_parameters_change_a_running_part(vdev, sim):
    vdev.i2c_controller_init(0, 100_000, PULL_UP)
    sim.set_part("i2c", 0, 0x48, temperature=-10.5)
    assert vdev.i2c_read(0, 0x48, b"\x00", 2, False) == b"\xf5\x80"


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.set_part("i2c", 0, 0x48, temperature=200), ValueError,
     "temperature: 200 is outside -55..125 degrees C"),
    (lambda s: s.set_part("i2c", 0, 0x50, size=64), ValueError,
     "size: cannot change on a running 24xx EEPROM (only its live parameters can)"),
    (lambda s: s.set_part("i2c", 0, 0x33, temperature=1), ValueError, "no part at 0x33 on I2C bus 0"),
    (lambda s: s.set_part("i2c", 0, 0x48), ValueError, "name at least one parameter"),
    (lambda s: s.part_state("i2c", 0, 0x48), ValueError, "a LM75 has no state 'memory'"),
    (lambda s: s.part_state("spi", 3), ValueError, "no part at SPI chip select 3"),
    (lambda s: s.part_state("usb", 3), ValueError, "bus must be one of i2c, spi, i3c, got 'usb'"),
    (lambda s: s.part_state("i2c", 0), TypeError, "a part on i2c is found by bus, address; got 1 value(s)"),
    (lambda s: s.detach_spi(4), ValueError, "chip_select must be 0..3, got 4"),
    (lambda s: s.detach_spi(2), ValueError, "no part on chip select 2"),
    (lambda s: s.attach_part("i2c.toaster", 0, 0x40), ValueError, "no device model 'i2c.toaster'"),
    (lambda s: s.attach_flash(0), ValueError, "chip_select: chip select 0 already carries a NOR flash"),
    (lambda s: s.attach_flash(1, size=5000), ValueError, "size: 5000 is not a power of two"),
    (lambda s: s.attach_flash(1, page_program_ms=-1), ValueError, "page_program_ms must be 0..1000 ms, got -1"),
    (lambda s: s.attach_flash(1, jedec_id=b"\xef"), ValueError, "jedec_id must have 3 bytes, got 1"),
    (lambda s: s.attach_flash(1, colour=1), TypeError, "a NOR flash has no parameter 'colour'"),
    (lambda s: s.attach_flash(), TypeError, "spi.flash needs chip_select"),
])
def test_control_calls_on_parts_name_what_is_wrong(sim, call, error, message):
    before = sim.stats()
    with pytest.raises(error) as caught:
        call(sim)
    assert sim.stats() == before
    assert str(caught.value).startswith(message), str(caught.value)


def test_a_detached_flash_leaves_its_chip_select_empty(quick, sim):
    sim.detach_spi(0)
    assert quick.spi_transfer(bytes([JEDEC]), 4) == b"\xff" * 4
    sim.attach_flash(0, size=4096, jedec_id=[0xC2, 0x20, 0x14])
    assert quick.spi_transfer(bytes([JEDEC]), 4)[1:] == b"\xc2\x20\x14"
