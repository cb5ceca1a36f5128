/*
 * Checks how BulkCapabilities answers lookups on a hand-built report: a family's payload limit and
 * command mask come from its first entry in groups, an unreported family gives a limit of 0 and no
 * support, and a default-constructed cache is empty and supports nothing. report() builds the
 * shared input, including a later family-2 entry whose 16-byte limit and all-ones mask would
 * change the answers if it were consulted.
 */
#include "sdk/bulk_capabilities.h"

#include <gtest/gtest.h>

#include "protocol/command_codes.h"

namespace velmo {
namespace {

BulkCapabilities report() {
  BulkCapabilities caps;
  caps.queried = true;
  caps.enabled = true;
  caps.groups = {
      {2, 4096, bulkCommandBit(cmd::I2C_WRITE_BULK.code) | bulkCommandBit(cmd::I2C_TARGET_READ_MEMORY.code)},
      {3, 0, bulkCommandBit(cmd::SPI_READ_BULK.code)},
      // A later duplicate of a family is never consulted.
      {2, 16, 0xFFFFFFFF},
  };
  return caps;
}

TEST(BulkCapabilitiesTest, MaxPayloadComesFromTheFirstEntryOfTheFamily) {
  const auto caps = report();
  EXPECT_EQ(caps.maxPayloadFor(2), 4096);
  // Family 3 is reported with a limit of 0, so its result equals that of the unreported family 6
  // below; the value alone does not tell the two apart.
  EXPECT_EQ(caps.maxPayloadFor(3), 0);
  EXPECT_EQ(caps.maxPayloadFor(6), 0);
}

TEST(BulkCapabilitiesTest, SupportsCommandChecksFamilyAndBit) {
  const auto caps = report();
  struct Case {
    Command command;
    bool supported;
  };
  const Case cases[] = {
      {cmd::I2C_WRITE_BULK, true},          // bit 7 in family 2
      {cmd::I2C_READ_BULK, false},          // bit 8 clear in the first family-2 entry
      {cmd::I2C_TARGET_READ_MEMORY, true},  // target role shares the interface's mask
      {cmd::I2C_TARGET_WRITE_MEMORY, false}, {cmd::SPI_READ_BULK, true},
      {cmd::SPI_WRITE_BULK, false},          {cmd::I3C_TRANSFER_BULK, false},  // family 6 not reported
  };
  for (const auto& c : cases) {
    // Streaming the id in hex names the failing case, since every case fails on this same line.
    EXPECT_EQ(caps.supportsCommand(c.command.id()), c.supported) << std::hex << c.command.id();
  }
}

TEST(BulkCapabilitiesTest, DefaultCacheIsEmptyAndSupportsNothing) {
  const BulkCapabilities caps;
  EXPECT_FALSE(caps.queried);
  EXPECT_FALSE(caps.enabled);
  EXPECT_EQ(caps.leadByte, 0);
  EXPECT_TRUE(caps.groups.empty());
  EXPECT_FALSE(caps.supportsCommand(cmd::I2C_WRITE_BULK.id()));
  EXPECT_EQ(caps.maxPayloadFor(2), 0);
}

}  // namespace
}  // namespace velmo
