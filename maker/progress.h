// How far a long makelist run has got, and the line on the terminal that
// shows it. The threads that do the work write a few relaxed atomics
// (what is being done, how much of how much); one drawing thread reads
// them about ten times a second and redraws one line of standard error in
// place. Nothing here is global: the caller owns one Progress and hands a
// pointer to it down to the work (a null pointer reports nothing).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace maker {

class Progress {
 public:
  enum class Stage : std::uint8_t { Idle, Reading, Finding, Writing };

  struct Snapshot {
    Stage stage = Stage::Idle;
    const char* step = "";     // a pass within the stage, or ""
    std::uint64_t done = 0;
    std::uint64_t total = 0;   // 0: how much there is is not known
    std::uint32_t part = 0;    // the window written (1-based), 0: none
    std::uint32_t parts = 0;
  };

  // A new stage; the step and the amount start afresh. `step` must be a
  // string literal (it is read by another thread at any time).
  void Begin(Stage stage, const char* step = "", std::uint64_t total = 0) {
    total_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    step_.store(step, std::memory_order_relaxed);
    stage_.store(stage, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
  }
  // A pass within the stage, with its own amount.
  void Step(const char* step, std::uint64_t total = 0) {
    total_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    step_.store(step, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
  }
  void Advance(std::uint64_t n = 1) { done_.fetch_add(n, std::memory_order_relaxed); }
  void SetDone(std::uint64_t done) { done_.store(done, std::memory_order_relaxed); }
  // Which of several listings (windows) is being made; 0 of 0 for one.
  void SetPart(std::uint32_t part, std::uint32_t parts) {
    parts_.store(parts, std::memory_order_relaxed);
    part_.store(part, std::memory_order_relaxed);
  }

  Snapshot Read() const {
    Snapshot s;
    s.stage = stage_.load(std::memory_order_relaxed);
    s.step = step_.load(std::memory_order_relaxed);
    s.done = done_.load(std::memory_order_relaxed);
    s.total = total_.load(std::memory_order_relaxed);
    s.part = part_.load(std::memory_order_relaxed);
    s.parts = parts_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::atomic<Stage> stage_{Stage::Idle};
  std::atomic<const char*> step_{""};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint32_t> part_{0};
  std::atomic<std::uint32_t> parts_{0};
};

// The progress line for a snapshot and the seconds the run has taken, at
// most `width` characters: "makelist: finding code: gaps  43% [####    ]  12 s".
// Empty for the idle stage.
std::string ProgressText(const Progress::Snapshot& snapshot, std::uint64_t seconds, std::size_t width);

// How long a run goes before its progress shows: MAKELIST_PROGRESS_DELAY_MS
// (milliseconds) when it holds a number, else half a second.
std::chrono::milliseconds ProgressDelay();

// Draws the progress on the terminal `fd` (standard error) while it lives.
// When fd is no terminal nothing is ever drawn and no thread is started.
// The line is drawn first once `delay` has passed, then at most ten times a
// second when it changes, cut to the terminal's width less one column (so
// that it never wraps), and cleared by Clear() or the destructor.
class ProgressLine {
 public:
  ProgressLine(const Progress& progress, int fd, std::chrono::milliseconds delay);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { Clear(); }

  // Stops drawing and blanks the line drawn, if any; the cursor is left at
  // the start of the blank line. Nothing is drawn after it.
  void Clear();

 private:
  void Run(const std::stop_token& stop);
  void Draw(const std::string& text);

  const Progress& progress_;
  int fd_;
  std::chrono::milliseconds delay_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mu_;  // the line on the terminal: drawn_, and the writes
  std::condition_variable_any wake_;
  std::size_t drawn_ = 0;  // characters of the line on the terminal now
  std::string last_;
  std::jthread thread_;
};

}  // namespace maker
