"""rirevovozo.smbus2 on the virtual adapter (default scene): the calls of
smbus2.SMBus on the EEPROMs and the LM75-style sensor, their errors, PEC
and i2c_rdwr."""

from __future__ import annotations

import errno

import pytest

from rirevovozo import I2cBus, smbus2
from rirevovozo.smbus2 import SMBus, i2c_msg
from wire import dev, wire  # noqa: F401 - fixtures

SENSOR = 0x48   # bus A, 25.0 degrees
EEPROM = 0x50   # bus A: 32 KiB, 2-byte addresses; bus B: 256 bytes, 8-byte pages, 1-byte address
ABSENT = 0x33


@pytest.fixture
def bus_a(dev):
    with SMBus(0, device=dev) as bus:
        yield bus


@pytest.fixture
def bus_b(dev):
    with SMBus(1, device=dev) as bus:
        yield bus


def pages(bus, register, data):
    """Writes `data` from `register` on, in the 8-byte pages of bus B's EEPROM."""
    for at in range(0, len(data), 8):
        bus.write_i2c_block_data(EEPROM, register + at, list(data[at:at + 8]))


# Steps of (method, arguments, expected result), run in order on one bus.
CALLS = {
    "sensor: word (low byte first)": (0, [("read_word_data", (SENSOR, 0), 0x0019)]),
    "sensor: configuration byte": (0, [("read_byte_data", (SENSOR, 1), 0x00)]),
    "sensor: write then read a byte": (0, [("write_byte_data", (SENSOR, 1, 0x02), None),
                                           ("read_byte_data", (SENSOR, 1), 0x02)]),
    "sensor: write then read a word": (0, [("write_word_data", (SENSOR, 3, 0x0050), None),
                                           ("read_word_data", (SENSOR, 3), 0x0050),
                                           ("read_i2c_block_data", (SENSOR, 3, 2), [0x50, 0x00])]),
    "sensor: I2C block": (0, [("read_i2c_block_data", (SENSOR, 0, 2), [0x19, 0x00])]),
    "sensor: I2C block not cut at 32": (0, [("read_i2c_block_data", (SENSOR, 0, 40), [0x19, 0x00] * 20)]),
    "sensor: pointer, then bytes": (0, [("write_byte", (SENSOR, 2), None), ("read_byte", (SENSOR,), 0x4B)]),
    "sensor: quick": (0, [("write_quick", (SENSOR,), None)]),
    "EEPROM A: block write, sequential bytes": (0, [
        ("write_i2c_block_data", (EEPROM, 0x01, [0x00, 1, 2, 3]), None),
        ("write_byte_data", (EEPROM, 0x01, 0x00), None),
        ("read_byte", (EEPROM,), 1), ("read_byte", (EEPROM,), 2), ("read_byte", (EEPROM,), 3)]),
    "EEPROM B: byte": (1, [("write_byte_data", (EEPROM, 0x10, 0xAB), None),
                           ("read_byte_data", (EEPROM, 0x10), 0xAB)]),
    "EEPROM B: word": (1, [("write_word_data", (EEPROM, 0x20, 0x1234), None),
                           ("read_word_data", (EEPROM, 0x20), 0x1234),
                           ("read_byte_data", (EEPROM, 0x20), 0x34)]),
    "EEPROM B: I2C block": (1, [("write_i2c_block_data", (EEPROM, 0x40, list(range(8))), None),
                                ("read_i2c_block_data", (EEPROM, 0x40, 8), list(range(8))),
                                ("read_i2c_block_data", (EEPROM, 0x40, 200), list(range(8)) + [0xFF] * 192)]),
    "EEPROM B: SMBus block": (1, [("write_block_data", (EEPROM, 0x30, [7, 8, 9]), None),
                                  ("read_i2c_block_data", (EEPROM, 0x30, 4), [3, 7, 8, 9]),
                                  ("read_block_data", (EEPROM, 0x30), [7, 8, 9])]),
    # The call's write ends in the repeated START of its read: a 24xx EEPROM
    # programs nothing then, it only moves its pointer past the two bytes.
    "EEPROM B: process call": (1, [("write_i2c_block_data", (EEPROM, 0x4A, [0x34, 0x12]), None),
                                   ("process_call", (EEPROM, 0x48, 0xBEEF), 0x1234),
                                   ("read_word_data", (EEPROM, 0x48), 0xFFFF)]),
    "EEPROM B: block process call": (1, [("write_i2c_block_data", (EEPROM, 0x11, [2, 0xAA, 0xBB]), None),
                                         ("block_process_call", (EEPROM, 0x10, []), [0xAA, 0xBB])]),
}


@pytest.mark.parametrize("bus_number, steps", CALLS.values(), ids=CALLS.keys())
def test_smbus_calls(dev, bus_number, steps):
    with SMBus(bus_number, device=dev) as bus:
        for method, arguments, expected in steps:
            assert getattr(bus, method)(*arguments) == expected, method


def test_a_block_longer_than_32_bytes_is_read_whole(bus_b, wire):
    block = list(range(100, 140))
    pages(bus_b, 0x80, [len(block), *block])
    mark = wire.mark()
    assert bus_b.read_block_data(EEPROM, 0x80) == block
    # Read ahead 32, then again with the length the target announced.
    assert wire.since(mark) == ["I2C_READ", "I2C_READ"]


def test_a_block_of_up_to_32_bytes_is_one_transaction(bus_b, wire):
    pages(bus_b, 0x80, [2, 0x11, 0x22])
    mark = wire.mark()
    assert bus_b.read_block_data(EEPROM, 0x80) == [0x11, 0x22]
    assert wire.since(mark) == ["I2C_READ"]


def test_an_i2c_block_write_is_not_cut(bus_a, wire):
    data = list(range(64))
    bus_a.write_i2c_block_data(EEPROM, 0x05, [0x00, *data])   # one 64-byte page at 0x0500
    write, read = i2c_msg.write(EEPROM, [0x05, 0x00]), i2c_msg.read(EEPROM, 64)
    bus_a.i2c_rdwr(write, read)
    assert list(read) == data


# --------------------------------------------------------------------------- i2c_rdwr


def test_i2c_rdwr_write_then_read_is_one_transaction(bus_a, wire):
    bus_a.write_i2c_block_data(EEPROM, 0x00, [0x40, 5, 6, 7])
    write, read = i2c_msg.write(EEPROM, [0x00, 0x40]), i2c_msg.read(EEPROM, 3)
    mark = wire.mark()
    bus_a.i2c_rdwr(write, read)
    assert wire.since(mark) == ["I2C_READ"]          # subaddress, repeated START, read
    assert list(read) == [5, 6, 7]
    assert bytes(read) == b"\x05\x06\x07"
    assert len(read) == 3
    assert read.buf[0] == b"\x05"                      # as smbus2's messages
    assert repr(write) == "i2c_msg(80,0,b'\\x00@')"


def test_i2c_rdwr_of_several_targets(bus_a, wire):
    pointer, temperature = i2c_msg.write(SENSOR, [0]), i2c_msg.read(SENSOR, 2)
    page = i2c_msg.write(EEPROM, b"\x00\x80" + bytes(8))
    mark = wire.mark()
    bus_a.i2c_rdwr(page, pointer, temperature)
    assert wire.since(mark) == ["I2C_WRITE", "I2C_READ"]
    assert bytes(temperature) == b"\x19\x00"


def test_i2c_rdwr_takes_smbus2s_own_messages(bus_a):
    real = pytest.importorskip("smbus2")
    bus_a.write_i2c_block_data(EEPROM, 0x00, [0x60, 0xC0, 0xFF, 0xEE])
    write, read = real.i2c_msg.write(EEPROM, [0x00, 0x60]), real.i2c_msg.read(EEPROM, 3)
    bus_a.i2c_rdwr(write, read)
    assert list(read) == [0xC0, 0xFF, 0xEE]


def test_i2c_msg_write_takes_str_list_and_bytes():
    assert bytes(i2c_msg.write(EEPROM, "ab")) == b"ab"
    assert bytes(i2c_msg.write(EEPROM, [1, 2])) == b"\x01\x02"
    assert str(i2c_msg.write(EEPROM, b"ok")) == "ok"
    assert i2c_msg.read(EEPROM, 4).flags == smbus2.I2C_M_RD


# --------------------------------------------------------------------------- PEC


def test_crc8_is_the_smbus_pec():
    # The catalogue's check value of CRC-8/SMBUS over "123456789".
    assert smbus2._crc8(b"123456789") == 0xF4


def test_a_write_carries_its_pec(bus_b):
    bus_b.enable_pec()
    assert bus_b.pec == 1
    bus_b.write_byte_data(EEPROM, 0x60, 0x42)
    bus_b.pec = 0
    assert bus_b.read_i2c_block_data(EEPROM, 0x60, 2) == [0x42, smbus2._crc8(bytes([0xA0, 0x60, 0x42]))]


@pytest.mark.parametrize("stored, expected", [(True, 0x42), (False, OSError)])
def test_a_read_checks_its_pec(bus_b, stored, expected):
    pec = smbus2._crc8(bytes([0xA0, 0x70, 0xA1, 0x42]))
    bus_b.write_i2c_block_data(EEPROM, 0x70, [0x42, pec if stored else pec ^ 1])
    bus_b.pec = 1
    if expected is OSError:
        with pytest.raises(OSError) as caught:
            bus_b.read_byte_data(EEPROM, 0x70)
        assert caught.value.errno == errno.EBADMSG
    else:
        assert bus_b.read_byte_data(EEPROM, 0x70) == expected


def test_a_block_read_checks_its_pec(bus_b):
    block = [3, 0x11, 0x22, 0x33]
    pages(bus_b, 0x90, [*block, smbus2._crc8(bytes([0xA0, 0x90, 0xA1, *block]))])
    bus_b.pec = 1
    assert bus_b.read_block_data(EEPROM, 0x90) == block[1:]


# --------------------------------------------------------------------------- errors


@pytest.mark.parametrize("call", [
    lambda bus: bus.read_byte(ABSENT),
    lambda bus: bus.write_byte(ABSENT, 1),
    lambda bus: bus.read_byte_data(ABSENT, 0),
    lambda bus: bus.write_quick(ABSENT),
    lambda bus: bus.read_i2c_block_data(ABSENT, 0, 4),
    lambda bus: bus.read_block_data(ABSENT, 0),
    lambda bus: bus.i2c_rdwr(i2c_msg.write(ABSENT, [0]), i2c_msg.read(ABSENT, 1)),
], ids=["read_byte", "write_byte", "read_byte_data", "write_quick", "read_i2c_block_data", "read_block_data",
        "i2c_rdwr"])
def test_a_nack_is_eremoteio(bus_a, call):
    with pytest.raises(OSError) as caught:
        call(bus_a)
    assert caught.value.errno == errno.EREMOTEIO


def ten_bit_message():
    message = i2c_msg.write(EEPROM, [0])
    message.flags = 0x0010
    return message


@pytest.mark.parametrize("call, error, detail", [
    (lambda bus: bus.read_byte_data(0x80, 0), OSError, errno.EINVAL),
    (lambda bus: bus.write_quick(-1), OSError, errno.EINVAL),
    (lambda bus: bus.i2c_rdwr(i2c_msg.read(0x90, 1)), OSError, errno.EINVAL),
    (lambda bus: bus.write_byte_data(EEPROM, 256, 0), ValueError, "register 256"),
    (lambda bus: bus.write_byte_data(EEPROM, 0, -1), ValueError, "value -1"),
    (lambda bus: bus.write_word_data(EEPROM, 0, 0x10000), ValueError, "word 65536"),
    (lambda bus: bus.write_block_data(EEPROM, 0, [0] * 256), ValueError, "256 bytes is more than 255"),
    (lambda bus: bus.write_block_data(EEPROM, 0, [256]), ValueError, "byte values"),
    (lambda bus: bus.read_i2c_block_data(EEPROM, 0, 40_000), ValueError, "length 40000"),
    (lambda bus: bus.write_i2c_block_data(EEPROM, 0, bytes(40_000)), ValueError, "40000 bytes"),
    (lambda bus: bus.i2c_rdwr(ten_bit_message()), OSError, errno.EOPNOTSUPP),
    (lambda bus: bus.i2c_rdwr(*[i2c_msg.read(EEPROM, 1)] * 43), OSError, errno.EINVAL),
    (lambda bus: bus.i2c_rdwr("msg"), TypeError, "i2c_msg"),
    (lambda bus: (bus.close(), bus.read_byte(EEPROM)), OSError, errno.EBADF),
], ids=["address 0x80", "address -1", "rdwr address", "register", "value", "word", "block count", "block values",
        "read length", "write length", "ten-bit flag", "43 messages", "not a message", "closed"])
def test_refused_calls_send_nothing(bus_a, wire, call, error, detail):
    mark = wire.mark()
    with pytest.raises(error) as caught:
        call(bus_a)
    if isinstance(detail, int):
        assert caught.value.errno == detail
    else:
        assert detail in str(caught.value)
    assert wire.since(mark) == []


@pytest.mark.parametrize("bus, adapter_bus", [(0, 0), (1, 1), (I2cBus.B, 1), ("/dev/i2c-1", 1), ("0", 0)])
def test_bus_numbers(dev, bus, adapter_bus):
    with SMBus(bus, device=dev) as opened:
        assert opened._bus == adapter_bus


@pytest.mark.parametrize("bus, error", [(2, FileNotFoundError), ("/dev/spidev0.0", FileNotFoundError),
                                        (1.5, TypeError)])
def test_a_bus_that_does_not_exist(dev, wire, bus, error):
    mark = wire.mark()
    with pytest.raises(error):
        SMBus(bus, device=dev)
    assert wire.since(mark) == []


class Mapped(SMBus):
    bus_map = {1: 0, 3: 1}


@pytest.mark.parametrize("bus, adapter_bus", [(1, 0), (3, 1), ("/dev/i2c-3", 1), (0, None), (2, None)])
def test_mapped_bus_numbers(dev, bus, adapter_bus):
    if adapter_bus is None:
        with pytest.raises(FileNotFoundError, match=f"bus {bus} is not mapped"):
            Mapped(bus, device=dev)
        return
    with Mapped(bus, device=dev) as opened:
        assert opened._bus == adapter_bus


def test_open_later_and_reopen(dev):
    bus = SMBus(None, device=dev)
    with pytest.raises(OSError):
        bus.read_byte(SENSOR)
    bus.open(0)
    assert bus.read_byte_data(SENSOR, 0) == 0x19
    bus.open(1)
    assert bus.read_byte_data(EEPROM, 0) == 0xFF
    bus.close()
    bus.close()


def test_drop_in_mapping_from_the_environment(monkeypatch):
    monkeypatch.setenv(smbus2.BUSES_VARIABLE, "1=A, 4=b")
    cls = smbus2.dropin_class()
    assert cls.__name__ == "SMBus"
    assert cls.bus_map == {1: 0, 4: 1} and cls.default_bus is None
    monkeypatch.setenv(smbus2.BUSES_VARIABLE, "*=B")
    assert smbus2.dropin_class().default_bus == 1
    monkeypatch.setenv(smbus2.BUSES_VARIABLE, "1=C")
    with pytest.raises(ValueError, match="does not map onto bus A or B"):
        smbus2.dropin_class()
