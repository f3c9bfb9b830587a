#include "maker/formats/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace maker {

namespace {

// What the bus-error handler reads. A signal handler reaches no object of
// the program but through the process's own state, so this is the one
// place where makelist keeps any: the mapped ranges (a slot each, 0 when
// free), whether a page was found cut short, the handler that was there
// before (for faults that are not ours) and the page size. Written before
// the handler can run, or with atomic stores.
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
};
constexpr int kSlots = 16;
Slot g_slots[kSlots];
std::atomic<bool> g_cut_short{false};
struct sigaction g_previous = {};
std::uintptr_t g_page = 4096;
std::once_flag g_installed;
std::mutex g_registering;  // taken by Map, never by the handler

void OnBusError(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& s : g_slots) {
    const std::uintptr_t begin = s.begin.load(std::memory_order_acquire);
    const std::uintptr_t end = s.end.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin || addr >= end) continue;
    // The file ends before this page, so it ends before every later page
    // of the mapping too: they all read as zeros from now on, and the
    // access that faulted is made again.
    const std::uintptr_t page = addr & ~(g_page - 1);
    if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      g_cut_short.store(true, std::memory_order_release);
      return;
    }
    break;
  }
  // Not a page of a mapped program: what would have happened without us.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // The access faults again and the default action ends the process.
  ::signal(sig, SIG_DFL);
}

void InstallHandler() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) g_page = static_cast<std::uintptr_t>(page);
  struct sigaction sa = {};
  sa.sa_sigaction = OnBusError;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &g_previous);
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::Map(int fd, std::size_t size, const struct stat& read) {
  if (size == 0) return nullptr;
  std::call_once(g_installed, InstallHandler);
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t end = (begin + size + g_page - 1) & ~(g_page - 1);
  {
    const std::lock_guard<std::mutex> lock(g_registering);
    for (int i = 0; i < kSlots; ++i) {
      if (g_slots[i].begin.load(std::memory_order_acquire) != 0) continue;
      // The end first: the begin makes the slot count.
      g_slots[i].end.store(end, std::memory_order_release);
      g_slots[i].begin.store(begin, std::memory_order_release);
      return std::make_shared<const MappedFile>(Key{}, static_cast<const std::uint8_t*>(base), size, i,
                                                ::fcntl(fd, F_DUPFD_CLOEXEC, 0), read);
    }
  }
  ::munmap(base, size);
  return nullptr;
}

MappedFile::~MappedFile() {
  {
    const std::lock_guard<std::mutex> lock(g_registering);
    g_slots[slot_].begin.store(0, std::memory_order_release);
  }
  ::munmap(const_cast<std::uint8_t*>(base_), size_);
  if (fd_ >= 0) ::close(fd_);
}

void MappedFile::DropPages() const { ::madvise(const_cast<std::uint8_t*>(base_), size_, MADV_DONTNEED); }

bool MappedFile::ChangedSinceRead() const {
  struct stat now {};
  if (fd_ < 0 || ::fstat(fd_, &now) != 0) return false;
  return now.st_size != read_size_ || now.st_mtim.tv_sec != read_time_.tv_sec ||
         now.st_mtim.tv_nsec != read_time_.tv_nsec;
}

bool MappedFileCutShort() { return g_cut_short.load(std::memory_order_acquire); }

}  // namespace maker
