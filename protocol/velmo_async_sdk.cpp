// Object management of VelmoAsyncSDK and the send step every command shares.
// The command methods live with their builders in the *_commands.cpp units.
#include "protocol/velmo_async_sdk.h"

#include "link/communication_manager.h"

namespace velmo {

VelmoAsyncSDK::VelmoAsyncSDK() : manager_(std::make_unique<CommunicationManager>()) {
  // Until the owner installs its own callback, frames have nowhere to go.
  manager_->assignCallback([](const ByteBuffer&) {});
}

VelmoAsyncSDK::~VelmoAsyncSDK() = default;

void VelmoAsyncSDK::onResponse(ResponseCallback callback) { manager_->assignCallback(std::move(callback)); }

bool VelmoAsyncSDK::connect(const std::string& path) {
  connected_ = manager_->connect(path, "");
  return connected_;
}

bool VelmoAsyncSDK::connectWithSerialNumber(const std::string& serial) {
  connected_ = manager_->connect("", serial);
  return connected_;
}

void VelmoAsyncSDK::disconnect() {
  manager_->disconnect();
  connected_ = false;
}

bool VelmoAsyncSDK::reopenLink() { return connected_ && manager_->reopen(); }

void VelmoAsyncSDK::onReadFailure(std::function<void()> callback) {
  manager_->assignReadFailureCallback(std::move(callback));
}

bool VelmoAsyncSDK::takeReading() { return connected_ && manager_->takeReading(); }

int VelmoAsyncSDK::readInput(int timeoutMs) { return manager_->readInput(timeoutMs); }

void VelmoAsyncSDK::giveBackReading() { manager_->giveBackReading(); }

void VelmoAsyncSDK::standAsideAfterThisFrame() { manager_->standAsideAfterThisFrame(); }

void VelmoAsyncSDK::observeFrames(FrameObserver observer) { manager_->observeFrames(std::move(observer)); }

bool VelmoAsyncSDK::isBulkTransportAvailable() const { return manager_->isBulkAvailable(); }

std::string VelmoAsyncSDK::getLastBulkError() const { return manager_->bulkError(); }

bool VelmoAsyncSDK::receivePayload(std::uint8_t* destination, std::uint64_t length, std::uint32_t timeoutMs) {
  return manager_->receivePayload(destination, length, timeoutMs);
}

StatusCode VelmoAsyncSDK::sendFrame(const std::optional<ByteBuffer>& frame) {
  if (!frame) return StatusCode::SDK_ERROR_WRONG_REQUEST;
  // A failed send leaves the flag alone: the link already tried a reopen, and
  // the caller decides whether to disconnect.
  return manager_->sendRequest(*frame) ? StatusCode::SUCCESS : StatusCode::SDK_ERROR_DISCONNECT;
}

}  // namespace velmo
