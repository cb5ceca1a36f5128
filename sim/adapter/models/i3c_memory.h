// The plain I3C target: 256 bytes of memory behind a one-byte register
// pointer. The first byte of a private write sets the pointer, the others
// are stored from there on; reads continue at the pointer. The pointer
// advances with every byte and wraps at the end.
// Errors: none. Threading: see I3cDevice.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/adapter/i3c_device.h"

namespace vadapter {

class I3cMemory final : public I3cDevice {
 public:
  explicit I3cMemory(std::span<const std::uint8_t> contents = {});

  void receive(std::span<const std::uint8_t> bytes) override;
  void transmit(std::span<std::uint8_t> out) override;
  std::string kind() const override { return "I3C target"; }
  bool readState(std::string_view name, std::vector<std::uint8_t>& out) const override;

  std::array<std::uint8_t, 256> memory{};
  std::uint8_t pointer = 0;
};

}  // namespace vadapter
