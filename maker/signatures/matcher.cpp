// Matching signatures: an index of the patterns by a hash of the first run
// of plain bytes among their first 16 (a "shape": where the run starts and
// how long it is), so that each address costs one probe per shape; then
// the names, decided by the references where several functions have the
// same bytes.
#include "maker/signatures/matcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>

namespace maker::signatures {

namespace {

constexpr std::size_t kWindow = 16;
// At most this many bytes compared for each byte of code matched (and a
// little for each procedure), so that a hostile file costs time linear in
// the program's size.
constexpr std::uint64_t kCompareBudgetPerByte = 64;
constexpr int kRounds = 8;
constexpr std::uint64_t kPieceBytes = 256 * 1024;  // of code, matched by one thread

// Runs work(k) for k in [0, n) on up to `threads` threads.
template <typename Work>
void ForEach(std::size_t n, unsigned threads, Work work) {
  if (threads <= 1 || n <= 1) {
    for (std::size_t k = 0; k < n; ++k) work(k);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  const unsigned count = static_cast<unsigned>(std::min<std::size_t>(threads, n));
  for (unsigned t = 0; t < count; ++t) {
    pool.emplace_back([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < n;) work(k);
    });
  }
  for (std::thread& t : pool) t.join();
}

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xFF51AFD7ED558CCDull;
}

// A name as a reference gives it: without the library a program's import
// carries ("msvcrt.dll!_errno") and without a version or PLT suffix
// ("memcpy@GLIBC_2.14", "printf@plt").
std::string_view BareName(std::string_view name) {
  if (const std::size_t bang = name.rfind('!'); bang != std::string_view::npos) name.remove_prefix(bang + 1);
  if (const std::size_t at = name.find('@'); at != std::string_view::npos && at > 0) name = name.substr(0, at);
  return name;
}

std::uint64_t WindowHash(std::size_t shape, const std::uint8_t* bytes, std::size_t len) {
  std::uint64_t h = Mix(0x12345, shape);
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < len; ++i) {
    word = (word << 8) | bytes[i];
    if (i % 8 == 7) {
      h = Mix(h, word);
      word = 0;
    }
  }
  return Mix(h, word);
}


}  // namespace

namespace {

// A file's bytes, mapped where it can be (a regular file), else read.
class FileBytes {
 public:
  explicit FileBytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw SignatureError(path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      throw SignatureError(path + ": is a directory");
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p != MAP_FAILED) {
        map_ = p;
        size_ = static_cast<std::size_t>(st.st_size);
        ::close(fd);
        return;
      }
    }
    std::size_t have = 0;
    read_.resize(65536);
    for (;;) {
      if (have == read_.size()) read_.resize(read_.size() * 2);
      const ssize_t n = ::read(fd, read_.data() + have, read_.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        throw SignatureError(path + ": " + std::strerror(e));
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    read_.resize(have);
    ::close(fd);
  }
  ~FileBytes() {
    if (map_) ::munmap(map_, size_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  std::span<const std::uint8_t> bytes() const {
    return map_ ? std::span(static_cast<const std::uint8_t*>(map_), size_) : std::span<const std::uint8_t>(read_);
  }

 private:
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint8_t> read_;
};

}  // namespace

SignatureSource LoadSignatureFile(const std::string& path) {
  const FileBytes data(path);
  SignatureSource s;
  const std::size_t slash = path.find_last_of('/');
  s.label = slash == std::string::npos ? path : path.substr(slash + 1);
  try {
    s.file = Parse(data.bytes());
  } catch (const SignatureError& e) {
    throw SignatureError(path + ": " + e.what());
  }
  return s;
}

bool PeekKind(const std::string& path, ObjectKind& kind, std::uint16_t& machine) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::uint8_t head[64];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view text(reinterpret_cast<const char*>(head), static_cast<std::size_t>(n));
  const std::size_t eol = text.find('\n');
  if (!text.starts_with("makelist signatures ") || eol == std::string_view::npos) return false;
  // The machine (a number of up to three bytes), then the kind.
  std::size_t at = eol + 1;
  std::uint32_t m = 0;
  for (int shift = 0; at < text.size() && shift <= 14; shift += 7) {
    m |= static_cast<std::uint32_t>(head[at] & 0x7F) << shift;
    if (!(head[at++] & 0x80)) break;
    if (shift == 14) return false;
  }
  if (m > 0xFFFF || at >= text.size() || (head[at] != 1 && head[at] != 2)) return false;
  kind = static_cast<ObjectKind>(head[at]);
  machine = static_cast<std::uint16_t>(m);
  return true;
}

std::vector<std::string> InstalledSignatureFiles() {
  std::vector<std::string> out;
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return out;
  std::string dir(exe, static_cast<std::size_t>(n));
  dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
  dir += "/../share/makelist";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() > 4 && name.ends_with(".sig") && name[0] != '.') out.push_back(dir + "/" + std::string(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

std::uint32_t IndexKey(const SignatureFile& f) { return static_cast<std::uint32_t>(f.kind) << 16 | f.machine; }

}  // namespace

bool Applies(const SignatureFile& file, const Image& image) {
  const bool elf = image.format.rfind("ELF", 0) == 0;
  const bool pe = image.format.rfind("PE", 0) == 0;
  if (file.kind == ObjectKind::Elf ? !elf : !pe) return false;
  return MachineName(file.machine) == image.machine;
}

Matcher::Matcher(std::vector<SignatureSource> sources) : sources_(std::move(sources)) {
  std::unordered_map<std::uint32_t, std::map<std::pair<std::size_t, std::size_t>, std::uint32_t>> shape_ids;
  for (std::uint32_t s = 0; s < sources_.size(); ++s) {
    const SignatureFile& file = sources_[s].file;
    const std::uint32_t key_of_file = IndexKey(file);
    Index& index = indexes_[key_of_file];
    index.patterns.reserve(index.patterns.size() + file.functions.size());
    for (std::uint32_t k = 0; k < file.functions.size(); ++k) {
      const Function& f = file.functions[k];
      const std::size_t window = std::min(kWindow, f.bytes.size());
      std::size_t skip = 0;
      while (skip < window && f.mask[skip]) ++skip;
      std::size_t len = 0;
      while (skip + len < window && !f.mask[skip + len]) ++len;
      auto [sit, fresh] = shape_ids[key_of_file].emplace(std::pair(skip, len), index.shapes.size());
      if (fresh) {
        index.shapes.push_back({static_cast<std::uint8_t>(skip), static_cast<std::uint8_t>(len), {}, {}});
        if (len >= 2) index.shapes.back().pairs.assign(65536 / 64, 0);
        if ((skip != 0 || len < 2) && sit->second < 64) index.unfiltered |= 1ull << sit->second;
      }
      std::vector<std::uint32_t>& bucket = index.buckets[WindowHash(sit->second, f.bytes.data() + skip, len)];
      // Functions of the same bytes share one pattern, so that they are
      // compared once. (Only the last few of a bucket are looked at: a
      // pattern kept twice costs a comparison, never a name.)
      std::uint32_t found = ~0u;
      for (std::size_t b = bucket.size(), n = 0; b > 0 && n < 8; --b, ++n) {
        const Function& g = *index.patterns[bucket[b - 1]].fn;
        if (g.bytes == f.bytes && g.mask == f.mask) {
          found = bucket[b - 1];
          break;
        }
      }
      if (found == ~0u) {
        found = static_cast<std::uint32_t>(index.patterns.size());
        Pattern p;
        p.fn = &f;
        // Plain bytes are counted as far as the thresholds need.
        for (std::size_t b = 0; b < f.mask.size() && p.plain < kStartEvidence; ++b) p.plain += f.mask[b] ? 0 : 1;
        for (std::size_t b = 0; b < std::min<std::size_t>(16, f.bytes.size()); ++b) {
          if (f.mask[b]) continue;
          p.head[b / 8] |= static_cast<std::uint64_t>(f.bytes[b]) << (8 * (b % 8));
          p.care[b / 8] |= 0xFFull << (8 * (b % 8));
        }
        index.patterns.push_back(std::move(p));
        Shape& shape = index.shapes[sit->second];
        if (len != 0) shape.first[f.bytes[skip] >> 6] |= 1ull << (f.bytes[skip] & 63);
        if (len >= 2) {
          const unsigned two = f.bytes[skip] | f.bytes[skip + 1] << 8;
          shape.pairs[two >> 6] |= 1ull << (two & 63);
          if (skip == 0 && sit->second < 64) {
            if (index.by_pair.empty()) index.by_pair.assign(65536, 0);
            index.by_pair[two] |= 1ull << sit->second;
          }
        }
        bucket.push_back(found);
      }
      index.patterns[found].entries.push_back({s, k});
    }
  }
}

const Matcher::Index* Matcher::IndexFor(const Image& image) const {
  for (const SignatureSource& s : sources_) {
    if (Applies(s.file, image)) return &indexes_.at(IndexKey(s.file));
  }
  return nullptr;
}

void Matcher::MatchAt(const Index& index, const std::uint8_t* bytes, std::size_t avail,
                      std::vector<std::uint32_t>& out, std::uint64_t& budget) const {
  out.clear();
  if (avail == 0) return;
  // The candidate's first 16 bytes as two words (zero beyond its end).
  std::uint64_t words[2] = {0, 0};
  for (std::size_t b = 0; b < std::min<std::size_t>(16, avail); ++b) {
    words[b / 8] |= static_cast<std::uint64_t>(bytes[b]) << (8 * (b % 8));
  }
  // The shapes worth a test, in their order: those of the first 64 that
  // the first two bytes leave, then the rest.
  std::uint64_t maybe = ~0ull;
  if (avail >= 2 && !index.by_pair.empty()) maybe = index.by_pair[bytes[0] | bytes[1] << 8] | index.unfiltered;
  for (std::size_t s = 0; s < index.shapes.size(); ++s) {
    if (s < 64) {
      const std::uint64_t left = maybe >> s;
      if (left == 0) {
        s = 63;  // none of the first 64 is left: on with shape 64
        continue;
      }
      s += static_cast<std::size_t>(std::countr_zero(left));
      if (s >= index.shapes.size()) break;
    }
    const Shape& shape = index.shapes[s];
    if (shape.skip + shape.len > avail) continue;
    const std::uint8_t b = bytes[shape.skip];
    if (shape.len != 0 && !(shape.first[b >> 6] & (1ull << (b & 63)))) continue;
    if (shape.len >= 2) {
      const unsigned two = b | bytes[shape.skip + 1] << 8;
      if (!(shape.pairs[two >> 6] & (1ull << (two & 63)))) continue;
    }
    if (budget == 0) return;
    --budget;
    const auto it = index.buckets.find(WindowHash(s, bytes + shape.skip, shape.len));
    if (it == index.buckets.end()) continue;
    for (std::uint32_t p : it->second) {
      const Pattern& pattern = index.patterns[p];
      const Function& f = *pattern.fn;
      const std::size_t len = f.bytes.size();
      if (len > avail) continue;
      if ((words[0] & pattern.care[0]) != pattern.head[0] || (words[1] & pattern.care[1]) != pattern.head[1]) {
        if (budget <= 1) {
          budget = 0;
          return;
        }
        --budget;
        continue;
      }
      std::size_t i = std::min<std::size_t>(16, len);
      while (i < len && (f.mask[i] || f.bytes[i] == bytes[i])) ++i;
      const std::uint64_t cost = i + 1;
      if (cost >= budget) {
        budget = 0;
        return;
      }
      budget -= cost;
      if (i == len) out.push_back(p);
    }
  }
}

namespace {

// The first address on a 16-byte bound at or above `x`; the top address
// where none is left below 2^64 (no code ends there, so it stops a scan).
std::uint64_t AlignUp16(std::uint64_t x) { return x > ~0ull - 15 ? ~0ull : (x + 15) & ~15ull; }

}  // namespace

std::vector<std::uint64_t> Matcher::FindStarts(const Image& image, unsigned threads, bool* stopped,
                                               std::vector<std::uint64_t>* lengths) const {
  std::vector<std::uint64_t> out;
  if (stopped) *stopped = false;
  if (lengths) lengths->clear();
  const Index* index = IndexFor(image);
  if (index == nullptr || index->patterns.empty()) return out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stated;
  for (const ProcStart& p : image.procs) {
    if (p.size != 0 && p.addr + p.size > p.addr) stated.emplace_back(p.addr, p.addr + p.size);
  }
  std::sort(stated.begin(), stated.end());
  // The extents merged, so that one binary search tells whether an address lies in one.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& e : stated) {
    if (!merged.empty() && e.first <= merged.back().second) merged.back().second = std::max(merged.back().second, e.second);
    else merged.push_back(e);
  }
  const auto inside = [&](std::uint64_t a) {
    auto it = std::upper_bound(merged.begin(), merged.end(), std::pair<std::uint64_t, std::uint64_t>(a, ~0ull));
    return it != merged.begin() && a < std::prev(it)->second;
  };
  // Pieces of the regions, matched in parallel, each with its share of the budget.
  struct Piece {
    const CodeRegion* region;
    std::uint64_t begin, end;
  };
  std::vector<Piece> pieces;
  for (const CodeRegion& r : image.regions) {
    const std::uint64_t end = r.addr + r.bytes.size();
    // Distances, not sums: code that ends near the top of the address space
    // must not make a piece that wraps past it.
    for (std::uint64_t b = r.addr; b < end; b += std::min<std::uint64_t>(kPieceBytes, end - b)) {
      pieces.push_back({&r, b, b + std::min<std::uint64_t>(kPieceBytes, end - b)});
    }
  }
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> found(pieces.size());  // start, length
  std::vector<char> piece_stopped(pieces.size(), 0);
  ForEach(pieces.size(), threads, [&](std::size_t k) {
    const Piece& piece = pieces[k];
    const CodeRegion& r = *piece.region;
    const std::uint64_t end = r.addr + r.bytes.size();
    std::uint64_t budget = kCompareBudgetPerByte * (piece.end - piece.begin) + 65536;
    std::vector<std::uint32_t> matched;
    std::uint64_t a = AlignUp16(piece.begin);
    std::uint64_t after = ~0ull;  // the end of the last match, when off the 16-byte bounds
    for (;;) {
      std::uint64_t at;
      if (after < a || (after != ~0ull && a >= piece.end)) {
        at = after;
        after = ~0ull;
      } else if (a < piece.end) {
        at = a;
        a = a > ~0ull - 16 ? ~0ull : a + 16;
        // An aligned address in a stated extent: on behind the extent.
        auto e = std::upper_bound(merged.begin(), merged.end(), std::pair<std::uint64_t, std::uint64_t>(at, ~0ull));
        if (e != merged.begin() && at < std::prev(e)->second) {
          a = std::max<std::uint64_t>(a, AlignUp16(std::prev(e)->second));
          continue;
        }
      } else {
        break;
      }
      if (inside(at)) continue;
      const std::size_t off = at - r.addr;
      // Right behind an endbr64 (endbr32) is the body of the function that
      // the marker begins, whatever function its bytes equal.
      if (off >= 4 && r.bytes[off - 4] == 0xF3 && r.bytes[off - 3] == 0x0F && r.bytes[off - 2] == 0x1E &&
          (r.bytes[off - 1] == 0xFA || r.bytes[off - 1] == 0xFB)) {
        continue;
      }
      MatchAt(*index, r.bytes.data() + off, r.bytes.size() - off, matched, budget);
      std::size_t longest = 0;
      for (std::uint32_t p : matched) {
        if (index->patterns[p].plain >= kStartEvidence) longest = std::max(longest, index->patterns[p].fn->bytes.size());
      }
      if (longest != 0) {
        found[k].emplace_back(at, longest);
        if (longest < end - at && (at + longest) % 16 != 0) after = at + longest;
      }
      if (budget == 0) {
        piece_stopped[k] = 1;
        break;
      }
    }
  });
  if (stopped) *stopped = std::find(piece_stopped.begin(), piece_stopped.end(), 1) != piece_stopped.end();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> all;
  for (const auto& f : found) all.insert(all.end(), f.begin(), f.end());
  std::sort(all.begin(), all.end());
  for (const auto& [at, length] : all) {
    // (Sorted by start, then length: the last of a start is its longest.)
    if (!out.empty() && out.back() == at) {
      if (lengths) lengths->back() = length;
      continue;
    }
    out.push_back(at);
    if (lengths) lengths->push_back(length);
  }
  return out;
}

std::vector<Matcher::Naming> Matcher::Name(const Image& image, const std::vector<ProcStart>& procs, bool* stopped,
                                           unsigned threads) const {
  std::vector<Naming> out;
  if (stopped) *stopped = false;
  const Index* index = IndexFor(image);
  if (index == nullptr || index->patterns.empty()) return out;
  const std::size_t n = procs.size();
  // The patterns that match at each procedure without a name, in parallel
  // runs of procedures, each with a budget for the code it covers.
  std::vector<std::vector<std::uint32_t>> cands(n);
  constexpr std::size_t kRun = 1024;
  std::vector<char> run_stopped((n + kRun - 1) / kRun, 0);
  ForEach(run_stopped.size(), threads, [&](std::size_t k) {
    const std::size_t first = k * kRun, last = std::min(n, first + kRun);
    const std::uint64_t span = last > first ? procs[last - 1].addr - procs[first].addr : 0;
    std::uint64_t budget = kCompareBudgetPerByte * std::min<std::uint64_t>(span, 1ull << 40) + 65536 * (last - first);
    std::vector<std::uint32_t> matched;
    for (std::size_t i = first; i < last; ++i) {
      if (!procs[i].name.empty()) continue;
      const CodeRegion* r = RegionOf(image.regions, procs[i].addr);
      if (r == nullptr) continue;
      const std::size_t off = procs[i].addr - r->addr;
      MatchAt(*index, r->bytes.data() + off, r->bytes.size() - off, matched, budget);
      cands[i] = matched;
      if (budget == 0) {
        run_stopped[k] = 1;
        break;
      }
    }
  });
  if (stopped) *stopped = std::find(run_stopped.begin(), run_stopped.end(), 1) != run_stopped.end();
  const auto name_of = [&](const Entry& e, std::uint32_t k) -> std::string_view {
    return sources_[e.source].file.names[k];
  };
  const auto function_of = [&](const Entry& e) -> const Function& {
    return sources_[e.source].file.functions[e.function];
  };
  const auto has_name = [&](const Entry& e, std::string_view want) {
    for (std::uint32_t k : function_of(e).names) {
      if (name_of(e, k) == want) return true;
    }
    return false;
  };
  const auto proc_at = [&](std::uint64_t addr) -> std::size_t {
    auto it = std::lower_bound(procs.begin(), procs.end(), addr,
                               [](const ProcStart& p, std::uint64_t a) { return p.addr < a; });
    return it != procs.end() && it->addr == addr ? static_cast<std::size_t>(it - procs.begin()) : n;
  };
  // Where a reference of a function matched at addr leads.
  const auto target_of = [&](std::uint64_t addr, const Reference& ref, std::uint64_t& target) {
    const CodeRegion* r = RegionOf(image.regions, addr);
    const std::uint64_t at = addr + ref.offset;
    const unsigned width = ref.kind == RefKind::Absolute64 ? 8 : 4;
    if (r == nullptr || at - r->addr + width > r->bytes.size()) return false;
    std::uint64_t v = 0;
    for (unsigned b = 0; b < width; ++b) v |= static_cast<std::uint64_t>(r->bytes[at - r->addr + b]) << (8 * b);
    if (ref.kind == RefKind::Relative32) {
      target = at + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v))) -
               static_cast<std::uint64_t>(ref.addend);
    } else {
      if (width == 4) v = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v))) &
                          (image.bits == 64 ? ~0ull : 0xFFFFFFFFull);
      target = v - static_cast<std::uint64_t>(ref.addend) - image.image_base;
    }
    return true;
  };

  // decided[i]: the entry whose name procedure i gets.
  std::vector<const Entry*> decided(n, nullptr);
  // What named callers say their callee at i is called.
  std::vector<std::vector<std::string_view>> claims(n);
  std::vector<char> claimed_by(n, 0);  // 1 once decided[i]'s references were passed on
  // A procedure whose candidates all refer to one name at one place tells
  // its callee's name, whichever of them it is (the char and wchar_t
  // forms of a template that call the same function).
  constexpr std::size_t kMaxUnanimous = 256;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<const Entry*> all;
    for (std::uint32_t p : cands[i]) {
      for (const Entry& e : index->patterns[p].entries) all.push_back(&e);
    }
    if (all.size() < 2 || all.size() > kMaxUnanimous) continue;
    for (const Reference& ref : function_of(*all.front()).refs) {
      const std::string_view want = BareName(name_of(*all.front(), ref.name));
      bool same = true;
      for (const Entry* e : all) {
        const auto& refs = function_of(*e).refs;
        const auto r = std::lower_bound(refs.begin(), refs.end(), ref.offset,
                                        [](const Reference& x, std::uint32_t o) { return x.offset < o; });
        if (r == refs.end() || r->offset != ref.offset || r->kind != ref.kind || r->addend != ref.addend ||
            BareName(name_of(*e, r->name)) != want) {
          same = false;
          break;
        }
      }
      if (!same) continue;
      std::uint64_t t = 0;
      if (!target_of(procs[i].addr, ref, t)) continue;
      const std::size_t j = proc_at(t);
      if (j < n && j != i && !cands[j].empty()) claims[j].push_back(name_of(*all.front(), ref.name));
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (decided[i] == nullptr || claimed_by[i]) continue;
      claimed_by[i] = 1;
      const Function& f = function_of(*decided[i]);
      for (const Reference& ref : f.refs) {
        std::uint64_t t = 0;
        if (!target_of(procs[i].addr, ref, t)) continue;
        const std::size_t j = proc_at(t);
        if (j < n && j != i && !cands[j].empty()) claims[j].push_back(name_of(*decided[i], ref.name));
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (decided[i] != nullptr || cands[i].empty()) continue;
      const Entry* viable = nullptr;
      std::string_view viable_name;
      bool several = false;
      std::size_t viable_support = 0;
      std::size_t viable_plain = 0;
      for (std::uint32_t p : cands[i]) {
        for (const Entry& e : index->patterns[p].entries) {
          const Function& f = function_of(e);
          bool contradicted = false;
          std::size_t support = 0;
          for (const Reference& ref : f.refs) {
            std::uint64_t t = 0;
            if (!target_of(procs[i].addr, ref, t)) continue;
            const std::size_t j = proc_at(t);
            if (j == n) continue;
            const std::string_view want = name_of(e, ref.name);
            if (!procs[j].name.empty()) {
              if (BareName(procs[j].name) == BareName(want)) ++support;
              else contradicted = true;
            } else if (decided[j] != nullptr) {
              if (has_name(*decided[j], want)) ++support;
              else contradicted = true;
            } else if (!cands[j].empty() && j != i) {
              // Not decided yet: a name none of its candidates has rules it out.
              bool any = false;
              for (std::uint32_t q : cands[j]) {
                for (const Entry& g : index->patterns[q].entries) any = any || has_name(g, want);
              }
              if (!any) contradicted = true;
            }
            if (contradicted) break;
          }
          for (std::string_view c : claims[i]) {
            if (has_name(e, c)) ++support;
            else contradicted = true;
          }
          if (contradicted) continue;
          const std::string_view shown = name_of(e, f.names.front());
          if (viable == nullptr) {
            viable = &e;
            viable_name = shown;
            viable_support = support;
            viable_plain = index->patterns[p].plain;
          } else if (shown != viable_name) {
            several = true;
          } else {
            viable_support = std::max(viable_support, support);
          }
        }
        if (several) break;
      }
      if (viable == nullptr || several) continue;
      if (viable_plain < kNameEvidence && viable_support < 2) continue;
      decided[i] = viable;
      changed = true;
    }
    if (!changed) break;
  }
  // A name decided early that a callee named later contradicts is taken back.
  std::vector<char> wrong(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (decided[i] == nullptr) continue;
    for (const Reference& ref : function_of(*decided[i]).refs) {
      std::uint64_t t = 0;
      if (!target_of(procs[i].addr, ref, t)) continue;
      const std::size_t j = proc_at(t);
      if (j == n || j == i) continue;
      const std::string_view want = name_of(*decided[i], ref.name);
      if ((!procs[j].name.empty() && BareName(procs[j].name) != BareName(want)) ||
          (decided[j] && !has_name(*decided[j], want))) {
        wrong[i] = 1;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (decided[i] == nullptr || wrong[i]) continue;
    const Entry& e = *decided[i];
    out.push_back({procs[i].addr, std::string(name_of(e, function_of(e).names.front())), e.source});
  }
  return out;
}

}  // namespace maker::signatures
