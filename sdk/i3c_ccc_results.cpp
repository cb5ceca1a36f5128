// I3C common command codes. The encoder's per-CCC wrappers already build the
// right frame for every CCC but three broadcasts, which this API sends with
// the event / reset byte in the defining-byte field and no data at all.
#include "common/byte_order.h"
#include "protocol/frame.h"
#include "protocol/i3c_ccc_commands.h"
#include "sdk/velmo_sdk.h"
#include "sdk/velmo_sdk_call.h"

namespace velmo {

namespace {

// CCC data follows the four-byte I3cCccTransferParameters block.
constexpr std::size_t kCccDataCountOffset = 9;
// Data bytes start at 10, right after the count byte at 9. A single-byte answer such as BCR or DCR
// therefore needs a frame of at least 11 bytes.
constexpr std::size_t kCccDataOffset = 10;
// GETMRL answers with three data bytes when it includes the IBI payload limit; the count byte is
// compared against this value.
constexpr std::size_t kMrlWithIbiLength = 3;

}  // namespace

// ---- Broadcasts that carry their argument as the defining byte ------------

namespace {

// The lambda captures by value, so it owns copies of the CCC, the defining byte and the flags even
// after this helper returns.
auto definingByteBroadcast(CCC ccc, std::uint8_t definingByte, I3cTransferFlags flags) {
  return [=](VelmoAsyncSDK& encoder, TransactionId id) {
    // The frame goes to the broadcast address as an SDR write of type WITH_DEFINING_BYTE. The
    // argument travels in the defining-byte field, and the data span is empty.
    return encoder.i3cCccTransfer(id, encode::kI3cBroadcastAddress, I3cTransferDirection::WRITE, I3cTransferMode::SDR,
                                  flags, I3cCccType::WITH_DEFINING_BYTE, 0, ccc, definingByte, {});
  };
}

}  // namespace

// The events byte is sent as the ENEC defining byte, and call is given no response decoder.
StatusCode VelmoSDK::i3cCccENECBroadcast(std::uint8_t events, I3cTransferFlags flags) {
  return call(definingByteBroadcast(ccc::ENEC_BROADCAST, events, flags));
}

// Same frame as ENEC with the DISEC code; the events byte becomes the defining byte.
StatusCode VelmoSDK::i3cCccDISECBroadcast(std::uint8_t events, I3cTransferFlags flags) {
  return call(definingByteBroadcast(ccc::DISEC_BROADCAST, events, flags));
}

// The reset action enum is narrowed to its byte value and sent as the RSTACT defining byte. Unlike
// the direct form, no byte is read back.
StatusCode VelmoSDK::i3cCccRSTACTBroadcast(I3cTargetResetDefByte definingByte, I3cTransferFlags flags) {
  return call(definingByteBroadcast(ccc::RSTACT_BROADCAST, static_cast<std::uint8_t>(definingByte), flags));
}

// ---- CCCs without results ---------------------------------------------------

StatusCode VelmoSDK::i3cCccRSTDAA(I3cTransferFlags flags) { return command(&VelmoAsyncSDK::i3cCccRSTDAA, flags); }

// The wrappers below read no response field of their own. Every argument goes to the encoder's
// per-CCC method unchanged, and the result is whatever command returns.
StatusCode VelmoSDK::i3cCccENTDAA(std::span<const I3cTargetInfo> targets) {
  return command(&VelmoAsyncSDK::i3cCccENTDAA, targets);
}

StatusCode VelmoSDK::i3cCccSETDASA(std::uint8_t staticAddress, std::uint8_t dynamicAddress, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccSETDASA, staticAddress, dynamicAddress, flags);
}

StatusCode VelmoSDK::i3cCccSETAASA(Bytes staticAddresses, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccSETAASA, staticAddresses, flags);
}

StatusCode VelmoSDK::i3cCccSETNEWDA(std::uint8_t oldDynamicAddress, std::uint8_t newDynamicAddress,
                                    I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccSETNEWDA, oldDynamicAddress, newDynamicAddress, flags);
}

StatusCode VelmoSDK::i3cCccENECDirect(std::uint8_t address, std::uint8_t events, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccENECDirect, address, events, flags);
}

StatusCode VelmoSDK::i3cCccDISECDirect(std::uint8_t address, std::uint8_t events, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccDISECDirect, address, events, flags);
}

StatusCode VelmoSDK::i3cCccENTAS0Broadcast(I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccENTAS0Broadcast, flags);
}
StatusCode VelmoSDK::i3cCccENTAS1Broadcast(I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccENTAS1Broadcast, flags);
}
StatusCode VelmoSDK::i3cCccENTAS2Broadcast(I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccENTAS2Broadcast, flags);
}
StatusCode VelmoSDK::i3cCccENTAS3Broadcast(I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccENTAS3Broadcast, flags);
}

StatusCode VelmoSDK::i3cCccENTAS0Direct(std::uint8_t address, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccENTAS0Direct, address, flags);
}
StatusCode VelmoSDK::i3cCccENTAS1Direct(std::uint8_t address, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccENTAS1Direct, address, flags);
}
StatusCode VelmoSDK::i3cCccENTAS2Direct(std::uint8_t address, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccENTAS2Direct, address, flags);
}
StatusCode VelmoSDK::i3cCccENTAS3Direct(std::uint8_t address, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccENTAS3Direct, address, flags);
}

StatusCode VelmoSDK::i3cCccSETMWLBroadcast(std::uint16_t mwl, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccSETMWLBroadcast, mwl, flags);
}

StatusCode VelmoSDK::i3cCccSETMWLDirect(std::uint8_t address, std::uint16_t mwl, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccSETMWLDirect, address, mwl, flags);
}

// An empty ibiLength is passed on as is; whether a third byte is sent is decided by the encoder.
StatusCode VelmoSDK::i3cCccSETMRLBroadcast(std::uint16_t mrl, std::optional<std::uint8_t> ibiLength,
                                           I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccSETMRLBroadcast, mrl, ibiLength, flags);
}

StatusCode VelmoSDK::i3cCccSETMRLDirect(std::uint8_t address, std::uint16_t mrl, std::optional<std::uint8_t> ibiLength,
                                        I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccSETMRLDirect, address, mrl, ibiLength, flags);
}

// The optional data is forwarded unchanged, so an absent buffer and an empty one reach the encoder
// as they were given.
StatusCode VelmoSDK::i3cCccSETXTIMEBroadcast(std::uint8_t subCommand, OptionalBytes data, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccSETXTIMEBroadcast, subCommand, data, flags);
}

StatusCode VelmoSDK::i3cCccSETXTIMEDirect(std::uint8_t address, std::uint8_t subCommand, OptionalBytes data,
                                          I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccSETXTIMEDirect, address, subCommand, data, flags);
}

StatusCode VelmoSDK::i3cCccSETBUSCONBroadcast(std::uint8_t context, OptionalBytes data, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccSETBUSCONBroadcast, context, data, flags);
}

StatusCode VelmoSDK::i3cCccRSTGRPABroadcast(I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccRSTGRPABroadcast, flags);
}

StatusCode VelmoSDK::i3cCccRSTGRPADirect(std::uint8_t address, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccRSTGRPADirect, address, flags);
}

StatusCode VelmoSDK::i3cCccSETGRPADirect(std::uint8_t address, std::uint8_t groupAddress, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cCccSETGRPADirect, address, groupAddress, flags);
}

// ---- GET CCCs -----------------------------------------------------------------

StatusCode VelmoSDK::i3cCccGETPID(std::uint8_t address, ByteBuffer& out, I3cTransferFlags flags) {
  // copyCountedData uses the CCC layout to take the count the firmware reports and copies that
  // many data bytes into out. The GET CCCs below with variable-length answers decode the same way.
  return call([&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i3cCccGETPID(id, address, flags); },
              [&] { return copyCountedData(kCccReadData, out); });
}

StatusCode VelmoSDK::i3cCccGETMXDS(std::uint8_t address, ByteBuffer& out, I3cTransferFlags flags) {
  return call([&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i3cCccGETMXDS(id, address, flags); },
              [&] { return copyCountedData(kCccReadData, out); });
}

StatusCode VelmoSDK::i3cCccGETXTIME(std::uint8_t address, ByteBuffer& out, I3cTransferFlags flags) {
  return call([&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i3cCccGETXTIME(id, address, flags); },
              [&] { return copyCountedData(kCccReadData, out); });
}

StatusCode VelmoSDK::i3cCccGETCAPS(std::uint8_t address, ByteBuffer& out, std::optional<std::uint8_t> definingByte,
                                   I3cTransferFlags flags) {
  return call(
      [&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i3cCccGETCAPS(id, address, definingByte, flags); },
      [&] { return copyCountedData(kCccReadData, out); });
}

StatusCode VelmoSDK::i3cCccGETSTATUS(std::uint8_t address, ByteBuffer& out, std::optional<std::uint8_t> definingByte,
                                     I3cTransferFlags flags) {
  return call([&](VelmoAsyncSDK& encoder,
                  TransactionId id) { return encoder.i3cCccGETSTATUS(id, address, definingByte, flags); },
              [&] { return copyCountedData(kCccReadData, out); });
}

StatusCode VelmoSDK::i3cCccGETBCR(std::uint8_t address, std::uint8_t& bcr, I3cTransferFlags flags) {
  return call([&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i3cCccGETBCR(id, address, flags); },
              [&] {
                // The test uses <=, so a frame of exactly 10 bytes, which ends at the count byte,
                // is short; bcr is then left unchanged.
                if (lastResponse_.size() <= kCccDataOffset) return shortResponseStatus();
                bcr = wire::getU8(lastResponse_, kCccDataOffset);
                return responseStatus();
              });
}

StatusCode VelmoSDK::i3cCccGETDCR(std::uint8_t address, std::uint8_t& dcr, I3cTransferFlags flags) {
  return call([&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i3cCccGETDCR(id, address, flags); },
              [&] {
                // Same rule as GETBCR: at least 11 bytes, or dcr stays as the caller set it.
                if (lastResponse_.size() <= kCccDataOffset) return shortResponseStatus();
                dcr = wire::getU8(lastResponse_, kCccDataOffset);
                return responseStatus();
              });
}

StatusCode VelmoSDK::i3cCccGETMWL(std::uint8_t address, std::uint16_t& mwl, I3cTransferFlags flags) {
  return call([&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i3cCccGETMWL(id, address, flags); },
              [&] {
                // MWL needs two data bytes, so the frame must be at least 12 bytes long.
                if (lastResponse_.size() < kCccDataOffset + 2) return shortResponseStatus();
                // The MWL value is read big-endian from the CCC data, unlike the wire::getU16
                // fields used for frame parameters.
                mwl = wire::getU16BigEndian(lastResponse_, kCccDataOffset);
                return responseStatus();
              });
}

StatusCode VelmoSDK::i3cCccGETMRL(std::uint8_t address, std::uint16_t& mrl, std::optional<std::uint8_t>& ibiLength,
                                  I3cTransferFlags flags) {
  return call([&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i3cCccGETMRL(id, address, flags); },
              [&] {
                // The two MRL bytes are always required. The third byte is checked separately,
                // only when the count byte announces it.
                if (lastResponse_.size() < kCccDataOffset + 2) return shortResponseStatus();
                // A third data byte, when the target sent one, is its IBI payload limit.
                const bool withIbiLength = wire::getU8(lastResponse_, kCccDataCountOffset) == kMrlWithIbiLength;
                // Example: count byte 3 in a 12-byte frame means the announced IBI byte is
                // missing, so the frame is short and neither mrl nor ibiLength is written.
                if (withIbiLength && lastResponse_.size() < kCccDataOffset + kMrlWithIbiLength) {
                  return shortResponseStatus();
                }
                // Both outputs are written only after every length check has passed, so a short
                // frame never leaves mrl updated while ibiLength is stale.
                mrl = wire::getU16BigEndian(lastResponse_, kCccDataOffset);
                if (withIbiLength) {
                  ibiLength = wire::getU8(lastResponse_, kCccDataOffset + 2);
                } else {
                  // With a count other than 3, ibiLength is cleared, so a value the caller passed
                  // in is never mistaken for the target's answer.
                  ibiLength.reset();
                }
                return responseStatus();
              });
}

StatusCode VelmoSDK::i3cCccRSTACTDirect(std::uint8_t address, I3cTargetResetDefByte definingByte,
                                        I3cTransferDirection direction, std::uint8_t* out, I3cTransferFlags flags) {
  // out may be null; in that case, and for every write, the decoder only reports the status.
  return call([&](VelmoAsyncSDK& encoder,
                  TransactionId id) { return encoder.i3cCccRSTACTDirect(id, address, definingByte, direction, flags); },
              [&] {
                // Only a read asks the target for a byte; a write never reports one.
                if (direction != I3cTransferDirection::READ || out == nullptr) return responseStatus();
                // A read whose frame is 10 bytes or fewer has no data byte, so *out is left
                // unchanged.
                if (lastResponse_.size() <= kCccDataOffset) return shortResponseStatus();
                *out = wire::getU8(lastResponse_, kCccDataOffset);
                return responseStatus();
              });
}

}  // namespace velmo
