#include "maker/progress.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace maker {

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);  // at most ten redraws a second
constexpr std::size_t kBarWidth = 20;

const char* StageName(Progress::Stage stage) {
  switch (stage) {
    case Progress::Stage::Reading: return "reading the program";
    case Progress::Stage::Finding: return "finding code";
    case Progress::Stage::Writing: return "writing";
    case Progress::Stage::Idle: break;
  }
  return "";
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that takes nothing: the line is only a courtesy
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool InForeground(int fd) {
  const pid_t group = ::tcgetpgrp(fd);
  return group >= 0 && group == ::getpgrp();
}

}  // namespace

std::string ProgressText(const Progress::Snapshot& s, std::uint64_t seconds, std::size_t width) {
  if (s.stage == Progress::Stage::Idle) return "";
  std::string text = "makelist: ";
  text += StageName(s.stage);
  if (s.stage == Progress::Stage::Writing) {
    if (s.parts > 0) {
      text += " window " + std::to_string(s.part) + " of " + std::to_string(s.parts);
    } else {
      text += " the listing";
    }
  }
  if (*s.step != '\0') {
    text += ": ";
    text += s.step;
  }
  const std::string time = "  " + std::to_string(seconds) + " s";
  if (s.total > 0) {
    const std::uint64_t done = s.done < s.total ? s.done : s.total;
    const unsigned percent = static_cast<unsigned>(done * 100 / s.total);
    std::string pct = std::to_string(percent) + "%";
    text += "  " + std::string(4 - pct.size(), ' ') + pct;
    // The bar where it fits beside the rest, never wider than kBarWidth.
    const std::size_t used = text.size() + 3 + time.size();
    if (width > used + 4) {
      const std::size_t bar = std::min(kBarWidth, width - used);
      const std::size_t full = static_cast<std::size_t>(done * bar / s.total);
      text += " [" + std::string(full, '#') + std::string(bar - full, ' ') + "]";
    }
  }
  text += time;
  if (text.size() > width) text.resize(width);
  return text;
}

std::chrono::milliseconds ProgressDelay() {
  const char* env = std::getenv("MAKELIST_PROGRESS_DELAY_MS");
  if (env != nullptr) {
    const std::string_view s(env);
    unsigned long ms = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty() && ms <= 3'600'000) {
      return std::chrono::milliseconds(ms);
    }
  }
  return std::chrono::milliseconds(500);
}

ProgressLine::ProgressLine(const Progress& progress, int fd, std::chrono::milliseconds delay)
    : progress_(progress), fd_(fd), delay_(delay), started_(std::chrono::steady_clock::now()) {
  if (::isatty(fd_) == 0) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void ProgressLine::Run(const std::stop_token& stop) {
  // Signals are for the other threads: one that makelist takes with a
  // watcher of its own (--view) must never end the process here.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(mu_);
  auto next = started_ + delay_;
  for (;;) {
    if (wake_.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    next = now + kRedraw;
    // Only while makelist runs in the foreground: a job in the background
    // that writes to its terminal would be stopped where `stty tostop` is set.
    if (!InForeground(fd_)) continue;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
    const std::size_t width = TerminalWidth(fd_);
    Draw(ProgressText(progress_.Read(), static_cast<std::uint64_t>(seconds), width > 1 ? width - 1 : 1));
  }
}

void ProgressLine::Draw(const std::string& text) {
  if (text == last_) return;
  std::string out = "\r" + text;
  // What a longer line drawn before leaves is blanked.
  if (drawn_ > text.size()) out += std::string(drawn_ - text.size(), ' ') + "\r" + text;
  WriteAll(fd_, out);
  drawn_ = text.size();
  last_ = text;
}

void ProgressLine::Clear() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  const std::lock_guard lock(mu_);
  if (drawn_ > 0 && InForeground(fd_)) WriteAll(fd_, "\r" + std::string(drawn_, ' ') + "\r");
  drawn_ = 0;
  last_.clear();
}

}  // namespace maker
