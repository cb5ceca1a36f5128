// I2C controller commands (groups 8 and 9, HID and bulk paths) over the
// devices attached to the two buses.
#include <algorithm>

#include "common/byte_order.h"
#include "protocol/constants.h"
#include "sim/adapter/firmware.h"

namespace vadapter {

namespace {

namespace cmd = velmo::cmd;
using velmo::wire::putU16;

constexpr std::uint8_t kMaxPullUp = 12;  // I2cPullUp::DISABLE
constexpr std::uint32_t kMinFrequencyHz = 10'000;
constexpr std::uint32_t kMaxFrequencyHz = 3'400'000;

// The I2C transfer header shared by write, read and their bulk forms.
struct Transfer {
  std::uint8_t bus = 0;
  std::uint16_t length = 0;
  std::uint8_t address = 0;
  std::vector<std::uint8_t> subaddress;  // most significant byte first
  bool nonStop = false;
};

std::optional<Transfer> readTransfer(RequestReader& in) {
  Transfer t;
  t.bus = in.u8();
  t.length = in.u16();
  t.address = in.u8();
  const std::uint8_t subLength = in.u8();
  const std::uint32_t folded = in.u32();
  t.nonStop = in.u8() != 0;
  if (!in.ok() || subLength > 4 || t.bus > 1) return std::nullopt;
  // The subaddress travels folded into a number; unfold it.
  for (int i = subLength - 1; i >= 0; --i) t.subaddress.push_back(static_cast<std::uint8_t>(folded >> (8 * i)));
  return t;
}

// Every byte on the wire takes nine bit times: eight bits and the acknowledge.
constexpr unsigned kBitsPerByte = 9;
// A scan calls every address that is not reserved, 0x08 to 0x77.
constexpr std::size_t kScannedAddresses = 0x78 - 0x08;

// Checks that the bus is up and the target acknowledges its address (a busy
// part does not); returns the target or the status to answer with.
StatusCode findTarget(Firmware& fw, const Transfer& t, I2cTarget*& target) {
  I2cBusState& bus = fw.i2c[t.bus];
  if (!bus.initialized) return StatusCode::FW_INTERFACE_NOT_INITIALIZED;
  // The address byte is on the wire whether anyone answers or not.
  fw.addBusTime(1, kBitsPerByte, bus.frequencyHz);
  const auto it = bus.targets.find(t.address);
  if (it == bus.targets.end() || !it->second.device->acknowledges()) return StatusCode::FW_I2C_NACK_ADDRESS;
  target = it->second.device.get();
  return StatusCode::SUCCESS;
}

ByteBuffer transferBlock(std::uint8_t bus, std::uint16_t count) {
  ByteBuffer block{bus};
  putU16(block, count);
  return block;
}

Reply write(Firmware& fw, const Transfer& t, std::span<const std::uint8_t> data) {
  I2cTarget* target = nullptr;
  if (const StatusCode status = findTarget(fw, t, target); status != StatusCode::SUCCESS) {
    return Reply::error(status, transferBlock(t.bus, 0));
  }
  // One message: subaddress bytes, then the data; non-stop ends it with a
  // repeated START instead of a STOP.
  std::vector<std::uint8_t> bytes = t.subaddress;
  bytes.insert(bytes.end(), data.begin(), data.end());
  fw.addBusTime(bytes.size(), kBitsPerByte, fw.i2c[t.bus].frequencyHz);
  target->receive(bytes, !t.nonStop);
  return Reply::ok(transferBlock(t.bus, static_cast<std::uint16_t>(data.size())));
}

// Reads into `data`; a subaddress is written first, in a message that ends
// with the repeated START of the read.
StatusCode read(Firmware& fw, const Transfer& t, std::vector<std::uint8_t>& data) {
  I2cTarget* target = nullptr;
  if (const StatusCode status = findTarget(fw, t, target); status != StatusCode::SUCCESS) return status;
  const std::uint32_t hz = fw.i2c[t.bus].frequencyHz;
  if (!t.subaddress.empty()) {
    fw.addBusTime(t.subaddress.size(), kBitsPerByte, hz);
    target->receive(t.subaddress, false);
    if (const StatusCode status = findTarget(fw, t, target); status != StatusCode::SUCCESS) return status;
  }
  data.assign(t.length, 0);
  fw.addBusTime(data.size(), kBitsPerByte, hz);
  target->transmit(data, !t.nonStop);
  return StatusCode::SUCCESS;
}

Reply i2cWrite(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const auto t = readTransfer(in);
  if (!t) return invalidParameter();
  const auto data = in.bytes(t->length);
  if (!in.ok() || t->length > velmo::MAX_I2C_TRANSFER_LENGTH) return invalidParameter();
  return write(fw, *t, data);
}

Reply i2cRead(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const auto t = readTransfer(in);
  if (!t || t->length > velmo::MAX_I2C_TRANSFER_LENGTH) return invalidParameter();
  std::vector<std::uint8_t> data;
  const StatusCode status = read(fw, *t, data);
  ByteBuffer payload = transferBlock(t->bus, static_cast<std::uint16_t>(data.size()));
  payload.insert(payload.end(), data.begin(), data.end());
  return Reply::error(status, std::move(payload));
}

Reply i2cScan(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint8_t busIndex = in.u8();
  const bool include10bit = in.u8() != 0;
  if (!in.ok() || busIndex > 1) return invalidParameter();
  I2cBusState& bus = fw.i2c[busIndex];
  if (!bus.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  fw.addBusTime(kScannedAddresses, kBitsPerByte, bus.frequencyHz);
  ByteBuffer sevenBit;
  ByteBuffer tenBit;
  for (const auto& [address, target] : bus.targets) {
    // A part that does not acknowledge now (a busy EEPROM) is not found.
    if (!target.device->acknowledges()) continue;
    if (address < 0x80) {
      sevenBit.push_back(static_cast<std::uint8_t>(address));
    } else if (include10bit) {
      putU16(tenBit, address);
    }
  }
  ByteBuffer payload{busIndex, static_cast<std::uint8_t>(sevenBit.size()),
                     static_cast<std::uint8_t>(tenBit.size() / 2)};
  payload.insert(payload.end(), sevenBit.begin(), sevenBit.end());
  payload.insert(payload.end(), tenBit.begin(), tenBit.end());
  return Reply::ok(std::move(payload));
}

Reply init(Firmware& fw, RequestReader& in, bool change) {
  const std::uint8_t busIndex = in.u8();
  const std::uint32_t frequency = in.u32();
  const std::uint8_t pullUp = in.u8();
  if (!in.ok() || busIndex > 1 || pullUp > kMaxPullUp) return invalidParameter();
  if (frequency < kMinFrequencyHz || frequency > kMaxFrequencyHz) {
    return Reply::error(StatusCode::FW_I2C_INVALID_PARAMETER);
  }
  I2cBusState& bus = fw.i2c[busIndex];
  if (change && !bus.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  bus.initialized = true;
  bus.frequencyHz = frequency;
  bus.pullUp = pullUp;
  return Reply::ok();
}

// Bulk forms: same header; the data travels over the bulk pipe.
Reply i2cWriteBulk(Firmware& fw, RequestReader& in, velmo::TransactionId id) {
  const auto t = readTransfer(in);
  if (!t || t->length == 0 || t->length > velmo::I2C_BULK_MAX_PAYLOAD) return invalidParameter();
  return awaitBulkOut(fw, id, cmd::I2C_WRITE_BULK.id(), t->length,
                      [&fw, transfer = *t](std::span<const std::uint8_t> data) { return write(fw, transfer, data); });
}

Reply i2cReadBulk(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const auto t = readTransfer(in);
  if (!t || t->length == 0 || t->length > velmo::I2C_BULK_MAX_PAYLOAD) return invalidParameter();
  std::vector<std::uint8_t> data;
  const StatusCode status = read(fw, *t, data);
  if (status == StatusCode::SUCCESS && fw.current != nullptr) fw.current->bulkIn = data;
  return Reply::error(status, transferBlock(t->bus, static_cast<std::uint16_t>(data.size())));
}

}  // namespace

void registerI2cCommands(DispatchTable& table) {
  table[cmd::I2C_DEINIT.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    const std::uint8_t bus = in.u8();
    if (!in.ok() || bus > 1) return invalidParameter();
    fw.i2c[bus].initialized = false;
    return Reply::ok();
  };
  table[cmd::I2C_SET_PULL_UP_RESISTORS.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    const std::uint8_t bus = in.u8();
    const std::uint8_t pullUp = in.u8();
    if (!in.ok() || bus > 1 || pullUp > kMaxPullUp) return invalidParameter();
    fw.i2c[bus].pullUp = pullUp;
    return Reply::ok();
  };
  table[cmd::I2C_CONTROLLER_INIT.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return init(fw, in, false);
  };
  table[cmd::I2C_SET_PARAMETERS.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return init(fw, in, true);
  };
  table[cmd::I2C_WRITE.id()] = i2cWrite;
  table[cmd::I2C_READ.id()] = i2cRead;
  table[cmd::I2C_SCAN_BUS.id()] = i2cScan;
  table[cmd::I2C_WRITE_BULK.id()] = i2cWriteBulk;
  table[cmd::I2C_READ_BULK.id()] = i2cReadBulk;
}

}  // namespace vadapter
