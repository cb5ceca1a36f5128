// The generic blocking call of VelmoSDK, shared by the units that issue
// commands. Internal to sdk/: it needs the complete encoder and rendezvous
// types, which the public header only forward-declares.
// Errors: status codes only. Threading: the caller's thread; blocks up to the
// response timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "link/blocking_api.h"
#include "protocol/velmo_async_sdk.h"
#include "sdk/velmo_sdk.h"

namespace velmo {

// Where a counted result sits in a response: a count field, then the data it counts.
struct CountedDataLayout {
  std::size_t countOffset;
  std::size_t countWidth;  // 1 or 2 bytes, little-endian
  std::size_t dataOffset;
};

// SpiTransferResponseParameters: u16 count at 6, data from 8.
inline constexpr CountedDataLayout kSpiTransferData{6, 2, 8};
// I3cTransferResponseParameters: two bytes not interpreted, u16 count at 8, data from 10.
inline constexpr CountedDataLayout kI3cReadData{8, 2, 10};
// I3cCccTransferParameters: three bytes not interpreted, u8 count at 9, data from 10.
inline constexpr CountedDataLayout kCccReadData{9, 1, 10};

template <typename Send>
StatusCode VelmoSDK::exchange(Send&& send) {
  StatusCode sent = StatusCode::SUCCESS;
  // The answer is read on this thread when the reader thread can stand
  // aside (it then does not have to wake us); else the reader hands it over.
  // Only a command that actually left is worth waiting for. Should reading
  // fail while we wait, one reopen decides between waiting on and giving up;
  // the reading goes back first, since a reopen restarts the reader.
  bool reading = false;
  const WaitOutcome outcome = blocking_->run(
      [&] {
        sent = send();
        return sent == StatusCode::SUCCESS;
      },
      [this, &reading] {
        if (std::exchange(reading, false)) encoder_->giveBackReading();
        return encoder_->reopenLink();
      },
      [this, &reading](std::int32_t sliceMs) { return readAnswer(reading, sliceMs); });
  if (reading) encoder_->giveBackReading();
  return outcome == WaitOutcome::Answered ? StatusCode::SUCCESS : unansweredStatus(outcome, sent);
}

template <typename Encode, typename Decode>
StatusCode VelmoSDK::call(Encode&& encode, Decode&& decode) {
  // The id is drawn inside the send step so that it is armed before the
  // request can possibly be answered.
  const StatusCode sent = exchange([&] { return encode(*encoder_, generateTransactionId()); });
  return sent == StatusCode::SUCCESS ? decode() : sent;
}

template <typename Encode>
StatusCode VelmoSDK::call(Encode&& encode) {
  return call(std::forward<Encode>(encode), [this] { return responseStatus(); });
}

template <typename Method, typename... Args>
StatusCode VelmoSDK::command(Method method, const Args&... args) {
  return call([&](VelmoAsyncSDK& encoder, TransactionId id) { return (encoder.*method)(id, args...); });
}

}  // namespace velmo
