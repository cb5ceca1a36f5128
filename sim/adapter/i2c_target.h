// A device attached to one of the virtual adapter's I2C buses, seen at the
// level of bus messages. Each message starts with a START (or a repeated
// START) and the address byte; the part acknowledges its address or not
// (a busy part does not, as a 24xx EEPROM in its write cycle). After an
// acknowledged address, a write message delivers bytes to it and a read
// message takes bytes from it. `stop` says how the message ends: a STOP, or
// (false) a repeated START that begins the next message.
// Errors: a part never fails a message it acknowledged.
// Threading: called under the adapter's lock only.
#pragma once

#include <cstdint>
#include <span>

#include "sim/adapter/part.h"

namespace vadapter {

class I2cTarget : public Part {
 public:
  // Whether the part acknowledges its address now.
  virtual bool acknowledges() { return true; }
  // One write message: the bytes after the address byte.
  virtual void receive(std::span<const std::uint8_t> bytes, bool stop) = 0;
  // One read message: fills `out` with the bytes the part shifts out.
  virtual void transmit(std::span<std::uint8_t> out, bool stop) = 0;
};

}  // namespace vadapter
