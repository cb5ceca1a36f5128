/*
 * Plays the device side of a virtual HID adapter for tests. It installs itself as the device's
 * output handler, rebuilds the host's output reports into frames from a 2-byte header (first and
 * last flags, a 10-bit length) and checks each frame against a queue of expectations, in order and
 * only against the front one. A matched expectation's replies are cut into input reports the same
 * way and queued to the host, paced when its queue is full. Every frame is recorded, and frames
 * that matched nothing are also kept as unexpected. The C functions at the end wrap one adapter
 * behind an opaque pointer owned by the caller from attach to detach.
 */
#include "sim/usb/scripted_adapter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

namespace vusb {

namespace {

// Header layout: bit 0 marks a frame's first report, bit 1 its last, bits 2–11 the payload length.
// A 10-byte frame in one report has header (10 << 2) | 3 = 0x2B, sent as 2B 00.
constexpr uint16_t kFirstFlag = 0x0001;
constexpr uint16_t kLastFlag = 0x0002;
constexpr unsigned kLengthShift = 2;
constexpr uint16_t kLengthMask = 0x03FF;
constexpr std::size_t kHeaderSize = 2;
// The packet length field has 10 bits.
constexpr std::size_t kMaxPacketPayload = kLengthMask;

// How long a reply waits for room in the host's input queue before it
// pushes anyway (only reached when the host has stopped reading).
constexpr int kPaceWaitMs = 1000;

// Little-endian 16-bit read, used for the packet header and for the command id at frame bytes 2–3.
uint16_t readU16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// Shows at most 24 bytes followed by " ..." and the total length; {1, 2} becomes "[01 02] (2
// bytes)". digits has room for " xx" and its terminator.
std::string hex(const ScriptedAdapter::Bytes& bytes) {
  constexpr std::size_t kShown = 24;
  std::string text = "[";
  char digits[4];
  for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    std::snprintf(digits, sizeof digits, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += digits;
  }
  if (bytes.size() > kShown) text += " ...";
  return text + "] (" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace

// ---------------------------------------------------------------------------
// Expectation

ScriptedAdapter::Expectation ScriptedAdapter::Expectation::exact(Bytes request) {
  Expectation e;
  e.description_ = "exact frame " + hex(request);
  e.predicate_ = [expected = std::move(request)](const Bytes& r) { return r == expected; };
  return e;
}

ScriptedAdapter::Expectation ScriptedAdapter::Expectation::command(uint16_t commandId) {
  Expectation e;
  char text[32];
  std::snprintf(text, sizeof text, "command id 0x%04x", commandId);
  e.description_ = text;
  // The command id is read little-endian from bytes 2–3, so 0x0102 matches a frame whose bytes 2
  // and 3 are 02 01. Frames shorter than 4 bytes never match.
  e.predicate_ = [commandId](const Bytes& r) { return r.size() >= 4 && readU16(&r[2]) == commandId; };
  return e;
}

ScriptedAdapter::Expectation ScriptedAdapter::Expectation::matching(std::string description, Predicate predicate) {
  Expectation e;
  e.description_ = std::move(description);
  e.predicate_ = std::move(predicate);
  return e;
}

ScriptedAdapter::Expectation& ScriptedAdapter::Expectation::reply(Bytes frame) {
  replies_.push_back({ReplyKind::Literal, std::move(frame), {}});
  return *this;
}

ScriptedAdapter::Expectation& ScriptedAdapter::Expectation::replyEchoId(Bytes frameTemplate) {
  replies_.push_back({ReplyKind::EchoId, std::move(frameTemplate), {}});
  return *this;
}

ScriptedAdapter::Expectation& ScriptedAdapter::Expectation::replyWith(Responder responder) {
  replies_.push_back({ReplyKind::Computed, {}, std::move(responder)});
  return *this;
}

// A count of 0 makes expect() drop the expectation.
ScriptedAdapter::Expectation& ScriptedAdapter::Expectation::times(std::size_t count) {
  times_ = count;
  return *this;
}

// An expectation with no predicate never matches.
bool ScriptedAdapter::Expectation::matches(const Bytes& request) const { return predicate_ && predicate_(request); }

// Frames come back in the order the replies were added. EchoId copies the request's first two
// bytes over the template's; if either is shorter than 2, the template goes out unchanged. A
// Computed reply may add any number of frames.
std::vector<ScriptedAdapter::Bytes> ScriptedAdapter::Expectation::repliesTo(const Bytes& request) const {
  std::vector<Bytes> frames;
  for (const Reply& reply : replies_) {
    switch (reply.kind) {
      case ReplyKind::Literal:
        frames.push_back(reply.frame);
        break;
      case ReplyKind::EchoId: {
        Bytes frame = reply.frame;
        if (frame.size() >= 2 && request.size() >= 2) std::copy_n(request.begin(), 2, frame.begin());
        frames.push_back(std::move(frame));
        break;
      }
      case ReplyKind::Computed:
        if (reply.responder) {
          for (Bytes& frame : reply.responder(request)) frames.push_back(std::move(frame));
        }
        break;
    }
  }
  return frames;
}

std::string ScriptedAdapter::Expectation::describe() const { return description_; }

// ---------------------------------------------------------------------------
// ScriptedAdapter

ScriptedAdapter::ScriptedAdapter(vusb_device_id device) : device_(device), reportSize_(vusb_report_size(device)) {
  // A report size of 0 is read as no such device. The adapter counts as attached only when the
  // handler was also installed.
  attached_ = reportSize_ > 0 && vusb_set_output_handler(device_, &ScriptedAdapter::onOutputReport, this) == 0;
}

ScriptedAdapter::~ScriptedAdapter() {
  // Also when the device is gone: this waits out a handler call that may
  // still be running on the writer's thread. Only our own handler is
  // cleared: a replacement adapter may already be attached.
  vusb_clear_output_handler(device_, &ScriptedAdapter::onOutputReport, this);
}

void ScriptedAdapter::expect(Expectation expectation) {
  std::lock_guard lock(mutex_);
  // remaining starts at times_, read before the expectation is moved into the row.
  if (expectation.times_ == 0) return;
  const std::size_t times = expectation.times_;
  rows_.push_back({std::move(expectation), times});
}

// Adds to the last queued row even if it has been partly used. Since handleFrame copies the
// expectation at match time, only later matches get the new reply. Returns false when no row is
// left.
bool ScriptedAdapter::addReplyToLast(Bytes frame, bool echoId) {
  std::lock_guard lock(mutex_);
  if (rows_.empty()) return false;
  Expectation& last = rows_.back().expectation;
  if (echoId) {
    last.replyEchoId(std::move(frame));
  } else {
    last.reply(std::move(frame));
  }
  return true;
}

// Sends an unsolicited frame to the host through the same cutting and pacing as replies.
bool ScriptedAdapter::pushFrame(std::span<const uint8_t> frame) {
  return sendFrames({Bytes(frame.begin(), frame.end())});
}

std::vector<ScriptedAdapter::Bytes> ScriptedAdapter::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ScriptedAdapter::Bytes> ScriptedAdapter::unexpectedRequests() const {
  std::lock_guard lock(mutex_);
  return unexpected_;
}

// Counts rows, not remaining matches: a times(3) row still owed 2 counts as 1.
std::size_t ScriptedAdapter::unmetCount() const {
  std::lock_guard lock(mutex_);
  return rows_.size();
}

bool ScriptedAdapter::allConsumed() const { return unmetCount() == 0; }

std::size_t ScriptedAdapter::malformedPackets() const {
  std::lock_guard lock(mutex_);
  return malformed_;
}

// Returns an empty string when every expectation is met and nothing unexpected arrived.
std::string ScriptedAdapter::describe() const {
  std::lock_guard lock(mutex_);
  std::string text;
  if (!rows_.empty()) {
    text += std::to_string(rows_.size()) + " unmet expectation(s):\n";
    for (const Row& row : rows_) {
      text += "  - " + row.expectation.describe();
      if (row.expectation.times_ > 1) {
        text += " (" + std::to_string(row.remaining) + " of " + std::to_string(row.expectation.times_) + " left)";
      }
      text += "\n";
    }
  }
  if (!unexpected_.empty()) {
    text += std::to_string(unexpected_.size()) + " unexpected request(s):\n";
    for (const Bytes& request : unexpected_) text += "  - " + hex(request) + "\n";
  }
  return text;
}

std::vector<ScriptedAdapter::Bytes> ScriptedAdapter::cutIntoReports(std::span<const uint8_t> frame,
                                                                    std::size_t reportSize) {
  std::vector<Bytes> reports;
  // A report of 2 bytes or fewer has no room for payload, so nothing is produced. An empty frame
  // also gives no reports, since the loop never runs.
  if (reportSize <= kHeaderSize) return reports;
  // With 64-byte reports each carries 62 bytes. A 100-byte frame becomes one 62-byte report with
  // header 0xF9 (248 | first) and one 38-byte report with header 0x9A (152 | last).
  const std::size_t payload = std::min(reportSize - kHeaderSize, kMaxPacketPayload);
  for (std::size_t offset = 0; offset < frame.size(); offset += payload) {
    const std::size_t count = std::min(payload, frame.size() - offset);
    uint16_t header = static_cast<uint16_t>(count << kLengthShift);
    if (offset == 0) header |= kFirstFlag;
    if (offset + count == frame.size()) header |= kLastFlag;
    // Each report is zero-padded to the full report size after its payload.
    Bytes report(reportSize, 0);
    report[0] = static_cast<uint8_t>(header & 0xFF);
    report[1] = static_cast<uint8_t>(header >> 8);
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(offset), count, report.begin() + kHeaderSize);
    reports.push_back(std::move(report));
  }
  return reports;
}

void ScriptedAdapter::onOutputReport(void* context, vusb_device_id /*device*/, const uint8_t* report,
                                     std::size_t length, std::size_t /*rawLength*/) {
  static_cast<ScriptedAdapter*>(context)->receiveReport({report, length});
}

void ScriptedAdapter::receiveReport(std::span<const uint8_t> report) {
  Bytes frame;
  {
    std::lock_guard lock(mutex_);
    // Too short to hold a header: any frame being built is dropped and the report counts as
    // malformed.
    if (report.size() < kHeaderSize) {
      partialFrame_.clear();
      ++malformed_;
      return;
    }
    const uint16_t header = readU16(report.data());
    const std::size_t length = (header >> kLengthShift) & kLengthMask;
    // A first flag starts a new frame and silently discards any unfinished one, without counting
    // it as malformed.
    if ((header & kFirstFlag) != 0) partialFrame_.clear();
    // A length that runs past the report's end is malformed and discards the frame being built.
    if (length > report.size() - kHeaderSize) {
      partialFrame_.clear();
      ++malformed_;
      return;
    }
    // Bytes after the stated length are padding and are ignored.
    partialFrame_.insert(partialFrame_.end(), report.begin() + kHeaderSize,
                         report.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + length));
    if ((header & kLastFlag) == 0) return;
    frame = std::exchange(partialFrame_, {});
  }
  // Handled after mutex_ is released, because sending replies can block for up to the pacing wait.
  handleFrame(frame);
}

void ScriptedAdapter::handleFrame(const Bytes& frame) {
  std::unique_ptr<Expectation> matched;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(frame);
    // Only the front row is tried, so expectations must arrive in order. A frame that does not
    // match it is recorded as unexpected and the row stays at the front.
    if (!rows_.empty() && rows_.front().expectation.matches(frame)) {
      Row& row = rows_.front();
      // Copied so the replies, including any responder, run without mutex_ held.
      matched = std::make_unique<Expectation>(row.expectation);
      // Each match uses up one of the row's times; the row is removed at zero, so times(3) takes
      // three frames in a row.
      if (--row.remaining == 0) rows_.pop_front();
    } else {
      unexpected_.push_back(frame);
    }
  }
  if (matched) sendFrames(matched->repliesTo(frame));
}

bool ScriptedAdapter::sendFrames(const std::vector<Bytes>& frames) {
  // sendMutex_ keeps reply frames and pushed frames from different threads from interleaving their
  // reports.
  std::lock_guard lock(sendMutex_);
  for (const Bytes& frame : frames) {
    for (const Bytes& report : cutIntoReports(frame, reportSize_)) {
      // Waits up to kPaceWaitMs for room in the host's queue. The first failure stops the rest of
      // this frame and every later frame.
      if (vusb_queue_input_report_paced(device_, report.data(), report.size(), kPaceWaitMs) != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace vusb

// ---------------------------------------------------------------------------
// C API

struct vusb_scripted_adapter {
  explicit vusb_scripted_adapter(vusb_device_id device) : adapter(device) {}
  vusb::ScriptedAdapter adapter;
};

namespace {

// A null pointer yields an empty vector whatever the length.
vusb::ScriptedAdapter::Bytes toBytes(const uint8_t* data, size_t length) {
  if (data == nullptr) return {};
  return {data, data + length};
}

}  // namespace

extern "C" {

vusb_scripted_adapter* vusb_adapter_attach(vusb_device_id device) {
  auto adapter = std::make_unique<vusb_scripted_adapter>(device);
  // A failed attach is destroyed here, which clears its handler.
  if (!adapter->adapter.attached()) return nullptr;
  return adapter.release();  // ownership passes to the C caller until vusb_adapter_detach
}

// Deleting the wrapper runs ScriptedAdapter's destructor, which clears the handler. A null pointer
// is accepted.
void vusb_adapter_detach(vusb_scripted_adapter* adapter) { std::unique_ptr<vusb_scripted_adapter> owned(adapter); }

int vusb_adapter_expect_exact(vusb_scripted_adapter* adapter, const uint8_t* request, size_t request_length,
                              const uint8_t* reply, size_t reply_length, int echo_id) {
  // A null request with length 0 expects the empty frame.
  if (adapter == nullptr || (request == nullptr && request_length > 0)) return -1;
  auto expectation = vusb::ScriptedAdapter::Expectation::exact(toBytes(request, request_length));
  // Without a reply the expectation still uses up a request but sends nothing back.
  if (reply != nullptr) {
    if (echo_id != 0) {
      expectation.replyEchoId(toBytes(reply, reply_length));
    } else {
      expectation.reply(toBytes(reply, reply_length));
    }
  }
  adapter->adapter.expect(std::move(expectation));
  return 0;
}

int vusb_adapter_expect_command(vusb_scripted_adapter* adapter, uint16_t command_id, const uint8_t* reply,
                                size_t reply_length, int echo_id) {
  if (adapter == nullptr) return -1;
  auto expectation = vusb::ScriptedAdapter::Expectation::command(command_id);
  if (reply != nullptr) {
    if (echo_id != 0) {
      expectation.replyEchoId(toBytes(reply, reply_length));
    } else {
      expectation.reply(toBytes(reply, reply_length));
    }
  }
  adapter->adapter.expect(std::move(expectation));
  return 0;
}

int vusb_adapter_add_reply(vusb_scripted_adapter* adapter, const uint8_t* reply, size_t reply_length, int echo_id) {
  if (adapter == nullptr || (reply == nullptr && reply_length > 0)) return -1;
  // Fails with -1 when no expectation is queued.
  return adapter->adapter.addReplyToLast(toBytes(reply, reply_length), echo_id != 0) ? 0 : -1;
}

int vusb_adapter_push_frame(vusb_scripted_adapter* adapter, const uint8_t* frame, size_t length) {
  if (adapter == nullptr || (frame == nullptr && length > 0)) return -1;
  return adapter->adapter.pushFrame({frame, length}) ? 0 : -1;
}

size_t vusb_adapter_stream_frame(vusb_scripted_adapter* adapter, const uint8_t* frame, size_t length, size_t count,
                                 uint32_t interval_us) {
  if (adapter == nullptr || (frame == nullptr && length > 0)) return 0;
  const auto interval = std::chrono::microseconds(interval_us);
  // The schedule counts from the start time, so send time does not make the interval drift. An
  // interval of 0 sends back to back.
  auto next = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (; sent < count; ++sent) {
    std::this_thread::sleep_until(next);
    // Stops at the first frame that cannot be queued; the return value is how many frames were
    // fully pushed.
    if (!adapter->adapter.pushFrame({frame, length})) break;
    next += interval;
  }
  return sent;
}

size_t vusb_adapter_unmet_count(const vusb_scripted_adapter* adapter) {
  return adapter == nullptr ? 0 : adapter->adapter.unmetCount();
}

size_t vusb_adapter_unexpected_count(const vusb_scripted_adapter* adapter) {
  return adapter == nullptr ? 0 : adapter->adapter.unexpectedRequests().size();
}

size_t vusb_adapter_request_count(const vusb_scripted_adapter* adapter) {
  return adapter == nullptr ? 0 : adapter->adapter.requests().size();
}

// Copies up to capacity bytes but returns the frame's full size, so a caller can see it was cut
// short. Returns -1 for a bad index.
long vusb_adapter_request_at(const vusb_scripted_adapter* adapter, size_t index, uint8_t* buffer, size_t capacity) {
  if (adapter == nullptr) return -1;
  const auto requests = adapter->adapter.requests();
  if (index >= requests.size()) return -1;
  const auto& frame = requests[index];
  const size_t count = std::min(capacity, frame.size());
  if (buffer != nullptr && count > 0) std::memcpy(buffer, frame.data(), count);
  return static_cast<long>(frame.size());
}

size_t vusb_adapter_describe(const vusb_scripted_adapter* adapter, char* buffer, size_t capacity) {
  const std::string text = adapter == nullptr ? std::string() : adapter->adapter.describe();
  if (buffer != nullptr && capacity > 0) {
    // Like snprintf: at most capacity - 1 characters plus a terminator are written, and the full
    // length is returned.
    const size_t count = std::min(capacity - 1, text.size());
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
  }
  return text.size();
}

}  // extern "C"
