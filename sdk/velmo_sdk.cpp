#include "sdk/velmo_sdk.h"

#include <algorithm>

#include "common/byte_order.h"
#include "link/blocking_api.h"
#include "protocol/frame.h"
#include "protocol/velmo_async_sdk.h"
#include "sdk/velmo_sdk_call.h"

namespace velmo {

VelmoSDK::VelmoSDK(std::int32_t timeoutMs)
    : blocking_(std::make_unique<BlockingApi>(timeoutMs)), encoder_(std::make_unique<VelmoAsyncSDK>()) {
  encoder_->onResponse([this](const ByteBuffer& frame) { handleResponse(frame); });
}

VelmoSDK::~VelmoSDK() {
  // The encoder owns the reader thread; stop it while the callback, the
  // response buffer and the rendezvous it uses are still alive.
  encoder_.reset();
}

bool VelmoSDK::connect(const std::string& devicePath) {
  bulkCapabilities_ = BulkCapabilities{};
  return encoder_->connect(devicePath);
}

bool VelmoSDK::connectWithSerialNumber(const std::string& serialNumber) {
  bulkCapabilities_ = BulkCapabilities{};
  return encoder_->connectWithSerialNumber(serialNumber);
}

void VelmoSDK::disconnect() { encoder_->disconnect(); }

bool VelmoSDK::isConnected() const { return encoder_->isConnected(); }

bool VelmoSDK::isBulkTransportAvailable() const { return encoder_->isBulkTransportAvailable(); }

std::uint64_t VelmoSDK::getDiscardedResponseCount() const { return blocking_->getDiscardedResponseCount(); }

void VelmoSDK::handleResponse(const ByteBuffer& frame) {
  if (frame.size() < kResponseHeaderSize) {
    blocking_->countDiscardedResponse();
    return;
  }
  const TransactionId id = frameTransactionId(frame);
  if (id != NOTIFICATION_ID) {
    blocking_->offerResponse(id, [this, &frame] {
      if (&frame != &lastResponse_) lastResponse_ = frame;
    });
    return;
  }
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
  blocking_->execute([&] {
    sent = (encoder_.get()->*encode)(generateTransactionId());
    return false;
  });
  return sent;
}

StatusCode VelmoSDK::resetDevice() { return fireAndForget(&VelmoAsyncSDK::resetDevice); }

StatusCode VelmoSDK::enterBootMode() { return fireAndForget(&VelmoAsyncSDK::enterBootMode); }

}  // namespace velmo
