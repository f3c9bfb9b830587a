// The signals that end a terminal program (SIGINT, SIGQUIT, SIGTERM,
// SIGHUP), and the watcher thread that takes them for makelist, so that no
// handler and no global is needed to find what to clean up.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace maker {

// Those of them that are not ignored: one ignored when makelist started
// (nohup's SIGHUP, the SIGINT of a background job of a script) stays
// ignored, since a watcher that blocked it would take it all the same.
sigset_t StopSignals();

// Blocks StopSignals() in the calling thread (threads started later
// inherit the mask) and takes them on a thread of its own, which calls
// on_signal for each. At its end the thread is joined and the caller's
// mask comes back; a signal still pending then is delivered as usual, or
// discarded first where `discard_pending` says so.
class StopSignalWatch {
 public:
  StopSignalWatch(std::function<void(int)> on_signal, bool discard_pending);
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;
  ~StopSignalWatch();

  // The mask the caller had, for a program started meanwhile.
  const sigset_t& caller_mask() const { return caller_mask_; }

 private:
  std::function<void(int)> on_signal_;
  bool discard_pending_;
  sigset_t stops_{};
  sigset_t caller_mask_{};
  std::jthread thread_;
};

}  // namespace maker
