/*
 * Checks the naming layer that turns command identifiers and raw frames into readable names. The
 * first test walks kCommandNames and requires unique identifiers and names plus a matching
 * commandName lookup. The second feeds describeFrame frames from either direction and compares the
 * names it reports, where an empty name means the value is unknown or the frame is too short.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace velmo {
namespace {

TEST(CommandNames, EveryCommandHasAnIdAndANameOfItsOwn) {
  std::set<CommandId> ids;
  std::set<std::string_view> names;
  for (const auto& entry : kCommandNames) {
    EXPECT_TRUE(ids.insert(entry.command.id()).second) << entry.name << " shares its identifier";
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " is listed twice";
    EXPECT_EQ(commandName(entry.command.id()), entry.name);
  }
  // 0x0905 is looked up by number to pin the table entry. 0x0900 has no entry, so the lookup
  // yields an empty name.
  EXPECT_EQ(commandName(0x0905), "I2C_READ");
  EXPECT_EQ(commandName(cmd::I3C_CCC_TRANSFER.id()), "I3C_CCC_TRANSFER");
  EXPECT_EQ(commandName(0x0900), "");
}

TEST(DescribeFrame, NamesCommandStatusAndNotificationKind) {
  struct Case {
    const char* what;
    ByteBuffer frame;
    bool fromAdapter;
    std::string_view command;
    std::string_view status;
  };
  // Bytes 0–1 hold the transaction id and bytes 2–3 the command id, both low byte first, so
  // 0x05,0x09 reads as 0x0905. Answers add a two-byte status at bytes 4–5. Fewer than four bytes
  // gives no names.
  const Case cases[] = {
      {"request", {0x03, 0x00, 0x05, 0x09, 0x00, 0x01}, false, "I2C_READ", ""},
      {"request with id 0 is still a command", {0x00, 0x00, 0x04, 0x09}, false, "I2C_WRITE", ""},
      {"answer", {0x03, 0x00, 0x05, 0x09, 0x00, 0x00, 0xAA}, true, "I2C_READ", "SUCCESS"},
      {"answer with an adapter status",
       {0x03, 0x00, 0x01, 0x04, 0x01, 0x00},
       true,
       "RESET_DEVICE",
       "FW_UNSUPPORTED_COMMAND"},
      {"answer with a status nobody knows", {0x03, 0x00, 0x05, 0x09, 0x77, 0x77}, true, "I2C_READ", ""},
      {"answer to a command nobody knows", {0x03, 0x00, 0x7F, 0x09, 0x00, 0x00}, true, "", "SUCCESS"},
      {"answer too short for a status", {0x03, 0x00, 0x05, 0x09, 0x00}, true, "I2C_READ", ""},
      {"GPIO notification", {0x00, 0x00, 0x81, 0x14, 0x00, 0x00, 0x01}, true, "NOTIF_GPIO", ""},
      {"IBI notification", {0x00, 0x00, 0x81, 0x19, 0x00, 0x00}, true, "NOTIF_I3C_IBI", ""},
      {"notification of an unknown kind", {0x00, 0x00, 0x81, 0x7F, 0x00, 0x00}, true, "", ""},
      {"three bytes", {0x03, 0x00, 0x05}, true, "", ""},
      {"nothing", {}, false, "", ""},
  };
  for (const Case& c : cases) {
    const FrameNames names = describeFrame(c.frame, c.fromAdapter);
    EXPECT_EQ(names.command, c.command) << c.what;
    EXPECT_EQ(names.status, c.status) << c.what;
  }
}

}  // namespace
}  // namespace velmo
