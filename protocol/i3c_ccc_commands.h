// Frame builders of the I3C Common Command Codes (group 25, code 9): the
// generic CCC transfer and one builder per CCC form, which fixes the fields
// of that CCC and builds its data bytes.
// Errors: builders return nullopt when the request cannot be carried (data on
// a read, more than 255 data bytes, more than 15 ENTDAA targets); the caller
// reports that as SDK_ERROR_WRONG_REQUEST.
// Threading: pure functions, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "protocol/enums.h"
#include "protocol/records.h"

namespace velmo {

// CCC codes this system sends. Codes below 0x80 are broadcast, the others direct.
namespace ccc {
inline constexpr CCC ENEC_BROADCAST = 0x00;
inline constexpr CCC DISEC_BROADCAST = 0x01;
inline constexpr CCC ENTAS0_BROADCAST = 0x02;
inline constexpr CCC ENTAS1_BROADCAST = 0x03;
inline constexpr CCC ENTAS2_BROADCAST = 0x04;
inline constexpr CCC ENTAS3_BROADCAST = 0x05;
inline constexpr CCC RSTDAA_BROADCAST = 0x06;
inline constexpr CCC ENTDAA_BROADCAST = 0x07;
inline constexpr CCC SETMWL_BROADCAST = 0x09;
inline constexpr CCC SETMRL_BROADCAST = 0x0A;
inline constexpr CCC SETBUSCON_BROADCAST = 0x0C;
inline constexpr CCC SETXTIME_BROADCAST = 0x28;
inline constexpr CCC SETAASA_BROADCAST = 0x29;
inline constexpr CCC RSTACT_BROADCAST = 0x2A;
inline constexpr CCC RSTGRPA_BROADCAST = 0x2C;
inline constexpr CCC ENEC_DIRECT = 0x80;
inline constexpr CCC DISEC_DIRECT = 0x81;
inline constexpr CCC ENTAS0_DIRECT = 0x82;
inline constexpr CCC ENTAS1_DIRECT = 0x83;
inline constexpr CCC ENTAS2_DIRECT = 0x84;
inline constexpr CCC ENTAS3_DIRECT = 0x85;
inline constexpr CCC SETDASA_DIRECT = 0x87;
inline constexpr CCC SETNEWDA_DIRECT = 0x88;
inline constexpr CCC SETMWL_DIRECT = 0x89;
inline constexpr CCC SETMRL_DIRECT = 0x8A;
inline constexpr CCC GETMWL_DIRECT = 0x8B;
inline constexpr CCC GETMRL_DIRECT = 0x8C;
inline constexpr CCC GETPID_DIRECT = 0x8D;
inline constexpr CCC GETBCR_DIRECT = 0x8E;
inline constexpr CCC GETDCR_DIRECT = 0x8F;
inline constexpr CCC GETSTATUS_DIRECT = 0x90;
inline constexpr CCC GETMXDS_DIRECT = 0x94;
inline constexpr CCC GETCAPS_DIRECT = 0x95;
inline constexpr CCC SETXTIME_DIRECT = 0x98;
inline constexpr CCC GETXTIME_DIRECT = 0x99;
inline constexpr CCC RSTACT_DIRECT = 0x9A;
inline constexpr CCC SETGRPA_DIRECT = 0x9B;
inline constexpr CCC RSTGRPA_DIRECT = 0x9C;
}  // namespace ccc

namespace encode {

// Address field of every broadcast CCC.
inline constexpr std::uint8_t kI3cBroadcastAddress = 0x7E;
// The payload length field is one byte.
inline constexpr std::size_t kMaxCccDataLength = std::numeric_limits<std::uint8_t>::max();
// ENTDAA carries one 16-byte entry per target inside that one-byte length.
inline constexpr std::size_t kMaxEntdaaTargets = kMaxCccDataLength / kI3cTargetEntrySize;

// Direction in bit 0, mode in bits 1-2, NONSTOP (flags bit 0) in bit 3, type in bits 4-7.
std::uint8_t i3cCccByte(I3cTransferDirection direction, I3cTransferMode mode, I3cTransferFlags flags, I3cCccType type);

// Generic CCC frame. nullopt: data on a read, or more than 255 data bytes.
// The payload length is written as given.
std::optional<ByteBuffer> i3cCccTransfer(TransactionId id, std::uint8_t address, I3cTransferDirection direction,
                                         I3cTransferMode mode, I3cTransferFlags flags, I3cCccType type,
                                         std::uint8_t payloadLength, CCC code, std::uint8_t definingByte,
                                         std::span<const std::uint8_t> data);

// One builder per CCC form; each returns the whole frame or nullopt.
std::optional<ByteBuffer> i3cCccRSTDAA(TransactionId id, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccSETDASA(TransactionId id, std::uint8_t staticAddress, std::uint8_t dynamicAddress,
                                        I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccSETAASA(TransactionId id, std::span<const std::uint8_t> staticAddresses,
                                        I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccSETNEWDA(TransactionId id, std::uint8_t oldDynamicAddress,
                                         std::uint8_t newDynamicAddress, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccENECBroadcast(TransactionId id, std::uint8_t events, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccENECDirect(TransactionId id, std::uint8_t address, std::uint8_t events,
                                           I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccDISECBroadcast(TransactionId id, std::uint8_t events, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccDISECDirect(TransactionId id, std::uint8_t address, std::uint8_t events,
                                            I3cTransferFlags flags);
// activityState 0 to 3 selects ENTAS0 .. ENTAS3; only its low two bits count.
std::optional<ByteBuffer> i3cCccENTASBroadcast(TransactionId id, std::uint8_t activityState, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccENTASDirect(TransactionId id, std::uint8_t address, std::uint8_t activityState,
                                            I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccSETMWLBroadcast(TransactionId id, std::uint16_t mwl, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccSETMWLDirect(TransactionId id, std::uint8_t address, std::uint16_t mwl,
                                             I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccSETMRLBroadcast(TransactionId id, std::uint16_t mrl,
                                                std::optional<std::uint8_t> ibiLength, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccSETMRLDirect(TransactionId id, std::uint8_t address, std::uint16_t mrl,
                                             std::optional<std::uint8_t> ibiLength, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccGETMWL(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccGETMRL(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccGETPID(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccGETBCR(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccGETDCR(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccGETSTATUS(TransactionId id, std::uint8_t address,
                                          std::optional<std::uint8_t> definingByte, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccGETMXDS(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccGETCAPS(TransactionId id, std::uint8_t address,
                                        std::optional<std::uint8_t> definingByte, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccGETXTIME(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccSETXTIMEBroadcast(TransactionId id, std::uint8_t subCommand,
                                                  std::optional<std::span<const std::uint8_t>> data,
                                                  I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccSETXTIMEDirect(TransactionId id, std::uint8_t address, std::uint8_t subCommand,
                                               std::optional<std::span<const std::uint8_t>> data,
                                               I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccSETBUSCONBroadcast(TransactionId id, std::uint8_t context,
                                                   std::optional<std::span<const std::uint8_t>> data,
                                                   I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccRSTACTBroadcast(TransactionId id, I3cTargetResetDefByte definingByte,
                                                I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccRSTACTDirect(TransactionId id, std::uint8_t address, I3cTargetResetDefByte definingByte,
                                             I3cTransferDirection direction, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccRSTGRPABroadcast(TransactionId id, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccRSTGRPADirect(TransactionId id, std::uint8_t address, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cCccSETGRPADirect(TransactionId id, std::uint8_t address, std::uint8_t groupAddress,
                                              I3cTransferFlags flags);
// nullopt: more than 15 targets.
std::optional<ByteBuffer> i3cCccENTDAA(TransactionId id, std::span<const I3cTargetInfo> targets);

}  // namespace encode
}  // namespace velmo
