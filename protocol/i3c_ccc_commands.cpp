// I3C CCC builders and the VelmoAsyncSDK methods that send them.
#include "protocol/i3c_ccc_commands.h"

#include <array>

#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "protocol/i3c_commands.h"
#include "protocol/velmo_async_sdk.h"

namespace velmo {
namespace encode {
namespace {

using Bytes = std::span<const std::uint8_t>;

// A data length the one-byte payload length field cannot hold is passed on
// as is; i3cCccTransfer refuses it by the data size.
std::uint8_t lengthOf(Bytes data) { return static_cast<std::uint8_t>(data.size()); }

// Write CCC without defining byte: the payload length is the data size.
std::optional<ByteBuffer> setCcc(TransactionId id, std::uint8_t address, CCC code, Bytes data, I3cTransferFlags flags) {
  // Uses type WITHOUT_DEFINING_BYTE and defining byte 0, and the payload length is the data size:
  // one address byte gives length 1, and an empty span gives 0.
  return i3cCccTransfer(id, address, I3cTransferDirection::WRITE, I3cTransferMode::SDR, flags,
                        I3cCccType::WITHOUT_DEFINING_BYTE, lengthOf(data), code, 0, data);
}

// Read CCC; a present defining byte switches the type.
std::optional<ByteBuffer> getCcc(TransactionId id, std::uint8_t address, CCC code, std::uint8_t readLength,
                                 std::optional<std::uint8_t> definingByte, I3cTransferFlags flags) {
  // A defining byte that is present counts even when its value is 0. Only an empty optional keeps
  // the plain type, and then 0 fills the defining-byte field.
  const I3cCccType type = definingByte ? I3cCccType::WITH_DEFINING_BYTE : I3cCccType::WITHOUT_DEFINING_BYTE;
  // Reads send no data, so the empty span passes the read check in i3cCccTransfer. The payload
  // length field carries the number of bytes to read.
  return i3cCccTransfer(id, address, I3cTransferDirection::READ, I3cTransferMode::SDR, flags, type, readLength, code,
                        definingByte.value_or(0), {});
}

// CCC whose only argument travels in the defining-byte field.
std::optional<ByteBuffer> definingByteCcc(TransactionId id, std::uint8_t address, I3cTransferDirection direction,
                                          std::uint8_t payloadLength, CCC code, std::uint8_t definingByte,
                                          I3cTransferFlags flags) {
  // The data stays empty, and the payload length is whatever the caller passes: 1 for the
  // broadcast ENEC, DISEC and RSTACT calls, and 0 or 1 for direct RSTACT.
  return i3cCccTransfer(id, address, direction, I3cTransferMode::SDR, flags, I3cCccType::WITH_DEFINING_BYTE,
                        payloadLength, code, definingByte, {});
}

// I3C carries a 7-bit address as data in bits 7..1, bit 0 clear.
std::uint8_t addressAsData(std::uint8_t address) { return static_cast<std::uint8_t>(address << 1); }

// MWL/MRL are big-endian inside CCC data, as the I3C bus defines them.
ByteBuffer lengthLimitData(std::uint16_t limit, std::optional<std::uint8_t> ibiLength) {
  // Example: limit 256 with IBI length 32 gives 01 00 20, three bytes. Without an IBI length the
  // data is only 01 00, so the SETMRL payload length is 2 or 3.
  ByteBuffer data;
  wire::putU16BigEndian(data, limit);
  if (ibiLength) wire::putU8(data, *ibiLength);
  return data;
}

// Mandatory first byte (sub-command, context), then the optional extra bytes.
ByteBuffer leadByteData(std::uint8_t lead, std::optional<Bytes> extra) {
  // An absent extra and an empty one both leave just the lead byte, so the CCC then carries one
  // data byte.
  ByteBuffer data{lead};
  if (extra) wire::putBytes(data, *extra);
  return data;
}

// The ENTAS builders take the activity state modulo this count and add it to the ENTAS0 code.
// State 2 gives ENTAS0 + 2, and state 6 wraps to the same code.
constexpr std::uint8_t kEntasStates = 4;

}  // namespace

// Bit layout for in-range values: direction in bit 0, mode in bits 1 and 2, non-stop in bit 3, CCC
// type in bit 4. Example: READ, SDR, NONSTOP and WITH_DEFINING_BYTE give 1 + 0 + 8 + 16 = 25,
// which is 0x19. A plain SDR write without flags gives 0.
std::uint8_t i3cCccByte(I3cTransferDirection direction, I3cTransferMode mode, I3cTransferFlags flags, I3cCccType type) {
  // Only NONSTOP is meaningful for a CCC; START_WITH_7E and above are dropped.
  // A sum, not an OR, so that an out-of-range field (the generic call takes
  // raw values) carries into the next field exactly as the adapter expects.
  const auto nonStop = static_cast<std::uint32_t>(flags) & 1u;
  // SKIP_EXIT_PATTERN shares NONSTOP's value 1, so either one sets bit 3. With a flag value of 3,
  // the START_WITH_7E bit is masked off and only bit 3 remains.
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(direction) + static_cast<std::uint32_t>(mode) * 2u +
                                   nonStop * 8u + static_cast<std::uint32_t>(type) * 16u);
}

// After the 4-byte request start, the frame holds the address, CCC byte, payload length, CCC code
// and defining byte, then the data: five bytes plus the data, which is exactly what the reserve
// below covers.
std::optional<ByteBuffer> i3cCccTransfer(TransactionId id, std::uint8_t address, I3cTransferDirection direction,
                                         I3cTransferMode mode, I3cTransferFlags flags, I3cCccType type,
                                         std::uint8_t payloadLength, CCC code, std::uint8_t definingByte, Bytes data) {
  // Any data with READ refuses the request before anything is built.
  if (direction == I3cTransferDirection::READ && !data.empty()) return std::nullopt;
  // This check looks at the data alone. The payload length field is written as given and is never
  // compared with the data size.
  if (data.size() > kMaxCccDataLength) return std::nullopt;
  ByteBuffer frame = beginRequest(id, cmd::I3C_CCC_TRANSFER);
  frame.reserve(frame.size() + 5 + data.size());
  wire::putU8(frame, address);
  wire::putU8(frame, i3cCccByte(direction, mode, flags, type));
  wire::putU8(frame, payloadLength);
  wire::putU8(frame, code);
  wire::putU8(frame, definingByte);
  wire::putBytes(frame, data);
  return frame;
}

// A broadcast with no data, so the payload length is 0 and the defining byte is 0.
std::optional<ByteBuffer> i3cCccRSTDAA(TransactionId id, I3cTransferFlags flags) {
  return setCcc(id, kI3cBroadcastAddress, ccc::RSTDAA_BROADCAST, {}, flags);
}

std::optional<ByteBuffer> i3cCccSETDASA(TransactionId id, std::uint8_t staticAddress, std::uint8_t dynamicAddress,
                                        I3cTransferFlags flags) {
  // The new dynamic address is sent shifted left (0x30 becomes 0x60), while the frame itself goes
  // to the target's static address.
  const std::array data{addressAsData(dynamicAddress)};
  return setCcc(id, staticAddress, ccc::SETDASA_DIRECT, data, flags);
}

// The payload length is the number of addresses in the list. Each address byte is sent unshifted,
// unlike in SETDASA and SETNEWDA.
std::optional<ByteBuffer> i3cCccSETAASA(TransactionId id, Bytes staticAddresses, I3cTransferFlags flags) {
  // The static addresses are I2C addresses the targets already answer to: sent as given.
  return setCcc(id, kI3cBroadcastAddress, ccc::SETAASA_BROADCAST, staticAddresses, flags);
}

std::optional<ByteBuffer> i3cCccSETNEWDA(TransactionId id, std::uint8_t oldDynamicAddress,
                                         std::uint8_t newDynamicAddress, I3cTransferFlags flags) {
  // The frame goes to the target's current dynamic address and carries the new address shifted
  // left by one bit.
  const std::array data{addressAsData(newDynamicAddress)};
  return setCcc(id, oldDynamicAddress, ccc::SETNEWDA_DIRECT, data, flags);
}

// Broadcast ENEC/DISEC carry the event mask as defining byte; the direct forms as data.
std::optional<ByteBuffer> i3cCccENECBroadcast(TransactionId id, std::uint8_t events, I3cTransferFlags flags) {
  // Payload length 1 with no data bytes: the events byte rides in the defining-byte field.
  return definingByteCcc(id, kI3cBroadcastAddress, I3cTransferDirection::WRITE, 1, ccc::ENEC_BROADCAST, events, flags);
}

std::optional<ByteBuffer> i3cCccENECDirect(TransactionId id, std::uint8_t address, std::uint8_t events,
                                           I3cTransferFlags flags) {
  // The direct form sends the events byte as one data byte, with payload length 1 and defining
  // byte 0.
  const std::array data{events};
  return setCcc(id, address, ccc::ENEC_DIRECT, data, flags);
}

// Mirrors the ENEC broadcast with the DISEC code: the events go in the defining byte, and the
// payload length is 1.
std::optional<ByteBuffer> i3cCccDISECBroadcast(TransactionId id, std::uint8_t events, I3cTransferFlags flags) {
  return definingByteCcc(id, kI3cBroadcastAddress, I3cTransferDirection::WRITE, 1, ccc::DISEC_BROADCAST, events, flags);
}

std::optional<ByteBuffer> i3cCccDISECDirect(TransactionId id, std::uint8_t address, std::uint8_t events,
                                            I3cTransferFlags flags) {
  // Direct DISEC, like direct ENEC, sends the events as one data byte.
  const std::array data{events};
  return setCcc(id, address, ccc::DISEC_DIRECT, data, flags);
}

std::optional<ByteBuffer> i3cCccENTASBroadcast(TransactionId id, std::uint8_t activityState, I3cTransferFlags flags) {
  // The modulo keeps the code within ENTAS0 to ENTAS0 + 3. The broadcast and direct forms differ
  // only in the base code and the address, and neither sends data.
  const auto code = static_cast<CCC>(ccc::ENTAS0_BROADCAST + activityState % kEntasStates);
  return setCcc(id, kI3cBroadcastAddress, code, {}, flags);
}

std::optional<ByteBuffer> i3cCccENTASDirect(TransactionId id, std::uint8_t address, std::uint8_t activityState,
                                            I3cTransferFlags flags) {
  const auto code = static_cast<CCC>(ccc::ENTAS0_DIRECT + activityState % kEntasStates);
  return setCcc(id, address, code, {}, flags);
}

// Two data bytes, most significant first: 256 becomes 01 00, so the payload length is 2.
std::optional<ByteBuffer> i3cCccSETMWLBroadcast(TransactionId id, std::uint16_t mwl, I3cTransferFlags flags) {
  return setCcc(id, kI3cBroadcastAddress, ccc::SETMWL_BROADCAST, lengthLimitData(mwl, std::nullopt), flags);
}

std::optional<ByteBuffer> i3cCccSETMWLDirect(TransactionId id, std::uint8_t address, std::uint16_t mwl,
                                             I3cTransferFlags flags) {
  return setCcc(id, address, ccc::SETMWL_DIRECT, lengthLimitData(mwl, std::nullopt), flags);
}

// With an IBI length, the data grows to three bytes and the payload length to 3.
std::optional<ByteBuffer> i3cCccSETMRLBroadcast(TransactionId id, std::uint16_t mrl,
                                                std::optional<std::uint8_t> ibiLength, I3cTransferFlags flags) {
  return setCcc(id, kI3cBroadcastAddress, ccc::SETMRL_BROADCAST, lengthLimitData(mrl, ibiLength), flags);
}

std::optional<ByteBuffer> i3cCccSETMRLDirect(TransactionId id, std::uint8_t address, std::uint16_t mrl,
                                             std::optional<std::uint8_t> ibiLength, I3cTransferFlags flags) {
  return setCcc(id, address, ccc::SETMRL_DIRECT, lengthLimitData(mrl, ibiLength), flags);
}

// Read lengths are the sizes the I3C bus defines for each GET CCC's answer.
std::optional<ByteBuffer> i3cCccGETMWL(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  // Each GET below reads a fixed count and sends no data: 2 bytes here, 3 for GETMRL, 6 for
  // GETPID, and 1 for GETBCR and GETDCR.
  return getCcc(id, address, ccc::GETMWL_DIRECT, 2, std::nullopt, flags);
}

std::optional<ByteBuffer> i3cCccGETMRL(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return getCcc(id, address, ccc::GETMRL_DIRECT, 3, std::nullopt, flags);
}

std::optional<ByteBuffer> i3cCccGETPID(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return getCcc(id, address, ccc::GETPID_DIRECT, 6, std::nullopt, flags);
}

std::optional<ByteBuffer> i3cCccGETBCR(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return getCcc(id, address, ccc::GETBCR_DIRECT, 1, std::nullopt, flags);
}

std::optional<ByteBuffer> i3cCccGETDCR(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return getCcc(id, address, ccc::GETDCR_DIRECT, 1, std::nullopt, flags);
}

std::optional<ByteBuffer> i3cCccGETSTATUS(TransactionId id, std::uint8_t address,
                                          std::optional<std::uint8_t> definingByte, I3cTransferFlags flags) {
  // A given defining byte switches GETSTATUS to the defining-byte form, while the read length
  // stays 2 either way.
  return getCcc(id, address, ccc::GETSTATUS_DIRECT, 2, definingByte, flags);
}

std::optional<ByteBuffer> i3cCccGETMXDS(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  // GETMXDS reads 5 bytes and GETXTIME below reads 4; neither takes a defining byte.
  return getCcc(id, address, ccc::GETMXDS_DIRECT, 5, std::nullopt, flags);
}

std::optional<ByteBuffer> i3cCccGETCAPS(TransactionId id, std::uint8_t address,
                                        std::optional<std::uint8_t> definingByte, I3cTransferFlags flags) {
  // As with GETSTATUS, the optional defining byte changes only the type, and the 4-byte read
  // length stays.
  return getCcc(id, address, ccc::GETCAPS_DIRECT, 4, definingByte, flags);
}

std::optional<ByteBuffer> i3cCccGETXTIME(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return getCcc(id, address, ccc::GETXTIME_DIRECT, 4, std::nullopt, flags);
}

std::optional<ByteBuffer> i3cCccSETXTIMEBroadcast(TransactionId id, std::uint8_t subCommand, std::optional<Bytes> data,
                                                  I3cTransferFlags flags) {
  // The data is the sub-command byte followed by any extra bytes, so the payload length is one
  // more than the size of the extra.
  return setCcc(id, kI3cBroadcastAddress, ccc::SETXTIME_BROADCAST, leadByteData(subCommand, data), flags);
}

std::optional<ByteBuffer> i3cCccSETXTIMEDirect(TransactionId id, std::uint8_t address, std::uint8_t subCommand,
                                               std::optional<Bytes> data, I3cTransferFlags flags) {
  return setCcc(id, address, ccc::SETXTIME_DIRECT, leadByteData(subCommand, data), flags);
}

std::optional<ByteBuffer> i3cCccSETBUSCONBroadcast(TransactionId id, std::uint8_t context, std::optional<Bytes> data,
                                                   I3cTransferFlags flags) {
  // Same shape as SETXTIME, with the context byte leading the data.
  return setCcc(id, kI3cBroadcastAddress, ccc::SETBUSCON_BROADCAST, leadByteData(context, data), flags);
}

std::optional<ByteBuffer> i3cCccRSTACTBroadcast(TransactionId id, I3cTargetResetDefByte definingByte,
                                                I3cTransferFlags flags) {
  // The reset definition reaches the defining-byte field through wireByte; for example,
  // RESET_WHOLE_TARGET is sent as 2.
  return definingByteCcc(id, kI3cBroadcastAddress, I3cTransferDirection::WRITE, 1, ccc::RSTACT_BROADCAST,
                         wireByte(definingByte), flags);
}

std::optional<ByteBuffer> i3cCccRSTACTDirect(TransactionId id, std::uint8_t address, I3cTargetResetDefByte definingByte,
                                             I3cTransferDirection direction, I3cTransferFlags flags) {
  // A read asks the target for its one-byte reset time or status.
  const std::uint8_t readLength = direction == I3cTransferDirection::READ ? 1 : 0;
  // A write asks for no payload, so readLength is 0. This is the only definingByteCcc caller here
  // that passes on a direction chosen by its caller.
  return definingByteCcc(id, address, direction, readLength, ccc::RSTACT_DIRECT, wireByte(definingByte), flags);
}

std::optional<ByteBuffer> i3cCccRSTGRPABroadcast(TransactionId id, I3cTransferFlags flags) {
  // No data and no defining byte, so the payload length is 0.
  return setCcc(id, kI3cBroadcastAddress, ccc::RSTGRPA_BROADCAST, {}, flags);
}

std::optional<ByteBuffer> i3cCccRSTGRPADirect(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  // Direct RSTGRPA also sends no data, only to the given address.
  return setCcc(id, address, ccc::RSTGRPA_DIRECT, {}, flags);
}

std::optional<ByteBuffer> i3cCccSETGRPADirect(TransactionId id, std::uint8_t address, std::uint8_t groupAddress,
                                              I3cTransferFlags flags) {
  // The group address is shifted like a dynamic address (0x28 becomes 0x50) and sent to the
  // target's own address.
  const std::array data{addressAsData(groupAddress)};
  return setCcc(id, address, ccc::SETGRPA_DIRECT, data, flags);
}

std::optional<ByteBuffer> i3cCccENTDAA(TransactionId id, std::span<const I3cTargetInfo> targets) {
  // The count check runs before any entry is written. An empty list passes and sends ENTDAA with
  // no data.
  if (targets.size() > kMaxEntdaaTargets) return std::nullopt;
  ByteBuffer data;
  // Each target adds kI3cTargetEntrySize bytes through putI3cTargetEntry, so the reserve matches
  // the final data size.
  data.reserve(targets.size() * kI3cTargetEntrySize);
  for (const I3cTargetInfo& target : targets) putI3cTargetEntry(data, target);
  // ENTDAA always uses NONE flags, so the caller cannot ask for non-stop. The payload length is
  // the data size, set through setCcc.
  return setCcc(id, kI3cBroadcastAddress, ccc::ENTDAA_BROADCAST, data, I3cTransferFlags::NONE);
}

}  // namespace encode

// The generic wrapper forwards raw values without checks of its own. Out-of-range mode or type
// values reach i3cCccByte unchanged, and the only refusals are the two in encode::i3cCccTransfer.
StatusCode VelmoAsyncSDK::i3cCccTransfer(TransactionId id, std::uint8_t address, I3cTransferDirection direction,
                                         I3cTransferMode mode, I3cTransferFlags flags, I3cCccType type,
                                         std::uint8_t payloadLength, CCC ccc, std::uint8_t definingByte,
                                         ByteView data) {
  return submit([&] {
    return encode::i3cCccTransfer(id, address, direction, mode, flags, type, payloadLength, ccc, definingByte, data);
  });
}

// Every wrapper in this block builds its frame with the matching encode function inside submit and
// returns submit's StatusCode. A builder's nullopt reaches submit in the same way as a frame.
StatusCode VelmoAsyncSDK::i3cCccRSTDAA(TransactionId id, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccRSTDAA(id, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccSETDASA(TransactionId id, std::uint8_t staticAddress, std::uint8_t dynamicAddress,
                                        I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccSETDASA(id, staticAddress, dynamicAddress, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccSETAASA(TransactionId id, ByteView staticAddresses, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccSETAASA(id, staticAddresses, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccSETNEWDA(TransactionId id, std::uint8_t oldDynamicAddress,
                                         std::uint8_t newDynamicAddress, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccSETNEWDA(id, oldDynamicAddress, newDynamicAddress, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccENECBroadcast(TransactionId id, std::uint8_t events, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccENECBroadcast(id, events, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccENECDirect(TransactionId id, std::uint8_t address, std::uint8_t events,
                                           I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccENECDirect(id, address, events, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccDISECBroadcast(TransactionId id, std::uint8_t events, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccDISECBroadcast(id, events, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccDISECDirect(TransactionId id, std::uint8_t address, std::uint8_t events,
                                            I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccDISECDirect(id, address, events, flags); });
}

// The four ENTAS wrappers of each form fix the state at 0 to 3, so the modulo in the builder never
// changes it.
StatusCode VelmoAsyncSDK::i3cCccENTAS0Broadcast(TransactionId id, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccENTASBroadcast(id, 0, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccENTAS1Broadcast(TransactionId id, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccENTASBroadcast(id, 1, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccENTAS2Broadcast(TransactionId id, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccENTASBroadcast(id, 2, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccENTAS3Broadcast(TransactionId id, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccENTASBroadcast(id, 3, flags); });
}

// The direct forms add the target address, and the state still selects the code.
StatusCode VelmoAsyncSDK::i3cCccENTAS0Direct(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccENTASDirect(id, address, 0, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccENTAS1Direct(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccENTASDirect(id, address, 1, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccENTAS2Direct(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccENTASDirect(id, address, 2, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccENTAS3Direct(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccENTASDirect(id, address, 3, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccSETMWLBroadcast(TransactionId id, std::uint16_t mwl, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccSETMWLBroadcast(id, mwl, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccSETMWLDirect(TransactionId id, std::uint8_t address, std::uint16_t mwl,
                                             I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccSETMWLDirect(id, address, mwl, flags); });
}

// ibiLength passes through unchanged; whether it is present decides between 2-byte and 3-byte
// SETMRL data.
StatusCode VelmoAsyncSDK::i3cCccSETMRLBroadcast(TransactionId id, std::uint16_t mrl,
                                                std::optional<std::uint8_t> ibiLength, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccSETMRLBroadcast(id, mrl, ibiLength, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccSETMRLDirect(TransactionId id, std::uint8_t address, std::uint16_t mrl,
                                             std::optional<std::uint8_t> ibiLength, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccSETMRLDirect(id, address, mrl, ibiLength, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccGETMWL(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccGETMWL(id, address, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccGETMRL(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccGETMRL(id, address, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccGETPID(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccGETPID(id, address, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccGETBCR(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccGETBCR(id, address, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccGETDCR(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccGETDCR(id, address, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccGETSTATUS(TransactionId id, std::uint8_t address,
                                          std::optional<std::uint8_t> definingByte, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccGETSTATUS(id, address, definingByte, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccGETMXDS(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccGETMXDS(id, address, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccGETCAPS(TransactionId id, std::uint8_t address,
                                        std::optional<std::uint8_t> definingByte, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccGETCAPS(id, address, definingByte, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccGETXTIME(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccGETXTIME(id, address, flags); });
}

// The optional view passes to the builder's optional span; an empty optional sends only the
// sub-command byte.
StatusCode VelmoAsyncSDK::i3cCccSETXTIMEBroadcast(TransactionId id, std::uint8_t subCommand, OptionalByteView data,
                                                  I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccSETXTIMEBroadcast(id, subCommand, data, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccSETXTIMEDirect(TransactionId id, std::uint8_t address, std::uint8_t subCommand,
                                               OptionalByteView data, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccSETXTIMEDirect(id, address, subCommand, data, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccSETBUSCONBroadcast(TransactionId id, std::uint8_t context, OptionalByteView data,
                                                   I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccSETBUSCONBroadcast(id, context, data, flags); });
}

// The builder converts the definingByte enumerator with wireByte; the wrapper passes it as is.
StatusCode VelmoAsyncSDK::i3cCccRSTACTBroadcast(TransactionId id, I3cTargetResetDefByte definingByte,
                                                I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccRSTACTBroadcast(id, definingByte, flags); });
}

// The direction decides whether RSTACT asks for one byte back.
StatusCode VelmoAsyncSDK::i3cCccRSTACTDirect(TransactionId id, std::uint8_t address, I3cTargetResetDefByte definingByte,
                                             I3cTransferDirection direction, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccRSTACTDirect(id, address, definingByte, direction, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccRSTGRPABroadcast(TransactionId id, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccRSTGRPABroadcast(id, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccRSTGRPADirect(TransactionId id, std::uint8_t address, I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccRSTGRPADirect(id, address, flags); });
}

StatusCode VelmoAsyncSDK::i3cCccSETGRPADirect(TransactionId id, std::uint8_t address, std::uint8_t groupAddress,
                                              I3cTransferFlags flags) {
  return submit([&] { return encode::i3cCccSETGRPADirect(id, address, groupAddress, flags); });
}

// There is no flags parameter because the ENTDAA builder fixes the flags at NONE.
StatusCode VelmoAsyncSDK::i3cCccENTDAA(TransactionId id, std::span<const I3cTargetInfo> targets) {
  return submit([&] { return encode::i3cCccENTDAA(id, targets); });
}

}  // namespace velmo
