// ScriptedAdapter: a test double for the adapter's HID side, driven by a
// table of expected request frames and the replies to give.
//
// It installs itself as the output-report handler of one virtual device,
// joins the host's output reports into frames (2-byte little-endian packet
// header: bit 0 first, bit 1 last, bits 2-11 payload length; payload, then
// fill), and matches each complete frame against the NEXT expectation, in the
// order they were added. A match consumes the expectation (or one of its
// repetitions) and sends its replies as input reports of the device's report
// size (paced: each report waits, up to 1 s, for room in the host's input
// queue). A frame that does not match is recorded as unexpected, is not
// answered, and leaves the expectation waiting. At the end a test asks
// allConsumed()/describe().
//
// Errors: nothing throws; a failed send shows as false from pushFrame.
// Threading: every method is thread-safe. Matching and replying run on the
// host's writer thread, inside hid_write. Predicates run under the adapter's
// lock and must not call the adapter; reply functions run without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/usb/virtual_usb.h"

namespace vusb {

class ScriptedAdapter {
 public:
  using Bytes = std::vector<uint8_t>;
  using Predicate = std::function<bool(const Bytes& request)>;
  using Responder = std::function<std::vector<Bytes>(const Bytes& request)>;

  // One row of the table: how to recognise the request and what to answer.
  class Expectation {
   public:
    // The request must equal these bytes.
    static Expectation exact(Bytes request);
    // The request's bytes 2-3, little-endian, must equal commandId.
    static Expectation command(uint16_t commandId);
    // The predicate decides; the description names it in reports.
    static Expectation matching(std::string description, Predicate predicate);

    // Replies are sent in the order they were added.
    Expectation& reply(Bytes frame);
    // The template with bytes 0-1 replaced by the request's transaction id.
    Expectation& replyEchoId(Bytes frameTemplate);
    // Frames computed from the request, on the writer's thread.
    Expectation& replyWith(Responder responder);
    // The row is consumed after this many matching requests (default 1).
    Expectation& times(std::size_t count);

    bool matches(const Bytes& request) const;
    std::vector<Bytes> repliesTo(const Bytes& request) const;
    std::string describe() const;

   private:
    enum class ReplyKind { Literal, EchoId, Computed };
    struct Reply {
      ReplyKind kind;
      Bytes frame;
      Responder responder;
    };

    std::string description_;
    Predicate predicate_;
    std::vector<Reply> replies_;
    std::size_t times_ = 1;

    friend class ScriptedAdapter;
  };

  // Attaches to the device's HID side; attached() tells whether the
  // device was known.
  explicit ScriptedAdapter(vusb_device_id device);
  // Detaches; waits for a handler call in progress on another thread.
  ~ScriptedAdapter();
  ScriptedAdapter(const ScriptedAdapter&) = delete;
  ScriptedAdapter& operator=(const ScriptedAdapter&) = delete;

  bool attached() const { return attached_; }
  vusb_device_id device() const { return device_; }

  // Appends a row to the table.
  void expect(Expectation expectation);
  // Adds a reply to the row added last; false when there is none left.
  bool addReplyToLast(Bytes frame, bool echoId);

  // Sends an unsolicited frame (a notification) from the calling thread;
  // false when the device is gone.
  bool pushFrame(std::span<const uint8_t> frame);

  std::vector<Bytes> requests() const;
  std::vector<Bytes> unexpectedRequests() const;
  std::size_t unmetCount() const;
  // True when every row was consumed (unexpected requests are reported
  // separately, by unexpectedRequests() and describe()).
  bool allConsumed() const;
  // Output reports whose header was inconsistent (dropped with their frame).
  std::size_t malformedPackets() const;
  // Readable list of unmet rows and unexpected requests; empty when none.
  std::string describe() const;

  // Cuts a frame into input reports of reportSize bytes: per report a
  // header, up to reportSize - 2 frame bytes and zero fill. An empty frame
  // gives no report.
  static std::vector<Bytes> cutIntoReports(std::span<const uint8_t> frame, std::size_t reportSize);

 private:
  struct Row {
    Expectation expectation;
    std::size_t remaining;
  };

  static void onOutputReport(void* context, vusb_device_id device, const uint8_t* report, std::size_t length,
                             std::size_t rawLength);
  void receiveReport(std::span<const uint8_t> report);
  void handleFrame(const Bytes& frame);
  bool sendFrames(const std::vector<Bytes>& frames);

  const vusb_device_id device_;
  const std::size_t reportSize_;
  bool attached_ = false;

  mutable std::mutex mutex_;
  Bytes partialFrame_;  // the frame being joined from output reports
  std::deque<Row> rows_;
  std::vector<Bytes> requests_;
  std::vector<Bytes> unexpected_;
  std::size_t malformed_ = 0;

  // Keeps the reports of one frame together when replies and pushed
  // notifications are sent from different threads.
  std::mutex sendMutex_;
};

}  // namespace vusb
