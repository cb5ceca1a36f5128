#include "sdk/velmo_sdk.h"

#include <algorithm>

#include "common/byte_order.h"
#include "link/blocking_api.h"
#include "link/frame_dispatcher.h"
#include "link/velmo_driver.h"
#include "protocol/frame.h"
#include "protocol/velmo_async_sdk.h"
#include "sdk/velmo_sdk_call.h"

namespace velmo {

VelmoSDK::VelmoSDK(std::int32_t timeoutMs)
    : blocking_(std::make_unique<BlockingApi>(timeoutMs)),
      notifications_(std::make_unique<FrameDispatcher>([this](const ByteBuffer& frame) { deliverNotification(frame); },
                                                       [this](std::uint64_t newlyDropped, std::uint64_t totalDropped) {
                                                         if (notificationDropCallback)
                                                           notificationDropCallback(newlyDropped, totalDropped);
                                                       },
                                                       [this](const std::function<void()>& deliverBatch) {
                                                         if (notificationBatchScope) {
                                                           notificationBatchScope(deliverBatch);
                                                         } else {
                                                           deliverBatch();
                                                         }
                                                       })),
      encoder_(std::make_unique<VelmoAsyncSDK>()) {
  encoder_->onResponse([this](const ByteBuffer& frame) { handleResponse(frame); });
  encoder_->onReadFailure([this] { blocking_->reportLinkFailure(); });
}

VelmoSDK::~VelmoSDK() {
  // The encoder owns the reader thread; stop it while the callback, the
  // response buffer, the rendezvous and the notification queue it uses are
  // still alive. Then the delivery thread, while the callbacks it calls are.
  blocking_->cancelCalls();
  // Closed while encoder_ still points at the encoder: the reader thread's
  // last frame may still reach handleResponse, which asks the encoder.
  encoder_->disconnect();
  encoder_.reset();
  notifications_.reset();
}

template <typename Open>
bool VelmoSDK::openWith(Open&& open) {
  bulkCapabilities_ = BulkCapabilities{};
  blocking_->resumeCalls();
  if (open() && notifications_->start()) return true;
  // Nothing stays half open: no link without its delivery thread.
  encoder_->disconnect();
  notifications_->stop();
  return false;
}

bool VelmoSDK::connect(const std::string& devicePath) {
  return openWith([&] { return encoder_->connect(devicePath); });
}

bool VelmoSDK::connectWithSerialNumber(const std::string& serialNumber) {
  return openWith([&] { return encoder_->connectWithSerialNumber(serialNumber); });
}

void VelmoSDK::disconnect() {
  // A call still waiting ends now; one that starts before the link is down
  // ends the same way. Once down, the encoder refuses calls by itself.
  blocking_->cancelCalls();
  encoder_->disconnect();
  blocking_->resumeCalls();
  notifications_->stop();
}

void VelmoSDK::interruptCalls() { blocking_->cancelCalls(); }

std::uint64_t VelmoSDK::getDroppedNotificationCount() const { return notifications_->droppedCount(); }

StatusCode VelmoSDK::unansweredStatus(WaitOutcome outcome, StatusCode sent) {
  switch (outcome) {
    case WaitOutcome::NotSent:
      return sent != StatusCode::SUCCESS ? sent : StatusCode::SDK_ERROR_DISCONNECT;
    case WaitOutcome::TimedOut:
      return StatusCode::SDK_ERROR_TIMEOUT;
    case WaitOutcome::Cancelled:
    case WaitOutcome::LinkLost:
    case WaitOutcome::Answered:
      break;
  }
  return StatusCode::SDK_ERROR_DISCONNECT;
}

bool VelmoSDK::isConnected() const { return encoder_->isConnected(); }

void VelmoSDK::observeFrames(FrameObserver observer) { encoder_->observeFrames(std::move(observer)); }

bool VelmoSDK::isBulkTransportAvailable() const { return encoder_->isBulkTransportAvailable(); }

std::string VelmoSDK::getLastBulkError() const { return encoder_->getLastBulkError(); }

std::uint64_t VelmoSDK::getDiscardedResponseCount() const { return blocking_->getDiscardedResponseCount(); }

void VelmoSDK::handleResponse(const ByteBuffer& frame) {
  if (frame.size() < kResponseHeaderSize) {
    blocking_->countDiscardedResponse();
    return;
  }
  const TransactionId id = frameTransactionId(frame);
  if (id != NOTIFICATION_ID) {
    const bool accepted = blocking_->offerResponse(id, [this, &frame] {
      if (&frame != &lastResponse_) lastResponse_ = frame;
    });
    // Handed over by the reader thread: the caller will likely send again at
    // once, and can then read its next answer itself if the reader keeps out.
    if (accepted) encoder_->standAsideAfterThisFrame();
    return;
  }
  // The delivery thread takes it from here; the reader goes back to draining
  // the device. A full queue drops the frame and counts it.
  if (!notificationWanted || notificationWanted()) notifications_->post(frame);
}

bool VelmoSDK::readAnswer(bool& holding, std::int32_t sliceMs) {
  if (!holding) {
    if (!encoder_->takeReading()) return false;
    holding = true;
  }
  if (encoder_->readInput(sliceMs) == VelmoDriver::kReadingStopped) {
    // Closing or reopening underneath: the reader thread's turn.
    holding = false;
    encoder_->giveBackReading();
    return false;
  }
  return true;
}

void VelmoSDK::deliverNotification(const ByteBuffer& frame) {
  const Notification notification(classifyNotification(frameCommandId(frame)), frame);
  if (notificationCallback) notificationCallback(notification);
}

TransactionId VelmoSDK::generateTransactionId() {
  // 0 marks notifications, so the sequence skips it when it wraps.
  lastTransactionId_ =
      lastTransactionId_ == 0xFFFF ? TransactionId{1} : static_cast<TransactionId>(lastTransactionId_ + 1);
  blocking_->setExpectedId(lastTransactionId_);
  return lastTransactionId_;
}

void VelmoSDK::assignResponsePayload(std::size_t offset, std::size_t length, ByteBuffer& out) const {
  if (offset >= lastResponse_.size()) {
    out.clear();
    return;
  }
  const std::size_t available = std::min(length, lastResponse_.size() - offset);
  const auto first = lastResponse_.begin() + static_cast<std::ptrdiff_t>(offset);
  out.assign(first, first + static_cast<std::ptrdiff_t>(available));
}

StatusCode VelmoSDK::shortResponseStatus() const {
  if (lastResponse_.size() < kResponseHeaderSize) return StatusCode::SDK_ERROR_WRONG_RESPONSE;
  const StatusCode reported = responseStatus();
  return reported == StatusCode::SUCCESS ? StatusCode::SDK_ERROR_WRONG_RESPONSE : reported;
}

StatusCode VelmoSDK::responseStatus() const { return static_cast<StatusCode>(frameStatus(lastResponse_)); }

StatusCode VelmoSDK::statusOfWholeHeader() const {
  return lastResponse_.size() < kResponseHeaderSize ? StatusCode::SDK_ERROR_WRONG_RESPONSE : responseStatus();
}

StatusCode VelmoSDK::copyCountedData(const CountedDataLayout& layout, ByteBuffer& out) const {
  std::size_t count = 0;
  if (lastResponse_.size() >= layout.countOffset + layout.countWidth) {
    count = layout.countWidth == 1 ? wire::getU8(lastResponse_, layout.countOffset)
                                   : wire::getU16(lastResponse_, layout.countOffset);
  }
  assignResponsePayload(layout.dataOffset, count, out);
  return responseStatus();
}

StatusCode VelmoSDK::fireAndForget(StatusCode (VelmoAsyncSDK::*encode)(TransactionId)) {
  StatusCode sent = StatusCode::SUCCESS;
  // The adapter never answers these, so the send step reports "nothing to wait for".
  const WaitOutcome outcome = blocking_->run([&] {
    sent = (encoder_.get()->*encode)(generateTransactionId());
    return false;
  });
  // Cancelled: a disconnect came first and nothing was sent.
  return outcome == WaitOutcome::Cancelled ? StatusCode::SDK_ERROR_DISCONNECT : sent;
}

StatusCode VelmoSDK::resetDevice() { return fireAndForget(&VelmoAsyncSDK::resetDevice); }

StatusCode VelmoSDK::enterBootMode() { return fireAndForget(&VelmoAsyncSDK::enterBootMode); }

}  // namespace velmo
