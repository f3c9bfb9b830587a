// The signals that end a terminal program (SIGINT, SIGQUIT, SIGTERM,
// SIGHUP), which makelist's watcher threads take to clean up after it.
#pragma once

#include <signal.h>

namespace maker {

// Those of them that are not ignored: one ignored when makelist started
// (nohup's SIGHUP, the SIGINT of a background job of a script) stays
// ignored, since a watcher that blocked it would take it all the same.
inline sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&set, sig);
  }
  return set;
}

}  // namespace maker
