// The blocking call engine: transaction ids, routing of incoming frames,
// timeouts, fire-and-forget commands and the two shared decoding helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "sdk/velmo_sdk.h"
#include "sdk_test_fixture.h"

namespace velmo::sdktest {
namespace {

using Engine = SdkTest;

// Ids start at 1 on a fresh SDK and go up by one with each call, whatever the command.
TEST_F(Engine, TransactionIdsStartAtOneAndCount) {
  answer(cmd::I2C_DEINIT, responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS));
  answer(cmd::SPI_DEINIT, responseFrame(cmd::SPI_DEINIT, StatusCode::SUCCESS));
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SUCCESS);
  EXPECT_EQ(sdk_->spiDeinit(), StatusCode::SUCCESS);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(requestId(sent[0]), 1);
  EXPECT_EQ(requestId(sent[1]), 2);
}

// Drawing ids directly leaves 65535 as the next one; the call after that wraps to 1, so id 0 is
// never given to a request.
TEST_F(Engine, TransactionIdWrapsFrom65535ToOneAndNeverUsesZero) {
  // Draw ids until the next one is 65535; none of them may be 0.
  for (std::uint32_t expected = 1; expected <= 65534; ++expected) {
    ASSERT_EQ(sdk_->generateTransactionId(), expected);
  }
  answer(cmd::I2C_DEINIT, responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS));
  answer(cmd::I2C_DEINIT, responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS));
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SUCCESS);
  EXPECT_EQ(sdk_->i2cDeinit(1), StatusCode::SUCCESS);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(requestId(sent[0]), 65535);
  EXPECT_EQ(requestId(sent[1]), 1);
}

// A firmware error in the status field is the call's result, and the response still counts as
// received, not discarded.
TEST_F(Engine, ReturnsTheResponseStatusField) {
  answer(cmd::I2C_DEINIT, responseFrame(cmd::I2C_DEINIT, StatusCode::FW_I2C_BUSY));
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::FW_I2C_BUSY);
  EXPECT_EQ(sdk_->getDiscardedResponseCount(), 0u);
}

TEST_F(Engine, FrameShorterThanHeaderIsCountedAndIgnored) {
  // Five bytes are one short of the six-byte header, so the frame is counted as discarded even
  // though its id is 0, and no notification is raised.
  const std::uint8_t fiveBytes[] = {0x00, 0x00, 0x81, 0x14, 0x00};
  ASSERT_TRUE(adapter_->pushFrame(fiveBytes));
  ASSERT_TRUE(waitUntil([&] { return sdk_->getDiscardedResponseCount() == 1; }));
  EXPECT_TRUE(recorder_.seen().empty());
}

TEST_F(Engine, SixByteIdZeroFrameIsANotificationNotADiscard) {
  // Six bytes are enough: id 0 marks a notification, and the whole frame, header included, is
  // handed to the callback.
  const std::uint8_t sixBytes[] = {0x00, 0x00, 0x81, 0x19, 0x00, 0x00};
  ASSERT_TRUE(adapter_->pushFrame(sixBytes));
  ASSERT_TRUE(recorder_.waitFor(1));
  const auto seen = recorder_.seen();
  EXPECT_EQ(seen[0].kind, NotificationType::NOTIF_I3C_IBI);
  EXPECT_EQ(seen[0].frame, ByteBuffer(std::begin(sixBytes), std::end(sixBytes)));
  EXPECT_EQ(sdk_->getDiscardedResponseCount(), 0u);
}

TEST_F(Engine, NotificationRecordsAreDecodedOnTheReaderThread) {
  // The recorder sees the pin number 2 taken from byte 6, so the record was decoded before the
  // callback ran.
  const std::uint8_t gpio[] = {0x00, 0x00, 0x81, 0x14, 0x00, 0x00, 0x02, 0x01, 0x01};
  ASSERT_TRUE(adapter_->pushFrame(gpio));
  ASSERT_TRUE(recorder_.waitFor(1));
  const auto seen = recorder_.seen();
  EXPECT_EQ(seen[0].kind, NotificationType::NOTIF_GPIO);
  EXPECT_TRUE(seen[0].hadGpioRecord);
  EXPECT_EQ(seen[0].gpioPin, 2);
}

TEST_F(Engine, NotificationsWithoutCallbackAreDroppedSilently) {
  // With no callback set, a notification goes nowhere and does not raise the discard count.
  sdk_->notificationCallback = nullptr;
  const std::uint8_t gpio[] = {0x00, 0x00, 0x81, 0x14, 0x00, 0x00, 0x02, 0x01, 0x01};
  ASSERT_TRUE(adapter_->pushFrame(gpio));
  // A response behind the notification proves the notification was processed.
  answer(cmd::I2C_DEINIT, responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS));
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SUCCESS);
  EXPECT_EQ(sdk_->getDiscardedResponseCount(), 0u);
}

TEST_F(Engine, NotificationArrivingDuringACallDoesNotDisturbIt) {
  // The adapter sends an id-0 notification before the real answer; the waiting call skips it and
  // still gets its own response.
  adapter_->expect(Expectation::command(cmd::I2C_DEINIT.id())
                       .reply({0x00, 0x00, 0x81, 0x10, 0x00, 0x00, 0x01, 0x00, 'x'})
                       .replyEchoId(responseFrame(cmd::I2C_DEINIT, StatusCode::FW_I2C_BUSY)));
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::FW_I2C_BUSY);
  ASSERT_TRUE(recorder_.waitFor(1));
  EXPECT_EQ(recorder_.seen()[0].kind, NotificationType::NOTIF_UART);
  EXPECT_EQ(sdk_->getDiscardedResponseCount(), 0u);
}

TEST_F(Engine, ResponseWithAnotherIdIsCountedAndLeavesLastResponseAlone) {
  answer(cmd::I2C_DEINIT, responseFrame(cmd::I2C_DEINIT, StatusCode::FW_I2C_BUSY, {0xAB}));
  ASSERT_EQ(sdk_->i2cDeinit(0), StatusCode::FW_I2C_BUSY);
  // The stored last response from the first call, kept to show that a mismatched frame does not
  // replace it.
  const ByteBuffer before = lastResponse();

  // The next call draws id 2; the adapter answers as if it were id 7.
  adapter_->expect(
      Expectation::command(cmd::I2C_DEINIT.id()).reply(responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS, {0xCD}, 7)));
  // A response carrying id 7 matches no waiting call, so it is discarded and the call times out.
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SDK_ERROR_TIMEOUT);
  EXPECT_EQ(sdk_->getDiscardedResponseCount(), 1u);
  EXPECT_EQ(lastResponse(), before);
}

TEST_F(Engine, SecondResponseWithTheSameIdIsCounted) {
  // The adapter answers twice with the same id: the first answer completes the call and the second
  // finds nobody waiting.
  adapter_->expect(Expectation::command(cmd::I2C_DEINIT.id())
                       .replyEchoId(responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS, {0x01}))
                       .replyEchoId(responseFrame(cmd::I2C_DEINIT, StatusCode::FW_I2C_BUSY, {0x02})));
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return sdk_->getDiscardedResponseCount() == 1; }));
  // The last response is still the first answer, with its id 1 and payload 0x01.
  EXPECT_EQ(lastResponse(), responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS, {0x01}, 1));
}

TEST_F(Engine, NoAnswerTimesOutAndTheLateAnswerIsCounted) {
  ignore(cmd::I2C_DEINIT);
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SDK_ERROR_TIMEOUT);
  // The late answer uses the id of the request that timed out; nobody waits for it anymore, so it
  // is counted as discarded.
  const auto late = responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS, {}, requestId(requests().at(0)));
  ASSERT_TRUE(adapter_->pushFrame(late));
  ASSERT_TRUE(waitUntil([&] { return sdk_->getDiscardedResponseCount() == 1; }));

  // The engine is usable again afterwards.
  answer(cmd::I2C_DEINIT, responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS));
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SUCCESS);
}

TEST_F(Engine, TimeoutLeavesOutParametersUntouched) {
  ignore(cmd::I2C_READ);
  ByteBuffer out{1, 2, 3};
  // An unanswered read leaves the output buffer exactly as it was.
  EXPECT_EQ(sdk_->i2cRead(0, 0x50, {}, 4, out, false), StatusCode::SDK_ERROR_TIMEOUT);
  EXPECT_EQ(out, (ByteBuffer{1, 2, 3}));
}

TEST_F(Engine, ResetDeviceIsSentWithoutWaiting) {
  ignore(cmd::RESET_DEVICE);
  // resetDevice returns SUCCESS as soon as the request is sent, and the SDK stays connected.
  EXPECT_EQ(sdk_->resetDevice(), StatusCode::SUCCESS);
  EXPECT_TRUE(sdk_->isConnected());
  // The id drawn for the reset is not awaited: a reply to it is discarded.
  ASSERT_TRUE(adapter_->pushFrame(responseFrame(cmd::RESET_DEVICE, StatusCode::SUCCESS, {}, 1)));
  ASSERT_TRUE(waitUntil([&] { return sdk_->getDiscardedResponseCount() == 1; }));
}

TEST_F(Engine, EnterBootModeDisconnects) {
  ignore(cmd::ENTER_BOOT_MODE);
  // enterBootMode also does not wait, and it disconnects; any later call gets
  // SDK_ERROR_DISCONNECT.
  EXPECT_EQ(sdk_->enterBootMode(), StatusCode::SUCCESS);
  EXPECT_FALSE(sdk_->isConnected());
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SDK_ERROR_DISCONNECT);
}

TEST_F(Engine, NoBulkInterfaceMeansNoBulkTransport) {
  // The fixture's adapter has no bulk interface, so the SDK connects but reports no bulk
  // transport.
  EXPECT_TRUE(sdk_->isConnected());
  EXPECT_FALSE(sdk_->isBulkTransportAvailable());
}

TEST_F(Engine, DisconnectedCommandsFailWithoutTraffic) {
  // Every call fails with SDK_ERROR_DISCONNECT without sending anything, including resetDevice,
  // which otherwise does not wait.
  sdk_->disconnect();
  EXPECT_FALSE(sdk_->isConnected());
  ByteBuffer out;
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_EQ(sdk_->i2cRead(0, 0x50, {}, 4, out, false), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_EQ(sdk_->resetDevice(), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_TRUE(requests().empty());

  // Reconnecting continues the id sequence (ids are never reset).
  ASSERT_TRUE(sdk_->connect(kAdapterPath));
  answer(cmd::I2C_DEINIT, responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS));
  EXPECT_EQ(sdk_->i2cDeinit(0), StatusCode::SUCCESS);
  // The id sequence carries on after a reconnect instead of starting again at 1.
  EXPECT_EQ(requestId(requests().at(0)), 4);
}

TEST_F(Engine, ConnectToUnknownPathFails) {
  sdk_->disconnect();
  // An unknown path fails and leaves the SDK disconnected; connecting by the fixture adapter's
  // serial number succeeds.
  EXPECT_FALSE(sdk_->connect("no-such-adapter"));
  EXPECT_FALSE(sdk_->isConnected());
  EXPECT_TRUE(sdk_->connectWithSerialNumber("SDK-TEST-1"));
  EXPECT_TRUE(sdk_->isConnected());
}

// A timeout of -1 waits forever: these calls would hang if they waited.
TEST(EngineUnconnected, CommandsFailAtOnceWhenNeverConnected) {
  // The timeout of -1 means a call that waited would never return, so each call here must fail
  // before waiting.
  VelmoSDK sdk(-1);
  ByteBuffer out;
  std::uint8_t count7 = 0;
  std::uint8_t count10 = 0;
  VelmoSDK::DeviceInfo info;
  EXPECT_FALSE(sdk.isConnected());
  EXPECT_FALSE(sdk.isBulkTransportAvailable());
  EXPECT_EQ(sdk.i2cDeinit(0), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_EQ(sdk.i2cScanBus(out, &count7, &count10, 0, false), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_EQ(sdk.getUsbString(out, 1), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_EQ(sdk.getDeviceInfo(info), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_EQ(sdk.resetDevice(), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_EQ(sdk.enterBootMode(), StatusCode::SDK_ERROR_DISCONNECT);
  // No frame has arrived, so nothing has been discarded.
  EXPECT_EQ(sdk.getDiscardedResponseCount(), 0u);
}

TEST(EngineUnconnected, ShortResponseStatusWithoutAnyResponse) {
  VelmoSDK sdk(-1);
  ByteBuffer out{9};
  // With no stored response, shortResponseStatus gives WRONG_RESPONSE, and assignResponsePayload
  // clears the buffer instead of copying.
  EXPECT_EQ(sdk.shortResponseStatus(), StatusCode::SDK_ERROR_WRONG_RESPONSE);
  sdk.assignResponsePayload(0, 10, out);
  EXPECT_TRUE(out.empty());
}

// Frames handed straight to the router, as the link's reader thread would.
TEST(EngineRouting, HandleResponseCountsShortAndUnawaitedFrames) {
  VelmoSDK sdk(-1);
  // Each frame goes straight to the router: the short frame and the frame for id 1, which nobody
  // waits for, are each counted as discarded, while the id-0 frame is counted in neither counter.
  sdk.handleResponse({0x01, 0x00, 0x01, 0x04, 0x00});        // short
  sdk.handleResponse({0x01, 0x00, 0x01, 0x04, 0x00, 0x00});  // nobody waits for id 1
  sdk.handleResponse({0x00, 0x00, 0x01, 0x04, 0x00, 0x00});  // id 0: a notification, never discarded
  EXPECT_EQ(sdk.getDiscardedResponseCount(), 2u);
  EXPECT_EQ(sdk.getDroppedNotificationCount(), 0u);
}

// ---- assignResponsePayload and shortResponseStatus -------------------------

TEST_F(Engine, AssignResponsePayloadCopiesWhatTheFrameHolds) {
  // A 10-byte response: header (id 1, 0x0801, status 0) then 0xA0..0xA3.
  answer(cmd::I2C_DEINIT, responseFrame(cmd::I2C_DEINIT, StatusCode::SUCCESS, {0xA0, 0xA1, 0xA2, 0xA3}));
  // The completed call stores its 10-byte response; every case below copies from that stored
  // frame.
  ASSERT_EQ(sdk_->i2cDeinit(0), StatusCode::SUCCESS);
  struct Case {
    std::size_t offset;
    std::size_t length;
    ByteBuffer expected;
  };
  // Each copy takes the smaller of `length` and size minus `offset` bytes, starting at `offset`;
  // with offset 8 and length 100 that is 10 - 8 = 2 bytes, and an offset of 10 or more gives an
  // empty result.
  const Case cases[] = {
      {6, 4, {0xA0, 0xA1, 0xA2, 0xA3}},  // exactly the payload
      {6, 2, {0xA0, 0xA1}},              // less than present
      {8, 100, {0xA2, 0xA3}},            // capped, never extended
      {9, 1, {0xA3}},                    // last byte
      {10, 1, {}},                       // offset equal to the size
      {11, 5, {}},                       // offset past the end
      {6, 0, {}},                        // nothing asked
      {0, 2, {0x01, 0x00}},              // from the header
  };
  for (const auto& c : cases) {
    // Twelve bytes of 0xEE are longer than any result, so each check shows the buffer is replaced,
    // not overwritten in place.
    ByteBuffer out(12, 0xEE);
    sdk_->assignResponsePayload(c.offset, c.length, out);
    EXPECT_EQ(out, c.expected) << "offset " << c.offset << " length " << c.length;
  }
}

// The status the response reports, and what shortResponseStatus must return after it.
struct ShortStatusCase {
  StatusCode reported;
  StatusCode expected;
};

class ShortResponseStatus : public SdkTest, public ::testing::WithParamInterface<ShortStatusCase> {};

// A short response keeps the firmware's own error when the status field holds one, and only
// SUCCESS is turned into WRONG_RESPONSE.
TEST_P(ShortResponseStatus, PrefersTheAdaptersOwnError) {
  answer(cmd::I2C_DEINIT, responseFrame(cmd::I2C_DEINIT, GetParam().reported));
  ASSERT_EQ(sdk_->i2cDeinit(0), GetParam().reported);
  EXPECT_EQ(sdk_->shortResponseStatus(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortResponseStatus,
    ::testing::Values(ShortStatusCase{StatusCode::FW_INVALID_PARAMETER, StatusCode::FW_INVALID_PARAMETER},
                      ShortStatusCase{StatusCode::FW_I3C_NACK_ADDRESS, StatusCode::FW_I3C_NACK_ADDRESS},
                      ShortStatusCase{StatusCode::SUCCESS, StatusCode::SDK_ERROR_WRONG_RESPONSE}));

}  // namespace
}  // namespace velmo::sdktest
