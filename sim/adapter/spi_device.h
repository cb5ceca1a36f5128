// A device on one chip select of the virtual adapter's SPI bus, seen at the
// level of transfers: one transfer is one assertion of its chip select, full
// duplex. The bus plays the electrical side for every part alike: a chip
// select of the wrong polarity never selects the part, a clock mode it does
// not sample in makes it ignore the transfer (MISO stays at the pull-up,
// 0xFF), and LSB-first bit order reaches the part bit-reversed, as the wires
// would carry it. The part itself sees MSB-first bytes.
// Errors: none. Threading: called under the adapter's lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/adapter/part.h"

namespace vadapter {

class SpiDevice : public Part {
 public:
  // `mosi` holds what the controller shifts out (shorter than `length`: the
  // bus pads with 0x00); returns the `length` bytes shifted in.
  virtual std::vector<std::uint8_t> transfer(std::span<const std::uint8_t> mosi, std::size_t length) = 0;
  // The clock modes the part answers in, bit n for mode n: most parts
  // sample in modes 0 and 3.
  virtual unsigned modes() const { return 0b1001u; }
  // The chip select level that selects the part.
  virtual bool chipSelectActiveHigh() const { return false; }
};

}  // namespace vadapter
