// One call at a time through a device object, and a disconnect that never
// waits for a call that is waiting for it.
//
// A disconnect must wait for the call in progress (which it interrupts first)
// and for a notification callback in progress (whose thread it joins). A
// callback that calls the device meanwhile would wait for the disconnect,
// which waits for the callback: so while a disconnect is closing the gate,
// calls waiting for their turn and calls made meanwhile are turned away at
// once (they report a disconnect) instead of queueing behind it.
//
// Errors: none; a refused turn is reported as false. Threading: any thread;
// no Python is touched (use it with the interpreter lock released).
#pragma once

#include <condition_variable>
#include <mutex>

namespace rirevovozo {

class CallGate {
 public:
  // One call's turn, held for the scope; false when turned away (closing).
  class Turn {
   public:
    explicit Turn(CallGate& gate) : gate_(gate), entered_(gate.enter()) {}
    ~Turn() {
      if (entered_) gate_.leave();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    CallGate& gate_;
    const bool entered_;
  };

  // The closing of the gate, held for the scope: turns calls away, then
  // waits until the call inside (if any) has left. `interrupt` runs after
  // the gate is closed and before the wait: it must make the call inside
  // end soon. Closings take turns among themselves. Blocks.
  class Closing {
   public:
    template <typename Interrupt>
    Closing(CallGate& gate, Interrupt&& interrupt) : gate_(gate), order_(gate.closingMutex_) {
      {
        std::lock_guard lock(gate_.mutex_);
        gate_.closing_ = true;
      }
      gate_.changed_.notify_all();
      interrupt();
      std::unique_lock lock(gate_.mutex_);
      gate_.changed_.wait(lock, [this] { return !gate_.busy_; });
    }
    ~Closing() {
      {
        std::lock_guard lock(gate_.mutex_);
        gate_.closing_ = false;
      }
      gate_.changed_.notify_all();
    }
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;

   private:
    CallGate& gate_;
    std::lock_guard<std::mutex> order_;
  };

  // A turn that waits out a closing instead of being turned away (connect:
  // opening again after a disconnect is fine). Held for the scope.
  class PatientTurn {
   public:
    explicit PatientTurn(CallGate& gate) : gate_(gate) {
      std::unique_lock lock(gate_.mutex_);
      gate_.changed_.wait(lock, [this] { return !gate_.busy_ && !gate_.closing_; });
      gate_.busy_ = true;
    }
    ~PatientTurn() { gate_.leave(); }
    PatientTurn(const PatientTurn&) = delete;
    PatientTurn& operator=(const PatientTurn&) = delete;

   private:
    CallGate& gate_;
  };

 private:
  bool enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_ || closing_; });
    if (closing_) return false;
    busy_ = true;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  bool closing_ = false;
  std::mutex closingMutex_;
};

}  // namespace rirevovozo
