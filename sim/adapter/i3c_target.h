// A target on the virtual adapter's I3C bus: its identity (PID, BCR, DCR),
// optional static address, the dynamic address the controller assigned,
// MWL/MRL, event enables and 256 bytes of memory addressed by a one-byte
// subaddress that advances with every byte and wraps at the end.
// Errors: none. Threading: adapter lock only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vadapter {

struct I3cTarget {
  std::array<std::uint8_t, 6> pid{};
  std::uint8_t bcr = 0;
  std::uint8_t dcr = 0;
  std::uint8_t staticAddress = 0;   // 0: none
  std::uint8_t dynamicAddress = 0;  // 0: not assigned
  std::uint16_t mwl = 256;
  std::uint16_t mrl = 256;
  std::uint8_t maxIbiPayload = 8;
  bool ibiEnabled = true;      // ENEC/DISEC bit 0
  bool hotJoinEnabled = true;  // ENEC/DISEC bit 3
  std::uint8_t activityState = 0;
  std::uint8_t configuration = 0;  // I3cTargetConfiguration set by the host
  std::uint8_t pointer = 0;
  std::array<std::uint8_t, 256> memory{};

  // BCR bit 1: the target can send IBIs; bit 2: they carry a payload.
  bool ibiCapable() const { return (bcr & 0x02u) != 0; }
  bool ibiHasPayload() const { return (bcr & 0x04u) != 0; }

  // PID as a 48-bit number: DAA arbitration runs on it, lowest first.
  std::uint64_t pidValue() const {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : pid) value = (value << 8) | byte;
    return value;
  }

  // A private write: the subaddress (if any) sets the pointer, the data is
  // stored from there; the pointer advances and wraps at the end.
  void write(std::span<const std::uint8_t> subaddress, std::span<const std::uint8_t> data);
  // A private read of `length` bytes, from the subaddress if one is given.
  std::vector<std::uint8_t> read(std::span<const std::uint8_t> subaddress, std::size_t length);
};

}  // namespace vadapter
