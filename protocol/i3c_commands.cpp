// I3C controller builders and the VelmoAsyncSDK methods that send them.
#include "protocol/i3c_commands.h"

#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "protocol/velmo_async_sdk.h"

namespace velmo {
namespace encode {
namespace {

// Pattern numbers carried by the pattern command.
constexpr std::uint8_t kTargetResetPattern = 0;
// Pattern 1 is the number i3cHdrExitPattern sends; either number is written as the only payload
// byte after the request header.
constexpr std::uint8_t kHdrExitPattern = 1;

// Shared body of i3cControllerInit and i3cSetParameters: both frames are the request header
// followed by the same four bytes in this fixed order (push-pull rate, open-drain rate, I2C
// open-drain rate, drive strength), so the two requests differ only in their command code.
ByteBuffer controllerSetup(TransactionId id, Command command, std::uint8_t pushPullRate, std::uint8_t openDrainRate,
                           std::uint8_t i2cOpenDrainRate, std::uint8_t driveStrength) {
  ByteBuffer frame = beginRequest(id, command);
  wire::putU8(frame, pushPullRate);
  wire::putU8(frame, openDrainRate);
  wire::putU8(frame, i2cOpenDrainRate);
  wire::putU8(frame, driveStrength);
  return frame;
}

// One private transfer of any kind; data is empty for reads, whose length
// is the requested byte count instead.
std::optional<ByteBuffer> privateTransfer(TransactionId id, std::uint8_t address, I3cTransferDirection direction,
                                          I3cTransferMode mode, I3cTransferFlags flags, std::uint8_t hdrCommand,
                                          std::span<const std::uint8_t> subaddress, std::uint16_t length,
                                          std::span<const std::uint8_t> data) {
  ByteBuffer frame = beginRequest(id, cmd::I3C_TRANSFER);
  // The reservation is only a capacity hint for the header plus payload; if it undercounts, the
  // buffer grows again and the bytes written are the same.
  frame.reserve(frame.size() + 10 + data.size());
  // The header fails only on an oversize subaddress; the partly built frame is then dropped and
  // nullopt returned, so callers never get a frame that lacks its transfer header.
  if (!putI3cTransferHeader(frame, address, i3cTransferByte(direction, mode, flags), hdrCommand, subaddress, length)) {
    return std::nullopt;
  }
  // Write payload follows the header directly; reads pass an empty span, so their frame ends at
  // the length field.
  wire::putBytes(frame, data);
  return frame;
}

// The length field of a write is the data size itself, so the size is checked against
// kMaxI3cWriteLength before the narrowing cast to std::uint16_t; an empty data span is allowed and
// gives length 0.
std::optional<ByteBuffer> privateWrite(TransactionId id, std::uint8_t address, I3cTransferMode mode,
                                       I3cTransferFlags flags, std::uint8_t hdrCommand,
                                       std::span<const std::uint8_t> subaddress, std::span<const std::uint8_t> data) {
  if (data.size() > kMaxI3cWriteLength) return std::nullopt;
  return privateTransfer(id, address, I3cTransferDirection::WRITE, mode, flags, hdrCommand, subaddress,
                         static_cast<std::uint16_t>(data.size()), data);
}

std::optional<ByteBuffer> privateRead(TransactionId id, std::uint8_t address, I3cTransferMode mode,
                                      I3cTransferFlags flags, std::uint8_t hdrCommand,
                                      std::span<const std::uint8_t> subaddress, std::uint16_t length) {
  // Reads carry no payload, and length is the requested byte count; no upper limit is checked here
  // beyond what a std::uint16_t holds.
  return privateTransfer(id, address, I3cTransferDirection::READ, mode, flags, hdrCommand, subaddress, length, {});
}

ByteBuffer pattern(TransactionId id, std::uint8_t which) {
  ByteBuffer frame = beginRequest(id, cmd::I3C_PATTERN);
  wire::putU8(frame, which);
  return frame;
}

}  // namespace

// Each field lands at its bit position by multiplication: for example a direction of value 1, a
// mode of value 2 and flags of value 1 give 1 + 4 + 8 = 13, that is 0x0D. Flags values of 32 or
// more lose their high bits in the cast to one byte.
std::uint8_t i3cTransferByte(I3cTransferDirection direction, I3cTransferMode mode, I3cTransferFlags flags) {
  // Direction + mode * 2 + flags * 8, cut to one byte.
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(direction) + static_cast<std::uint32_t>(mode) * 2u +
                                   static_cast<std::uint32_t>(flags) * 8u);
}

// Writes one target record field by field in this order; i3cInitBus appends one such record per
// target and sizes its reservation with kI3cTargetEntrySize, and the 16-bit MWL and MRL use the
// byte order of wire::putU16.
void putI3cTargetEntry(ByteBuffer& frame, const I3cTargetInfo& target) {
  wire::putU8(frame, target.staticAddress);
  wire::putU8(frame, target.dynamicAddress);
  wire::putBytes(frame, target.pid);
  wire::putU8(frame, target.bcr);
  wire::putU8(frame, target.dcr);
  wire::putU16(frame, target.mwl);
  wire::putU16(frame, target.mrl);
  wire::putU8(frame, target.maxIbiPayloadLength);
  wire::putU8(frame, target.configuration);
}

// Lays out the fixed-size private-transfer header: address, transfer byte, HDR command, subaddress
// length, a subaddress field always kMaxI3cSubaddressLength bytes wide, then the 16-bit length.
// Because of the padding, the length field sits at the same offset whatever the subaddress size.
bool putI3cTransferHeader(ByteBuffer& frame, std::uint8_t address, std::uint8_t transferByte, std::uint8_t hdrCommand,
                          std::span<const std::uint8_t> subaddress, std::uint16_t length) {
  // Checked before anything is appended, so on failure the frame holds only what the caller had
  // already written.
  if (subaddress.size() > kMaxI3cSubaddressLength) return false;
  wire::putU8(frame, address);
  wire::putU8(frame, transferByte);
  wire::putU8(frame, hdrCommand);
  wire::putU8(frame, static_cast<std::uint8_t>(subaddress.size()));
  // Unlike I2C, the bytes go out as given, not folded into a number.
  wire::putBytes(frame, subaddress);
  // Zero-fill the unused rest of the subaddress field: a 2-byte subaddress is followed by
  // kMaxI3cSubaddressLength - 2 zero bytes, and an empty one by the full width.
  frame.insert(frame.end(), kMaxI3cSubaddressLength - subaddress.size(), std::uint8_t{0});
  wire::putU16(frame, length);
  return true;
}

ByteBuffer i3cControllerInit(TransactionId id, std::uint8_t pushPullRate, std::uint8_t openDrainRate,
                             std::uint8_t i2cOpenDrainRate, std::uint8_t driveStrength) {
  return controllerSetup(id, cmd::I3C_CONTROLLER_INIT, pushPullRate, openDrainRate, i2cOpenDrainRate, driveStrength);
}

ByteBuffer i3cSetParameters(TransactionId id, std::uint8_t pushPullRate, std::uint8_t openDrainRate,
                            std::uint8_t i2cOpenDrainRate, std::uint8_t driveStrength) {
  return controllerSetup(id, cmd::I3C_SET_PARAMETERS, pushPullRate, openDrainRate, i2cOpenDrainRate, driveStrength);
}

std::optional<ByteBuffer> i3cInitBus(TransactionId id, std::span<const I3cTargetInfo> targets) {
  // Too many targets yields nullopt before any frame is built; otherwise the frame is a count byte
  // followed by one record per target, and an empty span gives a count of 0 with no records.
  if (targets.size() > kMaxI3cInitBusTargets) return std::nullopt;
  ByteBuffer frame = beginRequest(id, cmd::I3C_INIT_BUS);
  frame.reserve(frame.size() + 1 + targets.size() * kI3cTargetEntrySize);
  wire::putU8(frame, static_cast<std::uint8_t>(targets.size()));
  for (const I3cTargetInfo& target : targets) putI3cTargetEntry(frame, target);
  return frame;
}

// Reset-bus and get-device-table requests are the bare request header with no payload.
ByteBuffer i3cResetBus(TransactionId id) { return beginRequest(id, cmd::I3C_RESET_BUS); }

ByteBuffer i3cGetDeviceTable(TransactionId id) { return beginRequest(id, cmd::I3C_GET_DEVICE_TABLE); }

ByteBuffer i3cSetTargetDeviceConfiguration(TransactionId id, std::uint8_t address,
                                           I3cTargetConfiguration configuration) {
  // Payload is the target address byte followed by its configuration byte.
  ByteBuffer frame = beginRequest(id, cmd::I3C_SET_TARGET_DEVICE_CONFIGURATION);
  wire::putU8(frame, address);
  wire::putU8(frame, configuration);
  return frame;
}

std::optional<ByteBuffer> i3cSdrWrite(TransactionId id, std::uint8_t address, std::span<const std::uint8_t> subaddress,
                                      std::span<const std::uint8_t> data, I3cTransferFlags flags) {
  // SDR and legacy I2C transfers pass 0 as the HDR command, which only HDR-DDR uses; they can fail
  // on an oversize subaddress or, for writes, on oversize data.
  return privateWrite(id, address, I3cTransferMode::SDR, flags, 0, subaddress, data);
}

std::optional<ByteBuffer> i3cSdrRead(TransactionId id, std::uint8_t address, std::span<const std::uint8_t> subaddress,
                                     std::uint16_t length, I3cTransferFlags flags) {
  return privateRead(id, address, I3cTransferMode::SDR, flags, 0, subaddress, length);
}

// HDR-DDR addresses by command code, so it never carries a subaddress.
std::optional<ByteBuffer> i3cHdrDdrWrite(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand,
                                         std::span<const std::uint8_t> data, I3cTransferFlags flags) {
  // With an empty subaddress, the only way this returns nullopt is data longer than
  // kMaxI3cWriteLength.
  return privateWrite(id, address, I3cTransferMode::HDR_DDR, flags, hdrCommand, {}, data);
}

ByteBuffer i3cHdrDdrRead(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand, std::uint16_t length,
                         I3cTransferFlags flags) {
  // Cannot fail: the only check is on the subaddress, which is empty here.
  return *privateRead(id, address, I3cTransferMode::HDR_DDR, flags, hdrCommand, {}, length);
}

std::optional<ByteBuffer> i3cLegacyI2cWrite(TransactionId id, std::uint8_t address,
                                            std::span<const std::uint8_t> subaddress,
                                            std::span<const std::uint8_t> data, I3cTransferFlags flags) {
  return privateWrite(id, address, I3cTransferMode::LEGACY_I2C, flags, 0, subaddress, data);
}

std::optional<ByteBuffer> i3cLegacyI2cRead(TransactionId id, std::uint8_t address,
                                           std::span<const std::uint8_t> subaddress, std::uint16_t length,
                                           I3cTransferFlags flags) {
  return privateRead(id, address, I3cTransferMode::LEGACY_I2C, flags, 0, subaddress, length);
}

// The two pattern requests differ only in the pattern number byte.
ByteBuffer i3cTargetResetPattern(TransactionId id) { return pattern(id, kTargetResetPattern); }

ByteBuffer i3cHdrExitPattern(TransactionId id) { return pattern(id, kHdrExitPattern); }

}  // namespace encode

// Each SDK method hands submit a lambda that builds the frame with the matching encode function;
// the lambda captures the arguments by reference, and the method returns whatever StatusCode
// submit gives.
StatusCode VelmoAsyncSDK::i3cControllerInit(TransactionId id, std::uint8_t pushPullRate, std::uint8_t openDrainRate,
                                            std::uint8_t i2cOpenDrainRate, std::uint8_t driveStrength) {
  return submit(
      [&] { return encode::i3cControllerInit(id, pushPullRate, openDrainRate, i2cOpenDrainRate, driveStrength); });
}

StatusCode VelmoAsyncSDK::i3cSetParameters(TransactionId id, std::uint8_t pushPullRate, std::uint8_t openDrainRate,
                                           std::uint8_t i2cOpenDrainRate, std::uint8_t driveStrength) {
  return submit(
      [&] { return encode::i3cSetParameters(id, pushPullRate, openDrainRate, i2cOpenDrainRate, driveStrength); });
}

StatusCode VelmoAsyncSDK::i3cInitBus(TransactionId id, std::span<const I3cTargetInfo> targets) {
  // Builders that return std::optional, such as this one, make the lambda return nullopt when the
  // request cannot be carried, while plain ByteBuffer builders always produce a frame.
  return submit([&] { return encode::i3cInitBus(id, targets); });
}

StatusCode VelmoAsyncSDK::i3cResetBus(TransactionId id) {
  return submit([&] { return encode::i3cResetBus(id); });
}

StatusCode VelmoAsyncSDK::i3cGetDeviceTable(TransactionId id) {
  return submit([&] { return encode::i3cGetDeviceTable(id); });
}

StatusCode VelmoAsyncSDK::i3cSetTargetDeviceConfiguration(TransactionId id, std::uint8_t address,
                                                          I3cTargetConfiguration configuration) {
  return submit([&] { return encode::i3cSetTargetDeviceConfiguration(id, address, configuration); });
}

StatusCode VelmoAsyncSDK::i3cSdrWrite(TransactionId id, std::uint8_t address, ByteView subaddress, ByteView data,
                                      I3cTransferFlags flags) {
  // The ByteView arguments are passed on to the encoder's std::span parameters.
  return submit([&] { return encode::i3cSdrWrite(id, address, subaddress, data, flags); });
}

StatusCode VelmoAsyncSDK::i3cSdrRead(TransactionId id, std::uint8_t address, ByteView subaddress, std::uint16_t length,
                                     I3cTransferFlags flags) {
  return submit([&] { return encode::i3cSdrRead(id, address, subaddress, length, flags); });
}

StatusCode VelmoAsyncSDK::i3cHdrDdrWrite(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand, ByteView data,
                                         I3cTransferFlags flags) {
  return submit([&] { return encode::i3cHdrDdrWrite(id, address, hdrCommand, data, flags); });
}

StatusCode VelmoAsyncSDK::i3cHdrDdrRead(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand,
                                        std::uint16_t length, I3cTransferFlags flags) {
  // The HDR-DDR read encoder returns a plain ByteBuffer, so unlike the HDR-DDR write this request
  // has no nullopt path.
  return submit([&] { return encode::i3cHdrDdrRead(id, address, hdrCommand, length, flags); });
}

StatusCode VelmoAsyncSDK::i3cLegacyI2cWrite(TransactionId id, std::uint8_t address, ByteView subaddress, ByteView data,
                                            I3cTransferFlags flags) {
  return submit([&] { return encode::i3cLegacyI2cWrite(id, address, subaddress, data, flags); });
}

StatusCode VelmoAsyncSDK::i3cLegacyI2cRead(TransactionId id, std::uint8_t address, ByteView subaddress,
                                           std::uint16_t length, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cLegacyI2cRead(id, address, subaddress, length, flags); });
}

StatusCode VelmoAsyncSDK::i3cTargetResetPattern(TransactionId id) {
  // Pattern requests take no arguments beyond the transaction id, so they always produce a frame.
  return submit([&] { return encode::i3cTargetResetPattern(id); });
}

StatusCode VelmoAsyncSDK::i3cHdrExitPattern(TransactionId id) {
  return submit([&] { return encode::i3cHdrExitPattern(id); });
}

}  // namespace velmo
