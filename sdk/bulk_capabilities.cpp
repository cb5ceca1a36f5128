/*
 * Looks up entries of the bulk capability report by a linear search that returns the first entry
 * whose group matches.
 */
#include "sdk/bulk_capabilities.h"

#include <algorithm>

#include "protocol/command_codes.h"

namespace velmo {

namespace {

const BulkGroupSupport* findGroup(const std::vector<BulkGroupSupport>& groups, std::uint8_t group) {
  const auto it = std::find_if(groups.begin(), groups.end(),
                               [group](const BulkGroupSupport& entry) { return entry.group == group; });
  return it == groups.end() ? nullptr : &*it;
}

}  // namespace

// 0 stands both for an unreported family and for no reported limit, so callers cannot tell the two
// apart.
std::uint16_t BulkCapabilities::maxPayloadFor(std::uint8_t group) const {
  const auto* entry = findGroup(groups, group);
  return entry ? entry->maxPayload : 0;
}

bool BulkCapabilities::supportsCommand(CommandId command) const {
  // Family is command >> 10; e.g. 0x0805 >> 10 = 2 (I2C).
  const auto* entry = findGroup(groups, static_cast<std::uint8_t>(command >> 10));
  return entry && (entry->commandMask & bulkCommandBit(static_cast<std::uint8_t>(command & 0xFFu))) != 0;
}

}  // namespace velmo
