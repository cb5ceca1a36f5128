// The device link's single entry point for the layers above: sends whole
// command frames over the HID channel (one reopen-and-resend on a write
// failure), joins input reports into frames for one response callback, and
// passes bulk transfers through to the driver's bulk transport.
// Errors: operations return bool; the bulk path also keeps a last-error text.
// Nothing is thrown.
// Threading: connect/disconnect/sendRequest/reopen and the bulk calls come
// from one caller thread at a time (the layers above serialise them; the
// driver underneath also makes its own operations take turns).
// onDriverResponseCallback, the response callback and the read-failure
// callback run on the driver's reader thread; disconnect called from there is
// refused (the reader cannot join itself). observeFrames may be called from
// any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "link/response_callback.h"
#include "link/usb_transfer_protocol.h"
#include "link/velmo_driver.h"

namespace velmo {

class CommunicationManager {
 public:
  // Creates the driver and routes its input reports to this object.
  CommunicationManager();
  // Closes the driver (joining its reader thread) before anything else goes.
  ~CommunicationManager();
  CommunicationManager(const CommunicationManager&) = delete;
  CommunicationManager& operator=(const CommunicationManager&) = delete;

  // Opens the adapter by path or serial (one of them is usually empty) and
  // sets up framing for its endpoint size. Returns true when connected to
  // the device named. Already connected to it: true at once. Connected to
  // another device: that connection is closed first, so the result says
  // whether the named device could be opened. Blocks for enumeration and
  // opening.
  bool connect(const std::string& path, const std::string& serial);

  // Closes the adapter. Blocks up to about one read timeout; refused on the
  // reader thread.
  void disconnect();

  // Sends one frame as transfer packets. On a write failure reopens the
  // device once and sends the whole frame again. Returns true when every
  // packet was written (an empty frame writes nothing and succeeds); false
  // when not connected or when the resend fails too. Blocks for the writes.
  bool sendRequest(const ByteBuffer& frame);

  // Opens the connected device again (a fresh HID handle and reader thread),
  // dropping any partial answer. Returns false when not connected or when
  // the device cannot be opened. Blocks like disconnect.
  bool reopen();

  // Replaces the callback that receives each complete frame, on the reader
  // thread. Set it while disconnected.
  void assignCallback(ResponseCallback callback);

  // Replaces the callback told, on the reader thread, that reading from the
  // device started to fail. It must not block. Set it while disconnected.
  void assignReadFailureCallback(std::function<void()> callback);

  // Replaces the frame observer (an empty function removes it). It is called
  // with each frame about to be sent, on the sending thread, and with each
  // complete frame received, on the reader thread before the response
  // callback; likewise with each bulk payload about to be sent and each one
  // received whole, on the thread that moves it. It must not block for long or call back into this object.
  // Takes effect for the next frame; a call already under way may still
  // reach the previous observer. Does not block. Without an observer the
  // frame path pays one atomic load.
  void observeFrames(FrameObserver observer);

  // Joins one input report into the current frame and hands a completed frame
  // to the response callback. Runs on the thread that reads (the reader
  // thread, or a caller holding the reading).
  void onDriverResponseCallback(const ByteBuffer& report);

  // The driver's reading on the caller's thread, passed through (see
  // VelmoDriver::takeReading and the functions after it). readInput hands a
  // completed frame to the response callback on the calling thread.
  bool takeReading() { return driver_->takeReading(); }
  int readInput(int timeoutMs) { return driver_->readInput(timeoutMs); }
  void giveBackReading() { driver_->giveBackReading(); }
  // From the response callback on the reader thread.
  void standAsideAfterThisFrame() { driver_->standAsideAfterThisReport(); }

  // Bulk pass-through: true when all `length` bytes were sent / received
  // within about `timeoutMs`. Block the caller.
  bool sendPayload(const std::uint8_t* data, std::uint64_t length, std::uint32_t timeoutMs);
  bool receivePayload(std::uint8_t* data, std::uint64_t length, std::uint32_t timeoutMs);

  // True while the adapter's vendor bulk interface is open. Non-blocking.
  bool isBulkAvailable() const;
  // Text of the last bulk failure; empty after a successful bulk operation.
  std::string bulkError() const;

 private:
  InboundFrame reassembly_;
  std::vector<ByteBuffer> packets_;
  // Owned framing, used by the caller's thread ...
  std::unique_ptr<UsbTransferProtocol> framing_;
  // ... and the same object as the reader thread sees it. It is published
  // only once the reader may use it and withdrawn before it is replaced,
  // which only happens while no reader thread runs.
  std::atomic<const UsbTransferProtocol*> readerFraming_{nullptr};
  std::unique_ptr<VelmoDriver> driver_;
  ResponseCallback responseCallback_;
  // Callers test observed_ first: without an observer a frame costs one load.
  void notifyObserver(FrameDirection direction, std::span<const std::uint8_t> frame);
  std::atomic<bool> observed_{false};
  std::mutex observerMutex_;
  std::shared_ptr<const FrameObserver> observer_;
  std::function<void()> readFailureCallback_;
};

}  // namespace velmo
