#include "link/communication_manager.h"

#include <utility>

namespace velmo {

CommunicationManager::CommunicationManager() : driver_(std::make_unique<VelmoDriver>()) {
  driver_->onResponse([this](const ByteBuffer& report) { onDriverResponseCallback(report); });
  driver_->onReadFailure([this] {
    if (readFailureCallback_) readFailureCallback_();
  });
}

CommunicationManager::~CommunicationManager() {
  // The reader thread calls into this object; it must be gone before the
  // callback, the framing and the buffers are.
  driver_.reset();
}

bool CommunicationManager::connect(const std::string& path, const std::string& serial) {
  if (driver_->isOpen()) {
    // Already connected to the device named: the framing in place fits it,
    // and the running reader thread keeps using it.
    if (driver_->isOpenOn(path, serial)) return true;
    // Another device is named. Answering true would leave the caller talking
    // to a device it did not ask for; close this one and open the other.
    driver_->close();
  }

  // No reader thread runs now. Withdraw the old framing from the reader's
  // view; a new reader ignores reports until the new framing is published.
  readerFraming_.store(nullptr);
  // Nor should a partial frame from an earlier connection prefix the first
  // answer of this one.
  reassembly_ = InboundFrame{};
  if (!driver_->open(path, serial)) {
    readerFraming_.store(framing_.get());
    return false;
  }
  framing_ = std::make_unique<UsbTransferProtocol>(driver_->getEndpointSize());
  readerFraming_.store(framing_.get());
  return true;
}

void CommunicationManager::disconnect() { driver_->close(); }

bool CommunicationManager::sendRequest(const ByteBuffer& frame) {
  if (framing_ == nullptr) return false;
  // Before the write: the answer may arrive before the write returns.
  if (observed_.load(std::memory_order_acquire)) notifyObserver(FrameDirection::ToAdapter, frame);
  const std::size_t count = framing_->writeUsbOutTransferPackets(packets_, frame);

  const auto writeAll = [this, count] {
    for (std::size_t i = 0; i < count; ++i) {
      if (!driver_->sendCommand(packets_[i])) return false;
    }
    return true;
  };
  if (writeAll()) return true;
  // One recovery attempt, then the whole frame again.
  if (!reopen()) return false;
  return writeAll();
}

bool CommunicationManager::reopen() {
  // A partial answer from before the reopen is dropped while no reader
  // thread can be adding to it.
  return driver_->reopen([this] { reassembly_ = InboundFrame{}; });
}

void CommunicationManager::assignReadFailureCallback(std::function<void()> callback) {
  readFailureCallback_ = std::move(callback);
}

void CommunicationManager::assignCallback(ResponseCallback callback) { responseCallback_ = std::move(callback); }

void CommunicationManager::onDriverResponseCallback(const ByteBuffer& report) {
  const UsbTransferProtocol* framing = readerFraming_.load();
  if (framing == nullptr) return;
  if (!framing->receiveUsbInTransferPackets(reassembly_, report)) return;
  if (observed_.load(std::memory_order_acquire)) notifyObserver(FrameDirection::FromAdapter, reassembly_.bytes);
  if (responseCallback_) responseCallback_(reassembly_.bytes);
  // Delivered: a stray continuation packet must not bring it back. clear()
  // keeps the capacity, so the next frame needs no allocation.
  reassembly_.bytes.clear();
}

void CommunicationManager::observeFrames(FrameObserver observer) {
  std::shared_ptr<const FrameObserver> next;
  if (observer) next = std::make_shared<const FrameObserver>(std::move(observer));
  std::shared_ptr<const FrameObserver> previous;
  {
    std::lock_guard lock(observerMutex_);
    previous = std::exchange(observer_, next);
    observed_.store(next != nullptr, std::memory_order_release);
  }
  // `previous` goes here, outside the lock: what it captured may take locks
  // of its own when released.
}

void CommunicationManager::notifyObserver(FrameDirection direction, std::span<const std::uint8_t> frame) {
  std::shared_ptr<const FrameObserver> observer;
  {
    std::lock_guard lock(observerMutex_);
    observer = observer_;
  }
  // Called without the lock, so that the sending thread and the reader
  // thread can both be inside the observer, and replacing it never waits.
  if (observer) (*observer)(direction, frame);
}

bool CommunicationManager::sendPayload(const std::uint8_t* data, std::uint64_t length, std::uint32_t timeoutMs) {
  // Shown before it goes, like a frame: the adapter may answer the moment
  // the last byte is in. Only when there is a path to send it on.
  if (observed_.load(std::memory_order_acquire) && length > 0 && isBulkAvailable()) {
    notifyObserver(FrameDirection::PayloadToAdapter, {data, static_cast<std::size_t>(length)});
  }
  return driver_->bulkTransport().writePayload(data, length, timeoutMs);
}

bool CommunicationManager::receivePayload(std::uint8_t* data, std::uint64_t length, std::uint32_t timeoutMs) {
  const bool received = driver_->bulkTransport().readPayload(data, length, timeoutMs);
  // Only a whole payload: what a failed read left in the buffer is no answer.
  if (received && length > 0 && observed_.load(std::memory_order_acquire)) {
    notifyObserver(FrameDirection::PayloadFromAdapter, {data, static_cast<std::size_t>(length)});
  }
  return received;
}

bool CommunicationManager::isBulkAvailable() const { return driver_->bulkTransport().isOpen(); }

std::string CommunicationManager::bulkError() const { return driver_->bulkTransport().lastError(); }

}  // namespace velmo
