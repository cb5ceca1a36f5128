// SPI controller commands (groups 12 and 13, HID and bulk paths): one bus
// whose chip selects may carry a part each. A chip select with nothing on
// it, or a part the settings do not reach (see spi_device.h), reads 0xFF
// (the line's pull-up).
#include <algorithm>

#include "common/byte_order.h"
#include "protocol/constants.h"
#include "sim/adapter/firmware.h"

namespace vadapter {

namespace {

namespace cmd = velmo::cmd;
using velmo::wire::putU16;

constexpr std::size_t kMaxHidTransfer = 1024;

constexpr unsigned kBitsPerByte = 8;

std::uint8_t reversed(std::uint8_t byte) {
  std::uint8_t out = 0;
  for (int i = 0; i < 8; ++i) out = static_cast<std::uint8_t>(out << 1 | ((byte >> i) & 1u));
  return out;
}

std::vector<std::uint8_t> clock(Firmware& fw, std::span<const std::uint8_t> mosi, std::size_t length) {
  fw.addBusTime(length, kBitsPerByte, fw.spi.frequencyHz);
  std::vector<std::uint8_t> idle(length, 0xFF);
  const auto it = fw.spiDevices.find(fw.spi.chipSelect);
  if (it == fw.spiDevices.end()) return idle;
  SpiDevice& part = *it->second.device;
  // A select of the other polarity leaves the part deselected through the
  // transfer; a clock mode it does not sample in gives it garbage to ignore.
  if (part.chipSelectActiveHigh() != fw.spi.chipSelectActiveHigh) return idle;
  if ((part.modes() & (1u << fw.spi.mode)) == 0) return idle;
  if (!fw.spi.lsbFirst) return part.transfer(mosi, length);
  // LSB first: the part, MSB first, sees every byte bit-reversed, and so
  // does the controller what the part sends.
  std::vector<std::uint8_t> wire(mosi.size());
  std::transform(mosi.begin(), mosi.end(), wire.begin(), reversed);
  std::vector<std::uint8_t> miso = part.transfer(wire, length);
  std::transform(miso.begin(), miso.end(), miso.begin(), reversed);
  return miso;
}

ByteBuffer countBlock(std::size_t count) {
  ByteBuffer block;
  putU16(block, static_cast<std::uint16_t>(count));
  return block;
}

Reply init(Firmware& fw, RequestReader& in, bool change) {
  const std::uint8_t bitOrder = in.u8();
  const std::uint8_t mode = in.u8();
  const std::uint8_t width = in.u8();
  const std::uint8_t chipSelect = in.u8();
  const std::uint8_t polarity = in.u8();
  const std::uint32_t frequency = in.u32();
  if (!in.ok() || bitOrder > 1 || mode > 3 || width > 1 || chipSelect > 3 || polarity > 1 || frequency == 0) {
    return invalidParameter();
  }
  if (change && !fw.spi.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  fw.spi = {true, bitOrder == 1, mode, width == 1, chipSelect, polarity == 1, frequency};
  return Reply::ok();
}

Reply transfer(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint16_t dataLength = in.u16();
  const std::uint16_t transferLength = in.u16();
  const auto data = in.bytes(dataLength);
  if (!in.ok() || dataLength > kMaxHidTransfer || transferLength > kMaxHidTransfer) return invalidParameter();
  if (!fw.spi.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED, countBlock(0));
  const auto miso = clock(fw, data, transferLength);
  ByteBuffer payload = countBlock(miso.size());
  payload.insert(payload.end(), miso.begin(), miso.end());
  return Reply::ok(std::move(payload));
}

Reply writeBulk(Firmware& fw, RequestReader& in, velmo::TransactionId id) {
  const std::uint16_t dataLength = in.u16();
  in.u16();  // transfer length: the same as the data length on this command
  if (!in.ok() || dataLength == 0) return invalidParameter();
  if (!fw.spi.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  return awaitBulkOut(fw, id, cmd::SPI_WRITE_BULK.id(), dataLength, [&fw](std::span<const std::uint8_t> data) {
    clock(fw, data, data.size());
    return Reply::ok(countBlock(0));
  });
}

Reply readBulk(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint16_t commandLength = in.u16();
  const std::uint16_t readLength = in.u16();
  const auto command = in.bytes(commandLength);
  if (!in.ok() || readLength == 0) return invalidParameter();
  if (!fw.spi.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED, countBlock(0));
  // The command bytes go out first; what comes in after them is the answer.
  const auto miso = clock(fw, command, std::size_t{commandLength} + readLength);
  if (fw.current != nullptr) fw.current->bulkIn.assign(miso.begin() + commandLength, miso.end());
  return Reply::ok(countBlock(readLength));
}

Reply transferBulk(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint16_t dataLength = in.u16();
  const std::uint16_t transferLength = in.u16();
  const auto data = in.bytes(dataLength);
  if (!in.ok() || transferLength == 0 || dataLength > kMaxHidTransfer) return invalidParameter();
  if (!fw.spi.initialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED, countBlock(0));
  const auto miso = clock(fw, data, transferLength);
  if (fw.current != nullptr) fw.current->bulkIn = miso;
  return Reply::ok(countBlock(miso.size()));
}

}  // namespace

void registerSpiCommands(DispatchTable& table) {
  table[cmd::SPI_DEINIT.id()] = [](Firmware& fw, RequestReader&, velmo::TransactionId) {
    fw.spi.initialized = false;
    return Reply::ok();
  };
  table[cmd::SPI_CONTROLLER_INIT.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return init(fw, in, false);
  };
  table[cmd::SPI_SET_PARAMETERS.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return init(fw, in, true);
  };
  table[cmd::SPI_TRANSFER.id()] = transfer;
  table[cmd::SPI_WRITE_BULK.id()] = writeBulk;
  table[cmd::SPI_READ_BULK.id()] = readBulk;
  table[cmd::SPI_TRANSFER_BULK.id()] = transferBulk;
}

}  // namespace vadapter
