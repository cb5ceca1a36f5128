// A device behind one target of the virtual adapter's I3C bus, seen at the
// level of private transfers. The bus keeps what every target has alike
// (PID, BCR, DCR, addresses, MWL/MRL, event enables: I3cTarget); the device
// sees the bytes of a private write, however the controller split them into
// subaddress and data, and fills the bytes of a private read.
// Errors: none. Threading: called under the adapter's lock only.
#pragma once

#include <cstdint>
#include <span>

#include "sim/adapter/part.h"

namespace vadapter {

class I3cDevice : public Part {
 public:
  // One private write: the bytes after the address (never empty).
  virtual void receive(std::span<const std::uint8_t> bytes) = 0;
  // One private read: fills `out`.
  virtual void transmit(std::span<std::uint8_t> out) = 0;
};

}  // namespace vadapter
