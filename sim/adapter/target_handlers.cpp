// Target mode (groups 10, 14, 26): the adapter emulates an I2C, SPI or I3C
// target whose memory the host reads and writes (I2C and SPI over the bulk
// pipe, I3C over the command channel). Accesses by an external bus
// controller are played by a control call and reported as bus events.
#include <algorithm>

#include "common/byte_order.h"
#include "protocol/constants.h"
#include "sim/adapter/firmware.h"

namespace vadapter {

namespace {

namespace cmd = velmo::cmd;
using velmo::wire::putU16;
using velmo::wire::putU32;

// The layout byte of i2cTargetInit picks between these: layout 0 gives 256 bytes, layout 1 gives
// 65536.
constexpr std::size_t kI2cMemory8Bit = 256;
constexpr std::size_t kI2cMemory16Bit = 65536;
constexpr std::size_t kSpiMemory = 65536;
// Limits how many i2cRegisterRegion calls a target accepts; the ninth is refused with
// FW_I2C_TARGET_REGION_TABLE_FULL.
constexpr std::size_t kMaxRegions = 8;
// The EEPROM and flash models share the value 1, but each is compared only against its own
// target's model (I2C or SPI), so the two never meet.
constexpr std::uint8_t kEepromModel = 1;
constexpr std::uint8_t kRegisterMapModel = 2;
constexpr std::uint8_t kFlashModel = 1;

// Holds the status codes that differ between the I2C and SPI targets, so writeMemory and
// readMemory can serve both buses through one parameter.
struct Codes {
  StatusCode surpassed;
  StatusCode wrongModel;
  StatusCode invalidConfig;
  StatusCode roleConflict;
};
constexpr Codes kI2cCodes{StatusCode::FW_I2C_TARGET_SURPASSED_MEMORY_SIZE, StatusCode::FW_I2C_TARGET_WRONG_MODEL,
                          StatusCode::FW_I2C_TARGET_INVALID_CONFIG, StatusCode::FW_I2C_ROLE_CONFLICT};
constexpr Codes kSpiCodes{StatusCode::FW_SPI_TARGET_SURPASSED_MEMORY_SIZE, StatusCode::FW_SPI_TARGET_WRONG_MODEL,
                          StatusCode::FW_SPI_TARGET_INVALID_CONFIG, StatusCode::FW_SPI_ROLE_CONFLICT};

// Compares the address against the size first and the length against the space left, never forming
// address + length; with 256 bytes, address 250 fits length 6 but not 7, and address 256 fits only
// length 0.
bool fits(const EmulatedTarget& t, std::size_t address, std::size_t length) {
  return address <= t.memory.size() && length <= t.memory.size() - address;
}

// Two zero bytes come first, then the 16-bit count, so a count of 5 gives 0, 0 followed by 5 in
// putU16's byte order.
ByteBuffer countBlock8(std::size_t count) {  // count at offset 8
  ByteBuffer block{0, 0};
  putU16(block, static_cast<std::uint16_t>(count));
  return block;
}

// Memory write over bulk (codes 3 of groups 10 and 14).
Reply writeMemory(Firmware& fw, RequestReader& in, velmo::TransactionId id, EmulatedTarget& t, const Codes& codes,
                  CommandId command) {
  // Address, length, init state and range are all checked before waiting for bulk data, so errors
  // go out at once; once awaitBulkOut has gathered `length` bytes, the callback copies them to
  // memory at `address` and answers ok with no payload.
  const std::uint16_t address = in.u16();
  const std::uint16_t length = in.u16();
  if (!in.ok() || length == 0) return invalidParameter();
  if (!t.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  if (!fits(t, address, length)) return Reply::error(codes.surpassed);
  return awaitBulkOut(fw, id, command, length, [&t, address](std::span<const std::uint8_t> data) {
    std::copy(data.begin(), data.end(), t.memory.begin() + address);
    return Reply::ok();
  });
}

// Memory read over bulk (codes 4 of groups 10 and 14).
Reply readMemory(Firmware& fw, RequestReader& in, EmulatedTarget& t, const Codes& codes) {
  // The bytes are queued on the current exchange's bulkIn and the reply carries only their count;
  // error replies carry a count of 0, so every reply has the same shape.
  const std::uint16_t address = in.u16();
  const std::uint16_t length = in.u16();
  if (!in.ok() || length == 0) return invalidParameter();
  if (!t.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED, countBlock8(0));
  if (!fits(t, address, length)) return Reply::error(codes.surpassed, countBlock8(0));
  if (fw.current != nullptr) {
    fw.current->bulkIn.assign(t.memory.begin() + address, t.memory.begin() + address + length);
  }
  return Reply::ok(countBlock8(length));
}

// The address limit depends on the address mode: mode 0 allows up to 0x7F and mode 1 up to 0x3FF,
// so address 0x80 is refused in mode 0.
Reply i2cTargetInit(Firmware& fw, RequestReader& in, bool change) {
  const std::uint8_t bus = in.u8();
  const std::uint16_t address = in.u16();
  const std::uint8_t addressMode = in.u8();
  const std::uint8_t layout = in.u8();
  in.u8();  // reserved
  const std::uint8_t model = in.u8();
  if (!in.ok() || bus > 1 || addressMode > 1 || layout > 1 || model > 2) return invalidParameter();
  if (address > (addressMode == 0 ? 0x7Fu : 0x3FFu)) return invalidParameter();
  EmulatedTarget& t = fw.i2cTarget;
  // The set-parameters path requires a target that is already running.
  if (change && !t.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  // A bus can be controller or target, not both.
  if (fw.i2c[bus].initialized) return Reply::error(kI2cCodes.roleConflict);
  const std::size_t size = layout == 0 ? kI2cMemory8Bit : kI2cMemory16Bit;
  // A fresh init always clears memory to 0xFF; a parameter change keeps the contents unless the
  // layout changes the size, for example from 256 to 65536.
  if (!change || t.memory.size() != size) t.memory.assign(size, 0xFF);
  t.initialized = true;
  t.bus = bus;
  t.address = address;
  t.model = model;
  // The reply is the bus byte followed by the 32-bit memory size, so layout 0 answers the bus and
  // then 256.
  ByteBuffer payload{bus};
  putU32(payload, static_cast<std::uint32_t>(size));
  return Reply::ok(std::move(payload));
}

// Total 256 with page 16 passes, while page 24 is refused because 256 % 24 is 16; total must also
// be nonzero, no larger than the current memory, and wpStart must not exceed wpEnd.
Reply i2cEepromConfig(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint16_t total = in.u16();
  const std::uint16_t page = in.u16();
  in.u32();  // write cycle: programming is instant here
  in.u32();  // erase cycle
  const std::uint8_t busy = in.u8();
  const std::uint8_t erased = in.u8();
  const std::uint16_t wpStart = in.u16();
  const std::uint16_t wpEnd = in.u16();
  if (!in.ok() || busy > 1) return invalidParameter();
  EmulatedTarget& t = fw.i2cTarget;
  if (!t.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  if (t.model != kEepromModel) return Reply::error(kI2cCodes.wrongModel);
  if (total == 0 || page == 0 || total % page != 0 || total > t.memory.size() || wpStart > wpEnd) {
    return Reply::error(kI2cCodes.invalidConfig);
  }
  // Memory is resized to `total` and filled with the erased byte, so earlier contents are lost and
  // later fits checks use `total`: a 65536-byte layout configured with total 4096 then accepts
  // only addresses below 4096.
  t.memory.assign(total, erased);
  t.pageSize = page;
  t.erasedValue = erased;
  return Reply::ok();
}

// Scope 1 erases everything; scope 0 erases the page holding the address, so with page 16 and
// address 37 the fill covers bytes 32 through 47.
Reply i2cErase(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint8_t scope = in.u8();
  const std::uint16_t address = in.u16();
  if (!in.ok() || scope > 1) return invalidParameter();
  EmulatedTarget& t = fw.i2cTarget;
  if (!t.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  if (t.model != kEepromModel) return Reply::error(kI2cCodes.wrongModel);
  if (address >= t.memory.size()) return Reply::error(kI2cCodes.surpassed);
  if (scope == 1) {
    std::fill(t.memory.begin(), t.memory.end(), t.erasedValue);
  } else {
    // A target never given a page size erases just the one addressed byte; std::min below clips a
    // final page to the end of memory.
    const std::size_t page = t.pageSize ? t.pageSize : 1;
    const std::size_t start = address - address % page;
    std::fill_n(t.memory.begin() + static_cast<std::ptrdiff_t>(start), std::min(page, t.memory.size() - start),
                t.erasedValue);
  }
  return Reply::ok();
}

// Only counts regions: the bounds are inclusive and end must lie inside memory, while access,
// width and flags are checked or skipped and nothing else is kept.
Reply i2cRegisterRegion(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint16_t start = in.u16();
  const std::uint16_t end = in.u16();
  const std::uint8_t access = in.u8();
  const std::uint8_t width = in.u8();
  in.u8();  // flags
  if (!in.ok() || access > 5 || (width != 1 && width != 2 && width != 4)) return invalidParameter();
  EmulatedTarget& t = fw.i2cTarget;
  if (!t.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  if (t.model != kRegisterMapModel) return Reply::error(kI2cCodes.wrongModel);
  if (start > end || end >= t.memory.size()) return Reply::error(kI2cCodes.invalidConfig);
  if (t.regions >= kMaxRegions) return Reply::error(StatusCode::FW_I2C_TARGET_REGION_TABLE_FULL);
  ++t.regions;
  return Reply::ok();
}

// Of the six settings, only the chip select (kept in t.address) and the model are stored; a fresh
// init fills 65536 bytes with 0xFF, a change keeps the memory, and the reply is the 32-bit size.
Reply spiTargetInit(Firmware& fw, RequestReader& in, bool change) {
  const auto settings = in.bytes(6);  // mode, bit order, chip select, polarity, model, engine
  if (!in.ok()) return invalidParameter();
  if (settings[0] > 3 || settings[1] > 1 || settings[2] > 3 || settings[3] > 1 || settings[4] > 2 || settings[5] > 1) {
    return invalidParameter();
  }
  EmulatedTarget& t = fw.spiTarget;
  if (change && !t.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  // Refused while the SPI controller is initialized, because the one bus cannot be both controller
  // and target.
  if (fw.spi.initialized) return Reply::error(kSpiCodes.roleConflict);
  if (!change) t.memory.assign(kSpiMemory, 0xFF);
  t.initialized = true;
  t.address = settings[2];
  t.model = settings[4];
  ByteBuffer payload;
  putU32(payload, static_cast<std::uint32_t>(t.memory.size()));
  return Reply::ok(std::move(payload));
}

// Only the page size is kept; addressBytes must lie between 1 and 4, and jedecLength must not
// exceed the 8 bytes reserved for it, which applies only to the flash model.
Reply spiFlashConfig(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint8_t addressBytes = in.u8();
  const std::uint16_t page = in.u16();
  in.u32();  // write cycle
  const std::uint8_t jedecLength = in.u8();
  // The fixed eight bytes are consumed whatever jedecLength says, so the flags byte is always read
  // from the same offset.
  in.bytes(8);
  in.u8();  // flags
  if (!in.ok()) return invalidParameter();
  EmulatedTarget& t = fw.spiTarget;
  if (!t.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  if (t.model != kFlashModel) return Reply::error(kSpiCodes.wrongModel);
  if (addressBytes < 1 || addressBytes > 4 || page == 0 || jedecLength > 8) {
    return Reply::error(kSpiCodes.invalidConfig);
  }
  t.pageSize = page;
  return Reply::ok();
}

// Only the static address is stored; layout, the 7-bit address and both length limits are checked,
// and a fresh init zeroes memory, unlike the 0xFF fill of the I2C and SPI targets.
Reply i3cTargetInit(Firmware& fw, RequestReader& in, bool change) {
  const std::uint8_t layout = in.u8();
  in.bytes(7);  // PID in its wire form
  in.u8();      // BCR
  in.u8();      // DCR
  const std::uint8_t staticAddress = in.u8();
  const std::uint16_t mwl = in.u16();
  const std::uint16_t mrl = in.u16();
  if (!in.ok() || layout > 2 || staticAddress > 0x7F || mwl > velmo::I3C_TARGET_MEMORY_SIZE ||
      mrl > velmo::I3C_TARGET_MEMORY_SIZE) {
    return invalidParameter();
  }
  EmulatedTarget& t = fw.i3cTarget;
  if (change && !t.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  if (!change) t.memory.assign(velmo::I3C_TARGET_MEMORY_SIZE, 0);
  t.initialized = true;
  t.address = staticAddress;
  return Reply::ok();
}

// The data arrives inline on the command channel, not over bulk; a length of 0 passes fits and
// copies nothing.
Reply i3cTargetWrite(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint16_t address = in.u16();
  const std::uint16_t length = in.u16();
  const auto data = in.bytes(length);
  if (!in.ok()) return invalidParameter();
  EmulatedTarget& t = fw.i3cTarget;
  if (!t.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  if (!fits(t, address, length)) return Reply::error(StatusCode::FW_SURPASSED_MEMORY_SIZE);
  std::copy(data.begin(), data.end(), t.memory.begin() + address);
  return Reply::ok();
}

// The reply is a 16-bit count followed by the bytes; on error the payload is two zero bytes, the
// same shape with a count of 0.
Reply i3cTargetRead(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint16_t address = in.u16();
  const std::uint16_t length = in.u16();
  if (!in.ok()) return invalidParameter();
  EmulatedTarget& t = fw.i3cTarget;
  ByteBuffer payload;
  if (!t.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED, ByteBuffer{0, 0});
  if (!fits(t, address, length)) return Reply::error(StatusCode::FW_SURPASSED_MEMORY_SIZE, ByteBuffer{0, 0});
  putU16(payload, length);
  payload.insert(payload.end(), t.memory.begin() + address, t.memory.begin() + address + length);
  return Reply::ok(std::move(payload));
}

}  // namespace

namespace {

// The emulated target of an interface number (2 I2C, 3 SPI, 6 I3C), or null.
template <typename Fw>
auto emulatedTarget(Fw& fw, std::uint8_t interfaceNumber) -> decltype(&fw.i2cTarget) {
  // Being a template lets one function serve both the const caller targetMemorySize and the
  // non-const targetAccess, because the decltype carries the matching constness into the returned
  // pointer.
  switch (interfaceNumber) {
    case 2:
      return &fw.i2cTarget;
    case 3:
      return &fw.spiTarget;
    case 6:
      return &fw.i3cTarget;
    default:
      return nullptr;
  }
}

// Unknown interface numbers fall to the I3C kind, but targetAccess returns BadArgument for them
// before the kind is used.
velmo::NotificationType busEvent(std::uint8_t interfaceNumber) {
  switch (interfaceNumber) {
    case 2:
      return velmo::NotificationType::NOTIF_I2C_TARGET_BUS_EVENT;
    case 3:
      return velmo::NotificationType::NOTIF_SPI_TARGET_BUS_EVENT;
    default:
      return velmo::NotificationType::NOTIF_I3C_TARGET_BUS_EVENT;
  }
}

}  // namespace

// Answers 0 both for an unknown interface and for a target that is not initialized.
std::size_t Firmware::targetMemorySize(std::uint8_t interfaceNumber) const {
  const EmulatedTarget* t = emulatedTarget(*this, interfaceNumber);
  return t != nullptr && t->initialized ? t->memory.size() : 0;
}

// Plays an access by an external controller. Checks run in order: interface (BadArgument), running
// state (TargetNotRunning), then range (OutOfRange). A write stores the data; a read copies
// readLength bytes, also into readData when given. Either way one bus-event notification is
// produced.
ControlResult Firmware::targetAccess(std::uint8_t interfaceNumber, bool write, std::uint16_t memoryAddress,
                                     std::span<const std::uint8_t> data, std::size_t readLength, ByteBuffer* readData) {
  EmulatedTarget* t = emulatedTarget(*this, interfaceNumber);
  const velmo::NotificationType kind = busEvent(interfaceNumber);
  if (t == nullptr) return {ControlError::BadArgument, {}};
  if (!t->initialized) return {ControlError::TargetNotRunning, {}};
  const std::size_t length = write ? data.size() : readLength;
  if (!fits(*t, memoryAddress, length)) return {ControlError::OutOfRange, {}};
  ByteBuffer moved;
  if (write) {
    std::copy(data.begin(), data.end(), t->memory.begin() + memoryAddress);
    moved.assign(data.begin(), data.end());
  } else {
    moved.assign(t->memory.begin() + memoryAddress, t->memory.begin() + memoryAddress + readLength);
    if (readData != nullptr) *readData = moved;
  }
  // Event 0 is a write by the external controller, 1 a read.
  ByteBuffer body{static_cast<std::uint8_t>(write ? 0 : 1), static_cast<std::uint8_t>(t->address)};
  // The body so far holds the event kind and the target's address byte; this line adds the 16-bit
  // memory address, and the next the length.
  putU16(body, memoryAddress);
  putU16(body, static_cast<std::uint16_t>(length));
  // Only I3C events carry the moved bytes; I2C and SPI events report just the address and the
  // length.
  if (kind == velmo::NotificationType::NOTIF_I3C_TARGET_BUS_EVENT) body.insert(body.end(), moved.begin(), moved.end());
  ControlResult result;
  // The result carries no reply, only the notification frame for the host to receive.
  result.out.frames.push_back(makeNotification(notificationCode(kind), StatusCode::SUCCESS, body));
  return result;
}

// Each init and set-parameters pair shares one function that differs only by the change flag.
void registerTargetCommands(DispatchTable& table) {
  table[cmd::I2C_TARGET_INIT.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return i2cTargetInit(fw, in, false);
  };
  table[cmd::I2C_TARGET_SET_PARAMETERS.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return i2cTargetInit(fw, in, true);
  };
  table[cmd::I2C_TARGET_WRITE_MEMORY.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId id) {
    return writeMemory(fw, in, id, fw.i2cTarget, kI2cCodes, cmd::I2C_TARGET_WRITE_MEMORY.id());
  };
  table[cmd::I2C_TARGET_READ_MEMORY.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return readMemory(fw, in, fw.i2cTarget, kI2cCodes);
  };
  table[cmd::I2C_TARGET_SET_EEPROM_CONFIG.id()] = i2cEepromConfig;
  table[cmd::I2C_TARGET_ERASE.id()] = i2cErase;
  table[cmd::I2C_TARGET_SET_REGISTER_REGION.id()] = i2cRegisterRegion;
  table[cmd::SPI_TARGET_INIT.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return spiTargetInit(fw, in, false);
  };
  table[cmd::SPI_TARGET_SET_PARAMETERS.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return spiTargetInit(fw, in, true);
  };
  table[cmd::SPI_TARGET_WRITE_MEMORY.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId id) {
    return writeMemory(fw, in, id, fw.spiTarget, kSpiCodes, cmd::SPI_TARGET_WRITE_MEMORY.id());
  };
  table[cmd::SPI_TARGET_READ_MEMORY.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return readMemory(fw, in, fw.spiTarget, kSpiCodes);
  };
  table[cmd::SPI_TARGET_SET_FLASH_CONFIG.id()] = spiFlashConfig;
  table[cmd::I3C_TARGET_INIT.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return i3cTargetInit(fw, in, false);
  };
  table[cmd::I3C_TARGET_SET_PARAMETERS.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return i3cTargetInit(fw, in, true);
  };
  table[cmd::I3C_TARGET_WRITE_MEMORY.id()] = i3cTargetWrite;
  table[cmd::I3C_TARGET_READ_MEMORY.id()] = i3cTargetRead;
}

}  // namespace vadapter
