/*
 * Takes stop signals synchronously: the constructor blocks them and starts a thread that waits for
 * them in short ticks, and the destructor joins it before restoring the mask.
 */
#include "maker/stop_signals.h"

#include <pthread.h>

#include <ctime>
#include <stop_token>
#include <utility>

namespace maker {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    // sa_handler is meaningful only without SA_SIGINFO, so the flag is tested first.
    if (::sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&set, sig);
  }
  return set;
}

StopSignalWatch::StopSignalWatch(std::function<void(int)> on_signal, bool discard_pending)
    : on_signal_(std::move(on_signal)), discard_pending_(discard_pending), stops_(StopSignals()) {
  // Comes before the thread starts, so that it inherits the blocked mask sigtimedwait relies on.
  pthread_sigmask(SIG_BLOCK, &stops_, &caller_mask_);
  thread_ = std::jthread([this](const std::stop_token& stop) {
    const timespec tick{0, 50'000'000};  // how often a stop request is seen
    while (!stop.stop_requested()) {
      // Gives -1 when 50 ms pass without a signal.
      const int sig = sigtimedwait(&stops_, nullptr, &tick);
      if (sig > 0) on_signal_(sig);
    }
  });
}

StopSignalWatch::~StopSignalWatch() {
  thread_.request_stop();
  thread_.join();
  if (discard_pending_) {
    const timespec now{0, 0};
    // The zero timeout takes only what is already pending; unblocking first would deliver it.
    while (sigtimedwait(&stops_, nullptr, &now) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &caller_mask_, nullptr);
}

}  // namespace maker
