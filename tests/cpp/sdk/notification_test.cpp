/*
 * Tests how Notification decodes id-0 frames. The command identifier after the id picks the kind.
 * Each kind has one accessor, and it returns a record only once the frame reaches that kind's
 * minimum length. Records are read from the caller's buffer on every accessor call, so that buffer
 * must outlive the Notification, and declared payload lengths are capped to the bytes the frame
 * actually holds. The helpers here build frames with a six-byte header and report, as a bit mask,
 * which of the eight accessors answer.
 */
#include "sdk/notification.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "common/byte_order.h"

namespace velmo {
namespace {

// An id-0 frame: header (id 0, command identifier, status) then the body.
ByteBuffer notificationFrame(CommandId code, std::initializer_list<std::uint8_t> body, std::uint16_t status = 0) {
  // The header is three u16 values, six bytes in all, so body byte k sits at frame offset 6 + k.
  ByteBuffer frame;
  frame.reserve(6 + body.size());
  wire::putU16(frame, 0);
  wire::putU16(frame, code);
  wire::putU16(frame, status);
  wire::putBytes(frame, {body.begin(), body.size()});
  return frame;
}

ByteBuffer framePaddedTo(CommandId code, std::size_t length) {
  ByteBuffer frame = notificationFrame(code, {});
  // Filler byte i holds the low eight bits of i; if length is below six, the resize cuts into the
  // header instead.
  for (std::size_t i = frame.size(); i < length; ++i) frame.push_back(static_cast<std::uint8_t>(i));
  frame.resize(length);
  return frame;
}

// Which accessors return a record: one bit per accessor, in declaration order.
unsigned availableRecords(const Notification& n) {
  // Array order sets the bit: hot join is bit 0 and the SPI target event is bit 7, matching
  // accessorBit in the cases.
  const bool present[] = {n.i3cHotJoin() != nullptr,
                          n.i3cIbi() != nullptr,
                          n.gpio() != nullptr,
                          n.uartRx() != nullptr,
                          n.i3cConnectorEvent() != nullptr,
                          n.i3cTargetBusEvent() != nullptr,
                          n.i2cTargetBusEvent() != nullptr,
                          n.spiTargetBusEvent() != nullptr};
  unsigned mask = 0;
  for (unsigned i = 0; i < 8; ++i) mask |= present[i] ? (1u << i) : 0u;
  return mask;
}

struct KindCase {
  std::string name;
  CommandId code;
  NotificationType kind;
  // Header plus the kind's fixed fields. For hot join that is 6 + 9 (PID, BCR, DCR, dynamic
  // address) = 15.
  std::size_t minimumLength;
  unsigned accessorBit;
};

class NotificationKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(NotificationKindTest, ClassifiesByCommandIdentifier) {
  const auto frame = framePaddedTo(GetParam().code, GetParam().minimumLength);
  EXPECT_EQ(Notification(frame).kind, GetParam().kind);
}

TEST_P(NotificationKindTest, OnlyItsOwnAccessorAnswersAtTheMinimumLength) {
  const auto frame = framePaddedTo(GetParam().code, GetParam().minimumLength);
  const Notification notification(frame);
  // The library's own minimum must agree with the table below.
  EXPECT_EQ(minimumNotificationLength(GetParam().kind), GetParam().minimumLength);
  EXPECT_EQ(availableRecords(notification), 1u << GetParam().accessorBit);
}

TEST_P(NotificationKindTest, OneByteShortOfTheMinimumYieldsNoRecord) {
  // The kind still comes from the identifier, but one byte short of the minimum no accessor
  // returns a record, not even the kind's own.
  const auto frame = framePaddedTo(GetParam().code, GetParam().minimumLength - 1);
  const Notification notification(frame);
  EXPECT_EQ(notification.kind, GetParam().kind);
  EXPECT_EQ(availableRecords(notification), 0u);
}

TEST_P(NotificationKindTest, ExposesTheRawFrame) {
  const auto frame = framePaddedTo(GetParam().code, GetParam().minimumLength + 3);
  const Notification notification(frame);
  // The notification points into the caller's buffer rather than holding a copy, and it keeps the
  // full length, including bytes past the minimum.
  EXPECT_EQ(notification.frame, frame.data());
  EXPECT_EQ(notification.frameLength, frame.size());
}

// The minimums follow from the body layouts: IBI and UART are 6 + 2, GPIO and connector 6 + 3, and
// the target bus events 6 + 6.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, NotificationKindTest,
    ::testing::Values(KindCase{"HotJoin", 0x1982, NotificationType::NOTIF_I3C_HJ, 15, 0},
                      KindCase{"Ibi", 0x1981, NotificationType::NOTIF_I3C_IBI, 8, 1},
                      KindCase{"Gpio", 0x1481, NotificationType::NOTIF_GPIO, 9, 2},
                      KindCase{"Uart", 0x1081, NotificationType::NOTIF_UART, 8, 3},
                      KindCase{"Connector", 0x0481, NotificationType::NOTIF_I3C_CONNECTOR_EVENT, 9, 4},
                      KindCase{"I3cTarget", 0x1A81, NotificationType::NOTIF_I3C_TARGET_BUS_EVENT, 12, 5},
                      KindCase{"I2cTarget", 0x0A81, NotificationType::NOTIF_I2C_TARGET_BUS_EVENT, 12, 6},
                      KindCase{"SpiTarget", 0x0E81, NotificationType::NOTIF_SPI_TARGET_BUS_EVENT, 12, 7}),
    [](const ::testing::TestParamInfo<KindCase>& testInfo) { return testInfo.param.name; });

TEST(NotificationUnknownTest, UnlistedCodesAreUnknownWithNoRecords) {
  // 40 bytes exceed every listed minimum, so the missing records are due to the identifier alone;
  // unknown kinds report a minimum of 0.
  for (const CommandId code : {0x0401, 0x1281, 0x1983, 0x0000}) {
    const auto frame = framePaddedTo(code, 40);
    const Notification notification(frame);
    EXPECT_EQ(notification.kind, NotificationType::NOTIF_UNKNOWN) << std::hex << code;
    EXPECT_EQ(availableRecords(notification), 0u) << std::hex << code;
    EXPECT_EQ(minimumNotificationLength(notification.kind), 0u);
  }
}

TEST(NotificationUnknownTest, FrameShorterThanHeaderIsUnknown) {
  // Four bytes are shorter than the six-byte header, so no identifier can be read.
  const ByteBuffer frame{0x00, 0x00, 0x81, 0x19};
  EXPECT_EQ(Notification(frame).kind, NotificationType::NOTIF_UNKNOWN);
}

TEST(NotificationDecodeTest, HotJoinFields) {
  // The body holds six PID bytes, BCR, DCR and the dynamic address, exactly reaching the 15-byte
  // minimum.
  const auto frame = notificationFrame(0x1982, {1, 2, 3, 4, 5, 6, 0x27, 0xC5, 0x09});
  const Notification notification(frame);
  const auto* hotJoin = notification.i3cHotJoin();
  ASSERT_NE(hotJoin, nullptr);
  EXPECT_EQ(hotJoin->pid, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(hotJoin->bcr, 0x27);
  EXPECT_EQ(hotJoin->dcr, 0xC5);
  EXPECT_EQ(hotJoin->dynamicAddress, 0x09);
}

TEST(NotificationDecodeTest, GpioFields) {
  // The body is pin, trigger edge and logic level; the value 1 maps to RISING_EDGE and to HIGH.
  const auto frame = notificationFrame(0x1481, {2, 1, 1});
  const Notification notification(frame);
  const auto* gpio = notification.gpio();
  ASSERT_NE(gpio, nullptr);
  EXPECT_EQ(gpio->pinNumber, 2);
  EXPECT_EQ(gpio->triggeredEdge, GpioTriggerType::RISING_EDGE);
  EXPECT_EQ(gpio->logicLevel, GpioLogicLevel::HIGH);
}

TEST(NotificationDecodeTest, ConnectorEventFields) {
  const auto frame = notificationFrame(0x0481, {1, 0, 3});
  const Notification notification(frame);
  const auto* event = notification.i3cConnectorEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->port, I3cConnectorPort::HV);
  EXPECT_EQ(event->event, I3cConnectorEvent::PLUGGED);
  EXPECT_EQ(event->connectorType, I3cConnectorType::SENSEPEEK);
}

TEST(NotificationDecodeTest, I2cAndSpiTargetEventFieldsAreLittleEndian) {
  // Event, target address, then memory address and payload length low byte first, so 0x34, 0x12 is
  // 0x1234.
  const auto i2cFrame = notificationFrame(0x0A81, {0x03, 0x50, 0x34, 0x12, 0x00, 0x01});
  const Notification i2cNotification(i2cFrame);
  const auto* i2c = i2cNotification.i2cTargetBusEvent();
  ASSERT_NE(i2c, nullptr);
  EXPECT_EQ(i2c->event, 0x03);
  EXPECT_EQ(i2c->targetAddress, 0x50);
  EXPECT_EQ(i2c->memoryAddress, 0x1234);
  EXPECT_EQ(i2c->payloadLength, 0x0100);

  // SPI uses the same layout, with chip select in place of the target address.
  const auto spiFrame = notificationFrame(0x0E81, {0x01, 0x02, 0xCD, 0xAB, 0x10, 0x00});
  const Notification spiNotification(spiFrame);
  const auto* spi = spiNotification.spiTargetBusEvent();
  ASSERT_NE(spi, nullptr);
  EXPECT_EQ(spi->event, 0x01);
  EXPECT_EQ(spi->chipSelect, 0x02);
  EXPECT_EQ(spi->memoryAddress, 0xABCD);
  EXPECT_EQ(spi->payloadLength, 0x0010);
}

// Declared payload sizes are capped to what the frame holds.
struct PayloadCase {
  std::string name;
  std::uint8_t declared;
  // Number of IBI payload bytes appended after the address and declared-length bytes.
  std::size_t present;
  // min(declared, present): Truncated declares 5 but has 3, so 3.
  std::size_t expected;
};

class IbiPayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(IbiPayloadTest, PayloadLengthIsCappedToTheFrame) {
  // The body is the address then the declared length, so the payload starts at offset 8.
  ByteBuffer frame = notificationFrame(0x1981, {0x08, GetParam().declared});
  for (std::size_t i = 0; i < GetParam().present; ++i) frame.push_back(static_cast<std::uint8_t>(0xA0 + i));
  const Notification notification(frame);
  const auto* ibi = notification.i3cIbi();
  ASSERT_NE(ibi, nullptr);
  EXPECT_EQ(ibi->address, 0x08);
  EXPECT_EQ(ibi->declaredLength, GetParam().declared);
  ASSERT_EQ(ibi->payloadLength, GetParam().expected);
  if (ibi->payloadLength > 0) {
    // The payload points into the frame, not into a copy.
    EXPECT_EQ(ibi->payload, frame.data() + 8);
    EXPECT_EQ(ibi->payload[ibi->payloadLength - 1], 0xA0 + ibi->payloadLength - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, IbiPayloadTest,
                         ::testing::Values(PayloadCase{"Exact", 4, 4, 4}, PayloadCase{"Truncated", 5, 3, 3},
                                           PayloadCase{"NonePresent", 9, 0, 0},
                                           PayloadCase{"ExtraBytesIgnored", 2, 6, 2},
                                           PayloadCase{"DeclaredZero", 0, 3, 0}),
                         [](const auto& testInfo) { return testInfo.param.name; });

TEST(NotificationDecodeTest, UartLengthIsCappedToTheFrame) {
  // Length 20 is two bytes, low byte first; only 4 bytes follow, so length is 4 while
  // declaredLength keeps 20.
  ByteBuffer frame = notificationFrame(0x1081, {20, 0, 'a', 'b', 'c', 'd'});
  const Notification notification(frame);
  const auto* uart = notification.uartRx();
  ASSERT_NE(uart, nullptr);
  EXPECT_EQ(uart->declaredLength, 20u);
  ASSERT_EQ(uart->length, 4u);
  EXPECT_EQ(std::string(uart->data, uart->data + uart->length), "abcd");
}

TEST(NotificationDecodeTest, UartLengthIsLittleEndian) {
  ByteBuffer frame = notificationFrame(0x1081, {0x02, 0x01});
  // 0x02, 0x01 is 0x0102, or 258; the frame is grown to exactly 8 + 258 bytes so nothing is cut.
  frame.resize(8 + 0x0102, 0x55);
  const Notification notification(frame);
  const auto* uart = notification.uartRx();
  ASSERT_NE(uart, nullptr);
  EXPECT_EQ(uart->length, 0x0102u);
}

TEST(NotificationDecodeTest, I3cTargetWriteTransferCapsDeclaredPayload) {
  // Declares 20 bytes but the 22-byte frame holds only 10 after offset 12.
  ByteBuffer frame = notificationFrame(0x1A81, {0, 0x30, 0x10, 0x00, 20, 0}, 0x0617);
  for (std::uint8_t i = 0; i < 10; ++i) frame.push_back(i);
  ASSERT_EQ(frame.size(), 22u);
  const Notification notification(frame);
  const auto* event = notification.i3cTargetBusEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->kind, I3cTargetBusEventKind::WRITE_TRANSFER);
  // The status comes from the header's status field, 0x0617.
  EXPECT_EQ(event->status, 0x0617);
  EXPECT_EQ(event->targetAddress, 0x30);
  EXPECT_EQ(event->memoryAddress, 0x0010);
  // The payload starts at offset 12, after the kind, the address, the two-byte memory address and
  // the two-byte length.
  EXPECT_EQ(event->payload, frame.data() + 12);
  EXPECT_EQ(event->payloadLength, 10u);
}

TEST(NotificationDecodeTest, I3cTargetReadTransferKeepsAddressAndPayload) {
  // Kind 1 is a read transfer. The memory address 0xFF, 0x03 is 0x03FF, and only the declared 2 of
  // the 3 bytes are exposed.
  const auto frame = notificationFrame(0x1A81, {1, 0x30, 0xFF, 0x03, 2, 0, 0xAA, 0xBB, 0xCC});
  const Notification notification(frame);
  const auto* event = notification.i3cTargetBusEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->kind, I3cTargetBusEventKind::READ_TRANSFER);
  EXPECT_EQ(event->memoryAddress, 0x03FF);
  ASSERT_EQ(event->payloadLength, 2u);
  EXPECT_EQ(event->payload[0], 0xAA);
  EXPECT_EQ(event->payload[1], 0xBB);
}

TEST(NotificationDecodeTest, I3cTargetNonTransferEventsHaveNoAddressOrPayload) {
  // For kinds 2, 3 and 7 the address byte is still decoded, but the memory address and payload
  // stay empty even though the frame carries them.
  for (const std::uint8_t kind : {2, 3, 7}) {
    const auto frame = notificationFrame(0x1A81, {kind, 0x30, 0x34, 0x12, 4, 0, 1, 2, 3, 4});
    const Notification notification(frame);
    const auto* event = notification.i3cTargetBusEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(event->kind), kind);
    EXPECT_EQ(event->targetAddress, 0x30);
    EXPECT_EQ(event->memoryAddress, 0);
    EXPECT_EQ(event->payload, nullptr);
    EXPECT_EQ(event->payloadLength, 0u);
  }
}

TEST(NotificationDecodeTest, AccessorDecodesAfreshOnEveryCall) {
  ByteBuffer frame = notificationFrame(0x1481, {1, 2, 0});
  const Notification notification(frame);
  ASSERT_NE(notification.gpio(), nullptr);
  EXPECT_EQ(notification.gpio()->pinNumber, 1);
  // Offset 6 is the pin byte; changing the buffer changes the next accessor result, so nothing is
  // cached.
  frame[6] = 5;
  EXPECT_EQ(notification.gpio()->pinNumber, 5);
}

TEST(NotificationDecodeTest, ExplicitKindOverridesClassification) {
  // A GPIO-sized frame presented as UART data: only the UART accessor answers.
  const auto frame = notificationFrame(0x1481, {1, 0, 0});
  // The explicit kind decides which accessor answers, whatever the identifier says.
  const Notification notification(NotificationType::NOTIF_UART, frame);
  EXPECT_EQ(notification.gpio(), nullptr);
  EXPECT_NE(notification.uartRx(), nullptr);
}

}  // namespace
}  // namespace velmo
