// A target on the virtual adapter's I3C bus as the bus sees it: its identity
// (PID, BCR, DCR), optional static address, the dynamic address the
// controller assigned, MWL/MRL and event enables, and the device model behind
// it that answers private transfers (i3c_device.h).
// Errors: none. Threading: adapter lock only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sim/adapter/i3c_device.h"

namespace vadapter {

struct PartModel;

// I3C addresses no target may take: the broadcast address 0x7E, those a
// single bit away from it, and the range below 0x08. Static addresses are
// kept out of them as well, since the controller calls a target by its
// static address before it has a dynamic one.
inline bool usableI3cAddress(std::uint8_t address) {
  constexpr std::array<std::uint8_t, 8> reserved{0x3E, 0x5E, 0x6E, 0x76, 0x7A, 0x7C, 0x7E, 0x7F};
  if (address < 0x08 || address > 0x7F) return false;
  for (const std::uint8_t r : reserved) {
    if (address == r) return false;
  }
  return true;
}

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
  std::uint8_t configuration = 0;     // I3cTargetConfiguration set by the host
  std::unique_ptr<I3cDevice> device;  // null: a target that takes writes and reads zeros
  const PartModel* model = nullptr;   // what `device` was built from

  // BCR bit 1: the target can send IBIs; bit 2: they carry a payload.
  bool ibiCapable() const { return (bcr & 0x02u) != 0; }
  bool ibiHasPayload() const { return (bcr & 0x04u) != 0; }

  // PID as a 48-bit number: DAA arbitration runs on it, lowest first.
  std::uint64_t pidValue() const {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : pid) value = (value << 8) | byte;
    return value;
  }

  // A private write: the device sees the subaddress bytes followed by the
  // data as one stream. An empty stream reaches no device.
  void write(std::span<const std::uint8_t> subaddress, std::span<const std::uint8_t> data);
  // A private read of `length` bytes. A subaddress is the write that comes
  // before the repeated START, taken as write() takes it.
  std::vector<std::uint8_t> read(std::span<const std::uint8_t> subaddress, std::size_t length);
};

}  // namespace vadapter
