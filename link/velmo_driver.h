// The HID command channel to one adapter: finds it among the host's HID
// devices (by path, by serial number, or the first supported one), writes
// output reports, and runs a reader thread that hands every input report to
// the response callback. Also opens the adapter's vendor bulk interface.
//
// Reading is done by one thread at a time. Normally that is the reader
// thread, which reads in short slices (kReadSliceMs) so that closing never
// waits long. A caller that expects an answer may take the reading over
// (takeReading / readInput / giveBackReading): it then reads the reports
// itself and each one goes to the response callback on the caller's thread,
// exactly as the reader thread would hand it over, which saves waking one
// thread per answer. Meanwhile the reader thread stands aside.
//
// Errors: operations return bool (readInput a count); nothing is thrown. A
// read failure sets a flag that makes every later sendCommand fail until
// reopen succeeds, and is reported once to the read-failure callback.
// Threading: open/close/reopen/sendCommand may be called from any thread; one
// mutex makes them take turns (close and reopen hold it while they join the
// reader thread, and wait for a caller that holds the reading to give it
// back). The response and read-failure callbacks run on the thread that
// reads (the reader thread, or the caller holding the reading), without that
// mutex; from the reader thread, reopen and close refuse to act (they would
// have to join the thread itself). Destroying the driver from its own reader
// thread is not supported.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <hidapi.h>

#include "common/byte_buffer.h"
#include "link/bulk_transport.h"
#include "link/response_callback.h"

namespace velmo {

class VelmoDriver {
 public:
  // One supported adapter model.
  struct DarvekDeviceCharacteristics {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint64_t endpointSize;  // bytes per HID report
  };

  // Every supported model, smaller endpoint first: the only place that
  // writes the supported ids down. Vendor id 0x1209 with product ids 0x0001
  // and 0x0002 lie in a block reserved for private testing, so the table can
  // never capture another vendor's real device. A constant, so that the
  // virtual adapter (which plays these models) reads it without linking the
  // driver.
  static constexpr std::array<DarvekDeviceCharacteristics, 2> kDarvekDevices{{
      {0x1209, 0x0001, 64},
      {0x1209, 0x0002, 1024},
  }};

  // The table adapters are looked up in, built from kDarvekDevices at load time.
  static const std::vector<DarvekDeviceCharacteristics> darvekDeviceList;

  // Returns the table entry with both ids, or null. Non-blocking.
  static const DarvekDeviceCharacteristics* findDarvekDeviceCharacteristics(std::uint16_t vendorId,
                                                                            std::uint16_t productId);

  VelmoDriver();
  ~VelmoDriver();
  VelmoDriver(const VelmoDriver&) = delete;
  VelmoDriver& operator=(const VelmoDriver&) = delete;

  // Opens the first supported adapter whose serial (when `serial` is not
  // empty) and path (when `path` is not empty) both match, opens its bulk
  // interface when there is one, and starts the reader thread. Returns true
  // when connected, at once when already open. Blocks for enumeration.
  bool open(const std::string& path, const std::string& serial);

  // Stops and joins the reader thread and closes both interfaces; nothing
  // when closed. Called on the reader thread it refuses and returns without
  // closing. A caller holding the reading on another thread is told to stop
  // (its readInput returns kReadingStopped) and waited for. Blocks up to
  // about one read slice plus a callback in progress.
  void close();

  // Closes the handle, opens the stored path again and restarts the reader
  // thread (the old handle must go first: a device's HID interface is claimed
  // by one handle at a time). Returns false, changing nothing, when closed or
  // on the reader thread; when the path cannot be opened it returns false and
  // the driver stays open without a handle, every send failing until a later
  // reopen succeeds or the caller closes. `whileStopped`, when
  // set, runs on the caller's thread after the old reader thread has been
  // joined and before the new one starts. Also false if no new reader
  // thread could be started (the driver then stays open, deaf). Blocks like
  // close.
  bool reopen(const std::function<void()>& whileStopped = {});

  // True between a successful open and close. Non-blocking.
  bool isOpen() const { return open_; }

  // True when the driver is open on the device that open(path, serial) would
  // name: the same path (when `path` is not empty) and the same serial
  // number (when `serial` is not empty). Both empty name any adapter.
  // Non-blocking.
  bool isOpenOn(const std::string& path, const std::string& serial) const;

  // Endpoint size of the open model; 0 while closed. Non-blocking.
  std::uint64_t getEndpointSize() const;

  // Writes one transfer packet as one output report (report id 0, then the
  // packet, then zero fill to the endpoint size). Returns false when closed,
  // after a read failure, or when the write fails. Blocks for the write.
  bool sendCommand(const ByteBuffer& packet);

  // Replaces the callback that receives each input report, on the thread
  // that reads. Set it before open; it is not guarded against a running reader.
  void onResponse(ResponseCallback callback);

  // ---- Reading on the caller's thread ---------------------------------------

  // readInput's result when the driver is closing or reopening underneath.
  static constexpr int kReadingStopped = -2;
  // How long the reader thread keeps standing aside after an answer or after
  // a caller gave the reading back: a caller that just got an answer is
  // likely to send the next request soon and read its answer itself.
  static constexpr std::chrono::microseconds kStandAside{1000};

  // Takes the reading over from the reader thread. Returns false, changing
  // nothing, when closed, when another caller holds it, or when the reader
  // thread is inside a read or a callback right now (its report must be
  // handed over first; wait for the answer the usual way then). Non-blocking.
  bool takeReading();
  // Reads one input report on the calling thread, which must hold the
  // reading, waiting up to `timeoutMs` (at most one read slice is advised, so
  // that cancelling stays prompt), and hands it to the response callback on
  // this thread. Returns the report's size, 0 when nothing came in time, -1
  // when reading failed (the read-failure callback is told, once, as the
  // reader thread would), kReadingStopped when the driver is closing or no
  // handle is open. Blocks up to `timeoutMs`.
  int readInput(int timeoutMs);
  // Hands the reading back; the reader thread resumes after kStandAside
  // unless the reading is taken again before. Non-blocking.
  void giveBackReading();
  // From the response callback on the reader thread: after this report the
  // reader thread stands aside for kStandAside. Ignored on other threads.
  // Non-blocking.
  void standAsideAfterThisReport();

  // Replaces the callback told, on the reader thread, when reading starts to
  // fail (once per failure, until a reopen clears it). It must not block.
  // Set it before open.
  void onReadFailure(std::function<void()> callback);

  // The adapter's bulk side channel, opened and closed with the HID side.
  // Use it from the caller's thread only. Non-blocking.
  BulkTransport& bulkTransport() { return bulkTransport_; }
  const BulkTransport& bulkTransport() const { return bulkTransport_; }

 private:
  // The reader thread reads in slices this long, so that a stop (close,
  // reopen) never waits for more than one of them.
  static constexpr int kReadSliceMs = 1;
  static constexpr std::chrono::milliseconds kReadErrorPause{100};

  void pollingLoop();
  // Hands one read result to the callbacks (on the reading thread).
  void deliverRead(int count, ByteBuffer& buffer);
  bool startReader();
  void stopReader();
  bool onReaderThread() const;
  void closeLocked();
  // Tells a caller holding the reading to stop and waits until it gave the
  // reading back (not when that caller is this thread). With readMutex_ held.
  void reclaimReadingLocked(std::unique_lock<std::mutex>& lock);

  // Makes open/close/reopen/sendCommand take turns.
  mutable std::mutex controlMutex_;
  // The output report being written, kept so that sending allocates nothing.
  ByteBuffer outputReport_;
  const DarvekDeviceCharacteristics* characteristics_ = nullptr;
  std::string devicePath_;
  // The open device's serial number as UTF-8 (empty when it has none).
  std::string deviceSerial_;
  hid_device* handle_ = nullptr;
  BulkTransport bulkTransport_;
  ResponseCallback responseCallback_;
  std::function<void()> readFailureCallback_;
  std::atomic<bool> readError_{false};
  std::atomic<bool> open_{false};
  std::atomic<bool> running_{false};
  // Who reads: guards the fields below, and lets a stop interrupt the reader
  // thread wherever it waits (standing aside, or pausing after a failure).
  std::mutex readMutex_;
  std::condition_variable readSignal_;
  bool readerBusy_ = false;       // the reader thread is inside a read or a callback
  bool callerReading_ = false;    // a caller holds the reading
  bool readingStopped_ = false;   // close/reopen want the reading back
  std::thread::id callerReader_;  // the caller holding it
  std::chrono::steady_clock::time_point standAsideUntil_{};
  // Set by standAsideAfterThisReport on the reader thread, looked at by it
  // after the callback.
  bool standAsideRequested_ = false;
  ByteBuffer readBuffer_;
  ByteBuffer callerReadBuffer_;
  std::thread reader_;
};

// True when the wide serial, converted to UTF-8, equals `serial` exactly
// (case-sensitive, whole string). A null wide string, or one that is not
// valid Unicode (a surrogate or a value above U+10FFFF), never matches.
// Non-blocking; never throws.
bool compareSerial(std::string_view serial, const wchar_t* wideSerial);

}  // namespace velmo
