// What the adapter reports about its bulk side channel: whether bulk
// transfers are enabled and, per command family, which commands may use it
// and the largest payload one command may carry. Cached per connection.
// Errors: none; lookups of an unreported family answer 0 / false.
// Threading: a plain value; its owner serialises access.
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_buffer.h"

namespace velmo {

// One command family of the capability report.
struct BulkGroupSupport {
  // Interface number: the command identifier shifted right by 10
  // (2 I2C, 3 SPI, 6 I3C; controller and target roles share it).
  std::uint8_t group = 0;
  // Largest payload of one bulk command of this family; 0 means no limit reported.
  std::uint16_t maxPayload = 0;
  // Bit n set: the command whose code has n in its low five bits supports bulk.
  std::uint32_t commandMask = 0;
};

struct BulkCapabilities {
  bool queried = false;                  // the adapter answered the query on this connection
  std::uint8_t leadByte = 0;             // first report byte, passed on uninterpreted
  bool enabled = false;                  // the adapter reports bulk transfers as enabled
  std::vector<BulkGroupSupport> groups;  // in report order

  // maxPayload of the first entry for `group`; 0 when the family is not reported.
  std::uint16_t maxPayloadFor(std::uint8_t group) const;
  // Whether the family of `command` is reported and its mask has the
  // command's bit set. Does not look at `enabled`.
  bool supportsCommand(CommandId command) const;
};

}  // namespace velmo
