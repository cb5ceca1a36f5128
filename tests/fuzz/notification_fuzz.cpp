// Every Notification accessor over an arbitrary frame, both classified by
// the frame's own command identifier and forced to each kind. Records that
// point into the frame must stay inside it.
#include <cstdint>
#include <cstdlib>

#include "protocol/frame.h"
#include "sdk/notification.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

void touch(const std::uint8_t* begin, std::size_t length, const velmo::Notification& notification) {
  if (length == 0) return;
  const std::uint8_t* frameEnd = notification.frame + notification.frameLength;
  if (begin < notification.frame || begin + length > frameEnd) std::abort();
  volatile std::uint8_t sink = begin[length - 1];  // read the last byte: ASan checks it
  (void)sink;
}

void readEverything(const velmo::Notification& notification) {
  if (const auto* ibi = notification.i3cIbi()) touch(ibi->payload, ibi->payloadLength, notification);
  if (const auto* uart = notification.uartRx()) touch(uart->data, uart->length, notification);
  if (const auto* event = notification.i3cTargetBusEvent()) {
    touch(event->payload, event->payloadLength, notification);
  }
  (void)notification.i3cHotJoin();
  (void)notification.gpio();
  (void)notification.i3cConnectorEvent();
  (void)notification.i2cTargetBusEvent();
  (void)notification.spiTargetBusEvent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput input(data, size);
  const std::uint8_t forcedKind = input.byte();
  const auto frame = input.takeRest();
  readEverything(velmo::Notification(velmo::classifyNotification(velmo::frameCommandId(frame)), frame));
  readEverything(velmo::Notification(static_cast<velmo::NotificationType>(forcedKind % 9), frame));
  return 0;
}
