// How the door is asked to stop in order: a request on the object that runs
// the loop. The tray's Exit makes one directly; a stop signal's handler can
// only set a flag, which the request watches.
#pragma once

#include <csignal>

class StopRequest {
 public:
  void request() { requested_ = true; }
  // A signal handler's flag that counts as a request once set.
  void watch_signal(const volatile std::sig_atomic_t *flag) { signal_ = flag; }
  bool requested() const { return requested_ || (signal_ && *signal_ != 0); }

 private:
  bool requested_ = false;
  const volatile std::sig_atomic_t *signal_ = nullptr;
};
