// System group: identity strings, USB configuration, supply voltages,
// analog measurements, reset and boot mode, bulk capabilities.
#include "common/byte_order.h"
#include "protocol/constants.h"
#include "sim/adapter/firmware.h"

namespace vadapter {

namespace {

namespace cmd = velmo::cmd;
using velmo::wire::putU16;
using velmo::wire::putU32;

// The ports' supply range of the part, in millivolts.
constexpr std::uint16_t kMinIoMv = 1200;
// Both bounds are inclusive: setIoVoltage accepts 1200 and 3300 themselves, and refuses 1199 or
// 3301 with FW_VOLTAGE_OUT_OF_RANGE.
constexpr std::uint16_t kMaxIoMv = 3300;
// The I3C range reaches lower than the port range, so 800 mV passes setI3cVoltage but the same
// value sent to setIoVoltage is refused.
constexpr std::uint16_t kMinI3cMv = 800;
constexpr std::uint16_t kMaxI3cMv = 3300;

// The index runs from 1 to 5 and maps onto the scene's zero-based strings, so index 1 returns
// strings[0]; 0 and 6 are both invalid parameters.
Reply usbString(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint8_t index = in.u8();
  if (!in.ok()) return invalidParameter();
  if (index < 1 || index > 5) return invalidParameter();
  const std::string& text = fw.scene_.strings[index - 1];
  ByteBuffer payload;
  // The leading byte is the text length plus one, and the text follows without a terminator: "abc"
  // yields 4 followed by the three characters.
  payload.push_back(static_cast<std::uint8_t>(text.size() + 1));
  payload.insert(payload.end(), text.begin(), text.end());
  return Reply::ok(std::move(payload));
}

// The range check runs before the external-supply check, so an out-of-range value reports a
// voltage error even while external supply is on; only a request passing both updates ioVoltageMv,
// which analog then reports.
Reply setIoVoltage(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint16_t mv = in.u16();
  // The byte is still consumed so that a request too short to hold it fails the in.ok() check
  // below.
  in.u8();  // persist: the virtual adapter has nothing to store it in, and needs not
  if (!in.ok()) return invalidParameter();
  if (mv < kMinIoMv || mv > kMaxIoMv) return Reply::error(StatusCode::FW_VOLTAGE_OUT_OF_RANGE);
  // The flag is set by the USE_EXTERNAL_I2C_SPI_UART_GPIO_VOLTAGE handler; while it is on, the
  // stored level stays as it was.
  if (fw.ioExternal) return Reply::error(StatusCode::FW_EXTERNAL_VOLTAGE_DETECTED);
  fw.ioVoltageMv = mv;
  return Reply::ok();
}

Reply setI3cVoltage(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint16_t mv = in.u16();
  if (!in.ok()) return invalidParameter();
  if (mv < kMinI3cMv || mv > kMaxI3cMv) return Reply::error(StatusCode::FW_VOLTAGE_OUT_OF_RANGE);
  if (fw.i3cExternal) return Reply::error(StatusCode::FW_EXTERNAL_VOLTAGE_DETECTED);
  fw.i3cVoltageMv = mv;
  return Reply::ok();
}

// Ignores the request body and answers six 16-bit fields; only the first three follow the firmware
// state, with the single I3C level reported for both ports.
Reply analog(Firmware& fw, RequestReader&, velmo::TransactionId) {
  ByteBuffer payload;
  putU16(payload, fw.ioVoltageMv);
  putU16(payload, fw.i3cVoltageMv);  // first I3C port
  putU16(payload, fw.i3cVoltageMv);  // second I3C port
  putU16(payload, 5000);             // USB supply
  putU16(payload, 25);               // board temperature, degrees C
  putU16(payload, 0);
  return Reply::ok(std::move(payload));
}

// All three bytes are validated before any is written, so a rejected request changes nothing;
// {255, 1, 2} keeps usbConfig[0], sets usbConfig[1] to 1 and usbConfig[2] to 2, since the third
// field has no keep value.
Reply setUsbConfig(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const auto bytes = in.bytes(3);
  if (!in.ok()) return invalidParameter();
  // 255 in the first two fields leaves that setting as it is.
  if ((bytes[0] > 1 && bytes[0] != 255) || (bytes[1] > 1 && bytes[1] != 255) || bytes[2] > 4) {
    return invalidParameter();
  }
  if (bytes[0] != 255) fw.usbConfig[0] = bytes[0];
  if (bytes[1] != 255) fw.usbConfig[1] = bytes[1];
  fw.usbConfig[2] = bytes[2];
  return Reply::ok();
}

// The header's second byte is the scene's bulk flag, and the 3 that closes it equals the number of
// family entries appended; each entry is the interface number, a 16-bit maximum payload and a
// 32-bit command mask.
Reply bulkCapabilities(Firmware& fw, RequestReader&, velmo::TransactionId) {
  struct Family {
    std::uint8_t interfaceNumber;
    std::uint16_t maxPayload;
    std::initializer_list<velmo::Command> commands;
  };
  const Family families[] = {
      {velmo::cmd::I2C_WRITE_BULK.interfaceNumber(),
       static_cast<std::uint16_t>(velmo::I2C_BULK_MAX_PAYLOAD),
       {cmd::I2C_WRITE_BULK, cmd::I2C_READ_BULK, cmd::I2C_TARGET_WRITE_MEMORY, cmd::I2C_TARGET_READ_MEMORY}},
      {velmo::cmd::SPI_WRITE_BULK.interfaceNumber(),
       static_cast<std::uint16_t>(velmo::SPI_BULK_MAX_PAYLOAD),
       {cmd::SPI_TRANSFER_BULK, cmd::SPI_WRITE_BULK, cmd::SPI_READ_BULK, cmd::SPI_TARGET_WRITE_MEMORY,
        cmd::SPI_TARGET_READ_MEMORY}},
      {velmo::cmd::I3C_TRANSFER_BULK.interfaceNumber(),
       static_cast<std::uint16_t>(velmo::I3C_BULK_MAX_PAYLOAD),
       {cmd::I3C_TRANSFER_BULK}},
  };
  ByteBuffer payload{1, static_cast<std::uint8_t>(fw.scene_.bulk ? 1 : 0), 0, 0, 3};
  for (const Family& family : families) {
    std::uint32_t mask = 0;
    // Each listed command contributes its bulkCommandBit, ORed together into one mask per family.
    for (const velmo::Command command : family.commands) mask |= velmo::bulkCommandBit(command.code);
    payload.push_back(family.interfaceNumber);
    putU16(payload, family.maxPayload);
    putU32(payload, mask);
  }
  return Reply::ok(std::move(payload));
}

}  // namespace

void registerSystemCommands(DispatchTable& table) {
  // Reset and boot mode are not answered: the adapter restarts and comes
  // back as a new USB device (the owner re-plugs it).
  const Handler restart = [](Firmware& fw, RequestReader&, velmo::TransactionId) {
    // Without a current exchange there is nowhere to record the request, so nothing is flagged;
    // Reply::none sends no reply frame at all.
    if (fw.current != nullptr) fw.current->reenumerate = true;
    return Reply::none();
  };
  table[cmd::RESET_DEVICE.id()] = restart;
  table[cmd::ENTER_BOOT_MODE.id()] = restart;
  table[cmd::I3C_SET_BUS_VOLTAGE.id()] = setI3cVoltage;
  table[cmd::SET_I2C_SPI_UART_GPIO_VOLTAGE.id()] = setIoVoltage;
  table[cmd::GET_USB_STRING.id()] = usbString;
  table[cmd::GET_ANALOG_MEASUREMENTS.id()] = analog;
  // Any nonzero byte turns the flag on and zero turns it off; while it is on, setI3cVoltage
  // refuses every change.
  table[cmd::I3C_USE_EXTERNAL_VOLTAGE.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    fw.i3cExternal = in.u8() != 0;
    return Reply::ok();
  };
  table[cmd::USE_EXTERNAL_I2C_SPI_UART_GPIO_VOLTAGE.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    fw.ioExternal = in.u8() != 0;
    return Reply::ok();
  };
  table[cmd::SET_USB_CONFIG.id()] = setUsbConfig;
  // Returns the three stored bytes exactly as setUsbConfig last left them.
  table[cmd::GET_USB_CONFIG.id()] = [](Firmware& fw, RequestReader&, velmo::TransactionId) {
    return Reply::ok(ByteBuffer(fw.usbConfig.begin(), fw.usbConfig.end()));
  };
  table[cmd::GET_BULK_CAPABILITIES.id()] = bulkCapabilities;
}

}  // namespace vadapter
