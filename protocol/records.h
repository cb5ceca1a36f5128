// Value records shared by encoders, decoders and the Python layer.
// Errors: none. Threading: plain values.
#pragma once

#include <array>
#include <cstdint>

namespace velmo {

// One raw byte each; their bit meaning is the adapter's.
using I3cTargetConfiguration = std::uint8_t;
using I3cBCR = std::uint8_t;

// Three settings, each held in 32 bits and sent as its low byte.
struct UsbConfig {
  std::uint32_t webUsbEnabled = 0;
  std::uint32_t cdcEnabled = 0;
  std::uint32_t cdcMode = 0;
};

// The 16-byte I3C target entry: identical in memory and on the wire.
struct I3cTargetInfo {
  std::uint8_t staticAddress = 0;
  std::uint8_t dynamicAddress = 0;
  std::array<std::uint8_t, 6> pid{};
  std::uint8_t bcr = 0;
  std::uint8_t dcr = 0;
  std::uint16_t mwl = 0;
  std::uint16_t mrl = 0;
  std::uint8_t maxIbiPayloadLength = 0;
  I3cTargetConfiguration configuration = 0;
};
static_assert(sizeof(I3cTargetInfo) == 16, "I3cTargetInfo must match the 16-byte wire entry");

inline constexpr std::size_t kI3cTargetEntrySize = 16;

}  // namespace velmo
