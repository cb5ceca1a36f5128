/*
 * Checks BlockingApi, which pairs a caller that sends a request with the thread that hands back
 * its answer. A call is armed by setExpectedId followed by execute or run. The send callable runs,
 * then the call waits until offerResponse brings the expected nonzero id and runs its action, or
 * until the timeout, cancelCalls or an unrecovered reportLinkFailure ends it. Single-thread tests
 * answer from inside the send callable, which works because the call is armed before the send.
 * Threaded suites answer or interrupt from helper threads, mostly with kWaitForever, so a missed
 * wake-up hangs instead of passing by timeout. Most tests check that each refused offer adds one
 * to the discarded-response count.
 */
#include "link/blocking_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmo {
namespace {

// Long enough never to expire in a passing test; a broken rendezvous shows up
// as a failure after this, not as a hang.
constexpr std::int32_t kGenerousTimeoutMs = 10000;

class BlockingApiTest : public ::testing::Test {
 protected:
  // A fresh instance for every test; its 10 s timeout holds unless a test lowers it with
  // setTimeout.
  BlockingApi api{kGenerousTimeoutMs};
  // Counts how often an accepted offer ran its action; a refused offer must leave it unchanged.
  int actionRuns = 0;
  std::function<void()> action = [this] { ++actionRuns; };
};

TEST_F(BlockingApiTest, ResponseOfferedDuringSendIsNotLost) {
  api.setExpectedId(42);
  // The send callable's result is taken as the send's success, so this call counts as sent only if
  // the offer inside it was accepted. Execute then returns true without having to wait.
  EXPECT_TRUE(api.execute([&] { return api.offerResponse(42, action); }));
  EXPECT_EQ(actionRuns, 1);
  EXPECT_EQ(api.getDiscardedResponseCount(), 0u);
}

TEST_F(BlockingApiTest, MatchingIdWhileNotArmedIsDiscarded) {
  api.setExpectedId(5);
  // No execute or run is in progress, so nothing is armed and even the expected id is refused and
  // counted.
  EXPECT_FALSE(api.offerResponse(5, action));
  EXPECT_EQ(actionRuns, 0);
  EXPECT_EQ(api.getDiscardedResponseCount(), 1u);
}

TEST_F(BlockingApiTest, IdZeroIsNeverAccepted) {
  // With a zero timeout the call ends as soon as the send returns, unless an answer was already
  // accepted.
  api.setTimeout(0);
  api.setExpectedId(0);
  // The send succeeds only if the offer of id 0 was refused, so the false result here comes from
  // the timeout, not from a failed send.
  EXPECT_FALSE(api.execute([&] { return !api.offerResponse(0, action); }));
  EXPECT_EQ(actionRuns, 0);
  EXPECT_EQ(api.getDiscardedResponseCount(), 1u);
}

TEST_F(BlockingApiTest, DuplicateResponseIsAcceptedOnceAndThenCounted) {
  api.setExpectedId(7);
  bool first = false;
  bool second = true;
  EXPECT_TRUE(api.execute([&] {
    // The first matching offer ends and disarms the call, so the second is refused and counted
    // like any late answer.
    first = api.offerResponse(7, action);
    second = api.offerResponse(7, action);
    return true;
  }));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(actionRuns, 1);
  EXPECT_EQ(api.getDiscardedResponseCount(), 1u);
}

TEST_F(BlockingApiTest, WrongIdIsCountedAndTheRightOneStillAccepted) {
  api.setExpectedId(9);
  // A wrong id leaves the call armed: 8 is refused and counted, then 9 is still accepted within
  // the same send.
  EXPECT_TRUE(api.execute([&] { return !api.offerResponse(8, action) && api.offerResponse(9, action); }));
  EXPECT_EQ(actionRuns, 1);
  EXPECT_EQ(api.getDiscardedResponseCount(), 1u);
}

TEST_F(BlockingApiTest, TimeoutZeroFailsWithoutResponse) {
  api.setTimeout(0);
  api.setExpectedId(3);
  // Nothing answers during the send and a zero timeout does not wait, so execute fails.
  EXPECT_FALSE(api.execute([] { return true; }));
}

TEST_F(BlockingApiTest, TimeoutZeroSucceedsWhenAcceptedDuringSend) {
  api.setTimeout(0);
  api.setExpectedId(3);
  EXPECT_TRUE(api.execute([&] { return api.offerResponse(3, action); }));
}

TEST_F(BlockingApiTest, NegativeTimeoutOtherThanForeverDoesNotWait) {
  api.setTimeout(-5);
  api.setExpectedId(3);
  // Were -5 waited on like kWaitForever, this test would hang; execute instead fails at once, as
  // with zero.
  EXPECT_FALSE(api.execute([] { return true; }));
}

TEST_F(BlockingApiTest, LateResponseAfterTimeoutIsDiscarded) {
  api.setTimeout(0);
  api.setExpectedId(11);
  EXPECT_FALSE(api.execute([] { return true; }));
  // The timeout disarmed the call, so the answer that arrives afterwards is refused and counted.
  EXPECT_FALSE(api.offerResponse(11, action));
  EXPECT_EQ(actionRuns, 0);
  EXPECT_EQ(api.getDiscardedResponseCount(), 1u);
}

TEST_F(BlockingApiTest, FailedSendReturnsAtOnceAndLeavesIdle) {
  // Waiting without limit would hang here if a failed send still waited.
  api.setTimeout(BlockingApi::kWaitForever);
  api.setExpectedId(12);
  // A send that returns false ends the call without waiting, even with kWaitForever.
  EXPECT_FALSE(api.execute([] { return false; }));
  // The expected id was cleared ...
  EXPECT_FALSE(api.offerResponse(12, action));
  // ... and nothing is armed, even once the id is set again.
  api.setExpectedId(12);
  EXPECT_FALSE(api.offerResponse(12, action));
  EXPECT_EQ(actionRuns, 0);
  // Two refused offers, two discards.
  EXPECT_EQ(api.getDiscardedResponseCount(), 2u);
}

TEST_F(BlockingApiTest, EmptySendCallableFailsWithoutThrowing) {
  api.setTimeout(BlockingApi::kWaitForever);
  api.setExpectedId(13);
  bool result = true;
  // Calling an empty std::function would throw std::bad_function_call; execute reports a failed
  // send instead.
  EXPECT_NO_THROW(result = api.execute(std::function<bool()>{}));
  EXPECT_FALSE(result);
  // The failed call left nothing armed, so the expected id is refused.
  EXPECT_FALSE(api.offerResponse(13, action));
}

TEST_F(BlockingApiTest, EmptyActionIsRefusedAndKeepsTheRequestOutstanding) {
  api.setExpectedId(14);
  bool emptyAccepted = true;
  EXPECT_TRUE(api.execute([&] {
    // An empty action is refused and counted but does not disarm the call, so the real answer that
    // follows is still accepted.
    EXPECT_NO_THROW(emptyAccepted = api.offerResponse(14, std::function<void()>{}));
    return api.offerResponse(14, action);
  }));
  EXPECT_FALSE(emptyAccepted);
  EXPECT_EQ(actionRuns, 1);
  EXPECT_EQ(api.getDiscardedResponseCount(), 1u);
}

TEST_F(BlockingApiTest, EmptyActionAloneEndsInTimeout) {
  api.setTimeout(0);
  api.setExpectedId(15);
  // The refused empty action is the only offer, so the zero timeout ends the call with false.
  EXPECT_FALSE(api.execute([&] { return !api.offerResponse(15, std::function<void()>{}); }));
}

TEST_F(BlockingApiTest, NotifyResponseReceivedWakesWithoutAnyId) {
  EXPECT_TRUE(api.execute([&] {
    // This wakes the call with no id check and no expected id set; without it the 10 s timeout
    // would make execute return false.
    api.notifyResponseReceived();
    return true;
  }));
}

TEST_F(BlockingApiTest, EachRequestStartsUnanswered) {
  api.setExpectedId(1);
  EXPECT_TRUE(api.execute([&] { return api.offerResponse(1, action); }));
  // The answer to the first request must not satisfy the second one.
  api.setTimeout(0);
  api.setExpectedId(2);
  // Id 2 is never offered and the zero timeout does not wait; had the first answer carried over,
  // this call would succeed.
  EXPECT_FALSE(api.execute([] { return true; }));
}

TEST_F(BlockingApiTest, DiscardedCountOnlyGrows) {
  api.setTimeout(0);
  std::uint64_t expected = 0;
  // An operation bumps expected only where it should add one discard. After each operation the
  // count must equal that tally and never drop; traced, it reads 1, 2, 3, 3, 3, 4.
  const std::vector<std::function<void()>> operations{
      [&] {
        api.countDiscardedResponse();
        ++expected;
      },
      [&] {
        // No call is armed and 99 was never expected: refused and counted.
        api.offerResponse(99, action);
        ++expected;
      },
      [&] {
        // Id 0 is refused in any state.
        api.offerResponse(0, action);
        ++expected;
      },
      [&] {
        api.setExpectedId(20);
        api.execute([&] { return api.offerResponse(20, action); });  // accepted: not counted
      },
      [&] {
        api.setExpectedId(21);
        api.execute([] { return true; });  // a timeout does not reset the count
      },
      [&] {
        api.countDiscardedResponse();
        ++expected;
      },
  };
  std::uint64_t previous = 0;
  for (const auto& operation : operations) {
    operation();
    const std::uint64_t now = api.getDiscardedResponseCount();
    EXPECT_GE(now, previous);
    EXPECT_EQ(now, expected);
    previous = now;
  }
}

// Suites named *Threaded* are the ones the ThreadSanitizer build runs.

TEST(BlockingApiThreaded, WaitWithoutLimitEndsOnlyWhenAResponseIsAccepted) {
  // No limit: execute can end only with an accepted answer, because nothing here cancels the call
  // or fails the link.
  BlockingApi api(BlockingApi::kWaitForever);
  std::vector<std::uint8_t> result;
  std::thread reader;
  api.setExpectedId(300);
  const bool answered = api.execute([&] {
    // The reader starts from inside the send callable, so the call is already armed. The 20 ms
    // sleep makes it likely that the caller is waiting when the offers come.
    reader = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Three discards come before the answer: a wrong id, id 0 and one counted directly. None of
      // them may end the wait or write result.
      api.offerResponse(299, [&] { result = {0xBA, 0xD0}; });
      api.offerResponse(0, [&] { result = {0xBA, 0xD1}; });
      api.countDiscardedResponse();
      api.offerResponse(300, [&] { result = {1, 2, 3}; });
    });
    return true;
  });
  // The reader is assigned inside the send callable, so it can be joined only after execute
  // returns. The join also makes result visible here.
  reader.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(result, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(api.getDiscardedResponseCount(), 3u);
}

TEST(BlockingApiThreaded, ShortTimeoutReturnsAndLateResponseIsCounted) {
  // Timeout of 20 ms: execute gives up and disarms the call, so the offer from the other thread is
  // too late.
  BlockingApi api(20);
  api.setExpectedId(77);
  EXPECT_FALSE(api.execute([] { return true; }));
  std::thread late([&] { EXPECT_FALSE(api.offerResponse(77, [] {})); });
  late.join();
  EXPECT_EQ(api.getDiscardedResponseCount(), 1u);
}

// Runs `work` on another thread once the call has been armed and sent.
class Later {
 public:
  explicit Later(std::function<void()> work) : work_(std::move(work)) {}
  // Joins the worker because destroying a joinable std::thread calls std::terminate, and work_
  // captures test locals by reference.
  ~Later() {
    if (thread_.joinable()) thread_.join();
  }
  // Returns true so that a send callable can return start() directly. The 20 ms delay lets the
  // caller reach its wait before work_ runs, in most runs.
  bool start() {
    thread_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      work_();
    });
    return true;
  }

 private:
  std::function<void()> work_;
  std::thread thread_;
};

// How a waiting call ends when another thread steps in. Each case waits
// without limit, so a call that is not woken hangs the test instead of
// passing by timeout.
struct InterruptCase {
  std::string name;
  std::function<void(BlockingApi&)> interrupt;
  bool recovers;  // what the recovery hook answers
  // The WaitOutcome that run must return.
  WaitOutcome expected;
  int recoveries;  // how often the hook ran
};

class BlockingApiThreadedInterrupt : public ::testing::TestWithParam<InterruptCase> {};

// The second argument of run is a recovery hook called after reportLinkFailure. Returning true
// keeps the call waiting for its answer.
TEST_P(BlockingApiThreadedInterrupt, EndsTheWaitAsExpected) {
  BlockingApi api(BlockingApi::kWaitForever);
  api.setExpectedId(5);
  int recoveries = 0;
  std::thread answer;
  // The interruption runs on Later's thread, 20 ms after the send callable starts it.
  Later later([&] { GetParam().interrupt(api); });
  const WaitOutcome outcome = api.run([&] { return later.start(); },
                                      [&] {
                                        ++recoveries;
                                        if (GetParam().recovers) {
                                          // The device is back: its answer arrives after the reopen.
                                          answer = std::thread([&api] { api.offerResponse(5, [] {}); });
                                        }
                                        // False ends the call as LinkLost. True, with the answer
                                        // thread offering id 5, ends it as Answered.
                                        return GetParam().recovers;
                                      });
  if (answer.joinable()) answer.join();
  EXPECT_EQ(outcome, GetParam().expected);
  EXPECT_EQ(recoveries, GetParam().recoveries);
}

const auto kInterruptCases = ::testing::Values(
    InterruptCase{"CancelEndsTheWait", [](BlockingApi& api) { api.cancelCalls(); }, false, WaitOutcome::Cancelled, 0},
    // A disconnect cancels and resumes at once; the waiter may only look
    // after both, and must still end.
    InterruptCase{"CancelResumedAtOnceStillEndsTheWait",
                  [](BlockingApi& api) {
                    api.cancelCalls();
                    api.resumeCalls();
                  },
                  false, WaitOutcome::Cancelled, 0},
    InterruptCase{"LinkFailureWithoutRecoveryIsLost", [](BlockingApi& api) { api.reportLinkFailure(); }, false,
                  WaitOutcome::LinkLost, 1},
    InterruptCase{"RecoveredLinkKeepsWaitingForTheAnswer", [](BlockingApi& api) { api.reportLinkFailure(); }, true,
                  WaitOutcome::Answered, 1});

// Each case's name becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Cases, BlockingApiThreadedInterrupt, kInterruptCases,
                         [](const auto& testInfo) { return testInfo.param.name; });

// The same interruptions while the waiting thread reads the link itself: a
// pump that finds nothing each slice must not keep it from seeing them.
class BlockingApiThreadedPumpedInterrupt : public BlockingApiThreadedInterrupt {};

// The third argument is a pump, called on the waiting thread once per slice. This one only sleeps
// through the slice and reports true, so the interruptions still come from Later's thread.
TEST_P(BlockingApiThreadedPumpedInterrupt, EndsTheWaitAsExpected) {
  BlockingApi api(BlockingApi::kWaitForever);
  api.setExpectedId(5);
  int recoveries = 0;
  std::thread answer;
  Later later([&] { GetParam().interrupt(api); });
  const WaitOutcome outcome = api.run([&] { return later.start(); },
                                      [&] {
                                        ++recoveries;
                                        if (GetParam().recovers)
                                          answer = std::thread([&api] { api.offerResponse(5, [] {}); });
                                        return GetParam().recovers;
                                      },
                                      [](std::int32_t sliceMs) {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
                                        return true;
                                      });
  if (answer.joinable()) answer.join();
  EXPECT_EQ(outcome, GetParam().expected);
  EXPECT_EQ(recoveries, GetParam().recoveries);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockingApiThreadedPumpedInterrupt, kInterruptCases,
                         [](const auto& testInfo) { return testInfo.param.name; });

// The pump answers on the waiting thread itself. The wrong id 8 is counted, then the action for id
// 9 runs on the thread that called run.
TEST(BlockingApiThreaded, PumpReadsTheAnswerOnTheWaitingThread) {
  BlockingApi api(BlockingApi::kWaitForever);
  api.setExpectedId(9);
  int pumps = 0;
  std::thread::id answeredOn;
  const WaitOutcome outcome = api.run([] { return true; }, {},
                                      [&](std::int32_t sliceMs) {
                                        // With no limit on the wait, every slice is exactly
                                        // kPumpSliceMs.
                                        EXPECT_EQ(sliceMs, BlockingApi::kPumpSliceMs);
                                        // The answer is there on the third slice.
                                        if (++pumps == 3) {
                                          api.offerResponse(8, [] {});
                                          api.offerResponse(9, [&] { answeredOn = std::this_thread::get_id(); });
                                        }
                                        return true;
                                      });
  EXPECT_EQ(outcome, WaitOutcome::Answered);
  // Exactly three pumps: the wait ends right after the slice that brought the answer.
  EXPECT_EQ(pumps, 3);
  EXPECT_EQ(answeredOn, std::this_thread::get_id());
  EXPECT_EQ(api.getDiscardedResponseCount(), 1u);
}

// A pump that returns false has read nothing; the answer from Later's thread must still end the
// wait.
TEST(BlockingApiThreaded, PumpThatCannotReadLeavesTheAnswerToAnotherThread) {
  BlockingApi api(BlockingApi::kWaitForever);
  api.setExpectedId(10);
  std::atomic<int> pumps{0};
  Later later([&] { api.offerResponse(10, [] {}); });
  const WaitOutcome outcome = api.run([&] { return later.start(); }, {},
                                      [&](std::int32_t) {
                                        ++pumps;
                                        return false;
                                      });
  EXPECT_EQ(outcome, WaitOutcome::Answered);
  EXPECT_GE(pumps, 1);
}

TEST(BlockingApiThreaded, PumpedWaitStillTimesOut) {
  // With timeouts of 0 and 3 ms, pumping must not keep the call from timing out, and no slice may
  // be longer than kPumpSliceMs.
  for (const std::int32_t timeoutMs : {0, 3}) {
    BlockingApi api(timeoutMs);
    api.setExpectedId(11);
    std::int32_t longestSlice = 0;
    const WaitOutcome outcome = api.run([] { return true; }, {},
                                        [&](std::int32_t sliceMs) {
                                          longestSlice = std::max(longestSlice, sliceMs);
                                          std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
                                          return true;
                                        });
    EXPECT_EQ(outcome, WaitOutcome::TimedOut) << timeoutMs;
    EXPECT_LE(longestSlice, BlockingApi::kPumpSliceMs);
    EXPECT_FALSE(api.offerResponse(11, [] {})) << "disarmed afterwards";
  }
}

// Recovery runs at most once per call. The second failure, reported after the hook returned true,
// ends the call as LinkLost.
TEST(BlockingApiThreaded, SecondLinkFailureInOneCallIsNotRecoveredAgain) {
  BlockingApi api(BlockingApi::kWaitForever);
  api.setExpectedId(6);
  int recoveries = 0;
  std::thread failAgain;
  Later later([&] { api.reportLinkFailure(); });
  const WaitOutcome outcome = api.run([&] { return later.start(); },
                                      [&] {
                                        ++recoveries;
                                        // Reading fails again right after the reopen.
                                        failAgain = std::thread([&api] { api.reportLinkFailure(); });
                                        return true;
                                      });
  // The hook ran, so failAgain holds a thread to join.
  failAgain.join();
  EXPECT_EQ(outcome, WaitOutcome::LinkLost);
  EXPECT_EQ(recoveries, 1);
}

// While calls are cancelled, run returns Cancelled and execute returns false, and neither calls
// the send callable; sends stays 0 until resumeCalls.
TEST_F(BlockingApiTest, CancelledCallsEndAtOnceWithoutSendingUntilResumed) {
  api.cancelCalls();
  int sends = 0;
  // ++sends > 0 is always true, so sends shows whether the callable was called at all.
  EXPECT_EQ(api.run([&] { return ++sends > 0; }), WaitOutcome::Cancelled);
  EXPECT_FALSE(api.execute([&] { return ++sends > 0; }));
  EXPECT_EQ(sends, 0);
  api.resumeCalls();
  api.setExpectedId(9);
  EXPECT_EQ(api.run([&] {
    ++sends;
    return api.offerResponse(9, action);
  }),
            WaitOutcome::Answered);
  EXPECT_EQ(sends, 1);
}

TEST_F(BlockingApiTest, LinkFailureWithNothingArmedIsForgotten) {
  // Nothing is armed, so this failure has no call to end.
  api.reportLinkFailure();
  api.setExpectedId(4);
  // Were the failure remembered, this call would end as LinkLost at once.
  EXPECT_EQ(api.run([&] { return api.offerResponse(4, action); }), WaitOutcome::Answered);
}

// Run tells apart what execute reports as false: a false or empty send gives NotSent, and a zero
// timeout with no answer gives TimedOut.
TEST_F(BlockingApiTest, OutcomesOfUnansweredCalls) {
  EXPECT_EQ(api.run([] { return false; }), WaitOutcome::NotSent);
  EXPECT_EQ(api.run(std::function<bool()>{}), WaitOutcome::NotSent);
  BlockingApi quick(0);
  EXPECT_EQ(quick.run([] { return true; }), WaitOutcome::TimedOut);
}

// A stand-in for the reader thread: answers every id it is handed.
class Responder {
 public:
  // thread_ is the last member, so mutex_, wake_, queue_ and stopping_ are constructed before
  // run() starts on the new thread.
  Responder(BlockingApi& api) : api_(api), thread_([this] { run(); }) {}
  // stopping_ is set under the lock, so run() cannot miss it between checking its predicate and
  // starting to wait.
  ~Responder() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void answer(TransactionId id, std::uint32_t value) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({id, value});
    }
    wake_.notify_one();
  }
  std::uint32_t delivered = 0;  // written under BlockingApi's lock by the action

 private:
  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      // The predicate guards against spurious wake-ups and against a notify that came before the
      // wait.
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Returns only when stopping and nothing is queued, so answers queued before destruction are
      // still offered.
      if (queue_.empty()) return;
      const auto [id, value] = queue_.front();
      queue_.pop_front();
      // Unlocked before offering, so answer() on the test thread is not blocked while the offers
      // run.
      lock.unlock();
      // The stale id is refused and counted every round, so 0xDEAD must never reach delivered.
      api_.offerResponse(static_cast<TransactionId>(id - 1), [this] { delivered = 0xDEAD; });  // stale id
      // The value is captured by copy; the pair it came from has already been popped.
      api_.offerResponse(id, [this, value = value] { delivered = value; });
    }
  }
  BlockingApi& api_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<TransactionId, std::uint32_t>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Rounds use ids 2 to 201, so the stale ids are 1 to 200. Each round adds exactly one discard,
// kRounds in all.
TEST(BlockingApiThreaded, ManyRoundTripsEachSeeTheirOwnResult) {
  BlockingApi api(kGenerousTimeoutMs);
  Responder responder(api);
  constexpr int kRounds = 200;
  for (int round = 2; round < kRounds + 2; ++round) {
    const auto id = static_cast<TransactionId>(round);
    api.setExpectedId(id);
    // The ASSERT stops at the first round whose answer does not arrive within the timeout.
    ASSERT_TRUE(api.execute([&] {
      responder.answer(id, 1000u + static_cast<std::uint32_t>(round));
      return true;
    })) << "round "
        << round;
    // The action ran before execute returned, so delivered already holds this round's value.
    EXPECT_EQ(responder.delivered, 1000u + static_cast<std::uint32_t>(round));
  }
  EXPECT_EQ(api.getDiscardedResponseCount(), static_cast<std::uint64_t>(kRounds));
}

}  // namespace
}  // namespace velmo
