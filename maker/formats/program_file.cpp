#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "maker/formats/formats.h"

namespace maker {

std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "auto") return Format::Auto;
  if (name == "elf") return Format::Elf;
  if (name == "raw") return Format::Raw;
  if (name == "com") return Format::Com;
  if (name == "mz") return Format::Mz;
  if (name == "pe") return Format::Pe;
  return std::nullopt;
}

namespace {

bool HasComSuffix(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".com";
}

Image ReadAsRaw(std::span<const std::uint8_t> file, const ReadOptions& options) {
  if (options.bits == 0 && options.format == Format::Raw) {
    throw FormatError("raw code needs --bits 16, 32 or 64");
  }
  if (options.bits == 0) {
    throw FormatError("not a program file of a known format; give --bits 16, 32 or 64 to list it as raw code");
  }
  return ReadRaw(file, options.bits, options.base.value_or(0), options.raw);
}

}  // namespace

namespace {

// An open descriptor, closed at the end of its scope unless it is one the
// process was given (standard input).
class Descriptor {
 public:
  Descriptor(int fd, bool owned) : fd_(fd), owned_(owned) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

[[noreturn]] void ThrowErrno(std::string_view what = {}) {
  const std::string reason = std::strerror(errno);
  throw FormatError(what.empty() ? reason : std::string(what) + ": " + reason);
}

std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Reads into `buf` until it is full or the input ends; the count read. A
// descriptor left in non-blocking mode is waited on rather than given up.
std::size_t ReadSome(int fd, std::uint8_t* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    ThrowErrno("read error");
  }
  return got;
}

// A regular file from its read position to its end: its size is known, so
// it is read in one piece and may be as large as memory allows. Mapped as
// well when `map` asks for it and it is read from its start.
ProgramFile ReadRegular(int fd, const struct stat& st, bool map) {
  const off_t at = std::max<off_t>(0, ::lseek(fd, 0, SEEK_CUR));
  const off_t left = st.st_size > at ? st.st_size - at : 0;
  ProgramFile file;
  file.bytes.resize(static_cast<std::size_t>(left));
  file.bytes.resize(ReadSome(fd, file.bytes.data(), file.bytes.size()));
  if (map && at == 0) file.mapped = MappedFile::Map(fd, file.bytes.size(), st);
  return file;
}

// A pipe, FIFO or device to its end, read in blocks so that no more than
// the bytes read are held (a buffer grown by doubling holds up to twice
// that while it is copied), and never more than one byte over the limit,
// which tells that it is exceeded: an endless stream (/dev/zero) is
// refused once the limit is passed.
std::vector<std::uint8_t> ReadStream(int fd, std::size_t limit) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size;
  };
  std::vector<Block> blocks;
  std::size_t got = 0;
  for (;;) {
    const std::size_t want = std::min(kBlock, limit + 1 - got);
    Block b{std::make_unique_for_overwrite<std::uint8_t[]>(want), 0};
    b.size = ReadSome(fd, b.bytes.get(), want);
    got += b.size;
    const bool ended = b.size < want;
    if (b.size > 0) blocks.push_back(std::move(b));
    if (got > limit) throw FormatError("input larger than " + SizeText(limit));
    if (ended) break;
  }
  if (got == 0) throw FormatError("empty input");
  // One piece for the readers; each block is let go once it is copied, so
  // that the stream is not held twice.
  std::vector<std::uint8_t> data;
  data.reserve(got);
  for (Block& b : blocks) {
    data.insert(data.end(), b.bytes.get(), b.bytes.get() + b.size);
    b.bytes.reset();
  }
  return data;
}

}  // namespace

namespace {

ProgramFile ReadFile(const std::string& path, std::size_t stream_limit, bool map) {
  const bool from_stdin = path == "-";
  // A FIFO is opened once, waiting for its writer. (Were it opened first
  // without waiting, a writer could come, write and go before a second
  // open that waits, which would then wait forever.) Anything else is
  // opened without waiting, and what it is is told from the open file.
  struct stat named;
  const bool fifo = !from_stdin && ::stat(path.c_str(), &named) == 0 && S_ISFIFO(named.st_mode);
  Descriptor first(from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (fifo ? 0 : O_NONBLOCK)),
                   !from_stdin);
  if (first.get() < 0) ThrowErrno();
  struct stat st;
  if (::fstat(first.get(), &st) != 0) ThrowErrno();
  if (S_ISDIR(st.st_mode)) throw FormatError("is a directory");
  if (S_ISREG(st.st_mode)) return ReadRegular(first.get(), st, map);
  if (::isatty(first.get())) {
    throw FormatError("is a terminal; give the program's name, or send it in (makelist - < PROGRAM)");
  }
  if (S_ISFIFO(st.st_mode) && !from_stdin && !fifo) {
    // It became a FIFO between the look and the open: opened again, now
    // waiting for the writer (read at once, a FIFO with no writer yet
    // reads as empty).
    Descriptor fifo(::open(path.c_str(), O_RDONLY | O_CLOEXEC), true);
    if (fifo.get() < 0) ThrowErrno();
    return {ReadStream(fifo.get(), stream_limit), nullptr};
  }
  return {ReadStream(first.get(), stream_limit), nullptr};
}

}  // namespace

std::vector<std::uint8_t> ReadProgramBytes(const std::string& path, std::size_t stream_limit) {
  return ReadFile(path, stream_limit, false).bytes;
}

ProgramFile ReadProgramFile(const std::string& path, std::size_t stream_limit) {
  return ReadFile(path, stream_limit, true);
}

RegionBytes LoadedBytes(std::span<const std::uint8_t> file, std::span<const std::uint8_t> part,
                        const std::shared_ptr<const MappedFile>& mapped) {
  const auto offset = static_cast<std::size_t>(part.data() - file.data());
  if (mapped && !part.empty() && mapped->bytes().size() >= offset && mapped->bytes().size() - offset >= part.size()) {
    return RegionBytes(mapped, mapped->bytes().subspan(offset, part.size()));
  }
  return RegionBytes(part.begin(), part.end());
}

void SettleDataRegions(Image& image) {
  const auto by_addr = [](const CodeRegion& a, const CodeRegion& b) { return a.addr < b.addr; };
  std::stable_sort(image.data_regions.begin(), image.data_regions.end(), by_addr);
  const auto overlaps_code = [&](std::uint64_t addr, std::uint64_t end) {
    // The first code region ending after addr is the only one to test.
    auto it = std::lower_bound(image.regions.begin(), image.regions.end(), addr,
                               [](const CodeRegion& r, std::uint64_t a) { return r.addr + r.bytes.size() <= a; });
    return it != image.regions.end() && it->addr < end;
  };
  std::vector<CodeRegion> kept;
  for (CodeRegion& r : image.data_regions) {
    const std::uint64_t end = r.addr + r.bytes.size();
    if (r.bytes.empty() || end < r.addr || overlaps_code(r.addr, end)) continue;
    if (!kept.empty() && r.addr < kept.back().addr + kept.back().bytes.size()) continue;
    kept.push_back(std::move(r));
  }
  image.data_regions = std::move(kept);
}

Image ReadProgram(std::span<const std::uint8_t> file, std::string_view file_name,
                  const ReadOptions& options, const std::shared_ptr<const MappedFile>& mapped) {
  switch (options.format) {
    case Format::Elf: return ReadElf(file, mapped);
    case Format::Raw: return ReadAsRaw(file, options);
    case Format::Com: return ReadCom(file);
    case Format::Mz: return ReadMz(file);
    case Format::Pe: return ReadPe(file, mapped);
    case Format::Auto: break;
  }
  if (file.empty()) throw FormatError("empty file");
  if (LooksLikeElf(file)) return ReadElf(file, mapped);
  if (LooksLikePe(file)) return ReadPe(file, mapped);
  if (LooksLikeMz(file)) return ReadMz(file);
  if (HasComSuffix(file_name)) return ReadCom(file);
  return ReadAsRaw(file, options);
}

}  // namespace maker
