// Rendezvous between a caller that sends one request and waits, and the
// reader thread that offers every response frame it receives. One request is
// outstanding at a time; a response whose id does not match it is counted as
// discarded instead of being delivered. A waiting call also ends early when
// another thread cancels calls (a disconnect) or when the reader reports that
// the link failed and it cannot be recovered.
// Errors: results are bools or a WaitOutcome; nothing is thrown for bad input
// (an empty send callable or an empty response action is refused). Only a
// failing standard mutex could throw std::system_error.
// Threading: execute/run/waitForResponse run on the caller's thread,
// offerResponse/countDiscardedResponse/reportLinkFailure on the reader thread;
// cancelCalls/resumeCalls, the getters and setTimeout may be called from any
// thread. One mutex guards all state. The caller serialises its execute/run
// calls (one request at a time).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/byte_buffer.h"

namespace velmo {

// How one request ended.
enum class WaitOutcome {
  Answered,   // a matching response was accepted
  TimedOut,   // sent, but no response within the timeout
  NotSent,    // the send callable returned false (or was empty); no wait
  Cancelled,  // cancelCalls() ended the call, or it was made while cancelled
  LinkLost,   // the reader reported a link failure and recovery failed
};

class BlockingApi {
 public:
  // Waits without limit when the timeout is this value.
  static constexpr std::int32_t kWaitForever = -1;
  // A pumping wait reads the link in slices of at most this long, so that a
  // cancel or a link failure is seen within one slice.
  static constexpr std::int32_t kPumpSliceMs = 1;
  // Tries to bring a failed link back; true when the call may go on waiting.
  using Recovery = std::function<bool()>;
  // Reads the link on the waiting thread for up to the given milliseconds,
  // offering whatever arrives (offerResponse, reportLinkFailure) as the
  // reader thread would. Returns false when it could not read (the reader
  // thread has the link): the wait then sleeps for that slice instead.
  using Pump = std::function<bool(std::int32_t sliceMs)>;

  explicit BlockingApi(std::int32_t timeoutMs);
  BlockingApi(const BlockingApi&) = delete;
  BlockingApi& operator=(const BlockingApi&) = delete;

  // Sets the transaction id to wait for; call it before the request leaves.
  // Non-blocking (takes the lock briefly).
  void setExpectedId(TransactionId id);

  // Arms the rendezvous, runs `send` without the lock held, then waits for
  // the matching response. Returns true when a response was accepted, false
  // on timeout, when `send` returns false, or when `send` is empty (no wait
  // then; the expected id is cleared), or when the call was cancelled.
  // Blocks the calling thread up to the timeout.
  bool execute(std::function<bool()> send);

  // execute() with the reason the call ended. When the reader reports a link
  // failure while the call waits, `recover` (if given) runs on this thread
  // with no lock held; if it returns true the call goes on waiting until its
  // original deadline, otherwise it ends with LinkLost. One recovery per
  // call: a second failure ends it. While cancelled, returns Cancelled at
  // once without running `send`. Blocks up to the timeout.
  WaitOutcome run(const std::function<bool()>& send, const Recovery& recover = {});

  // run(), but the wait reads the answer on this thread through `pump`
  // (slices of kPumpSliceMs), which saves waking this thread from another;
  // when `pump` cannot read, it sleeps until woken or for one slice and tries
  // again. Ends for the same reasons as run(). Blocks up to the timeout.
  WaitOutcome run(const std::function<bool()>& send, const Recovery& recover, const Pump& pump);

  // Ends the waiting call (if any) with Cancelled, and makes every later call
  // end the same way without sending, until resumeCalls(). Non-blocking.
  void cancelCalls();
  // Lets calls through again after cancelCalls(). Non-blocking.
  void resumeCalls();
  // From the reader thread: the link failed. Wakes a waiting call so it can
  // try to recover; ignored when no call is armed. Non-blocking.
  void reportLinkFailure();

  // Waits until a response has been accepted or the timeout (measured on the
  // steady clock from entry) expires; returns whether one was accepted, then
  // disarms and clears the expected id. Blocks.
  bool waitForResponse();

  // Offers a received response. When armed and `id` is non-zero and equals
  // the expected id, runs `action` with the lock held (so the waiter cannot
  // read results before they are written), wakes the waiter and returns true.
  // Otherwise counts the response as discarded and returns false. An empty
  // action is refused: the response is counted as discarded and the waiter
  // keeps waiting, since waking it would report results nobody wrote.
  // `action` must not call back into this object. Runs on the caller's
  // (reader) thread; non-blocking apart from the lock.
  bool offerResponse(TransactionId id, const std::function<void()>& action);

  // Counts one response that could not even be parsed. Non-blocking.
  void countDiscardedResponse();
  // Responses not accepted since construction; never reset. Non-blocking.
  std::uint64_t getDiscardedResponseCount() const;

  // Replaces the wait timeout in milliseconds (-1: no limit); used from the
  // next wait on. Non-blocking.
  void setTimeout(std::int32_t timeoutMs);

  // Marks a response as received and wakes one waiter, regardless of the
  // armed state or any id. Non-blocking.
  void notifyResponseReceived();

 private:
  // The wait of run() and waitForResponse(): with the lock held, until a
  // response, a cancel, an unrecovered link failure or the timeout (from
  // entry); disarms before returning.
  // `armedAt` is the cancel count when the call began: any cancel since then
  // ends it, even one already lifted again by resumeCalls().
  WaitOutcome waitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t armedAt, const Recovery& recover,
                         const Pump* pump = nullptr);
  void disarmLocked();

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::int32_t timeoutMs_;
  bool received_ = false;
  bool armed_ = false;
  TransactionId expectedId_ = 0;
  bool cancelled_ = false;
  // Counts cancelCalls(). A disconnect cancels and resumes in one go, and
  // the waiter may not look at the flag in between (it reads the link
  // unlocked, or has not yet been scheduled after the wake-up); the count
  // still tells it that it was cancelled.
  std::uint64_t cancelCount_ = 0;
  bool linkFailed_ = false;
  std::uint64_t discardedCount_ = 0;
};

}  // namespace velmo
