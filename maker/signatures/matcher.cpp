// Matching signatures: an index of the patterns by a hash of the first run
// of plain bytes among their first 16 (a "shape": where the run starts and
// how long it is), so that each address costs one probe per shape; then
// the names, decided by the references where several functions have the
// same bytes.
#include "maker/signatures/matcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <thread>

namespace maker::signatures {

namespace {

constexpr std::size_t kWindow = 16;
// At most this many bytes compared for each byte of code matched (and a
// little for each procedure), so that a hostile file costs time linear in
// the program's size.
constexpr std::uint64_t kCompareBudgetPerByte = 64;
constexpr int kRounds = 16;
constexpr std::uint64_t kPieceBytes = 32 * 1024;  // of code, matched by one thread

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

// The first three bytes, hashed to 16 bits.
unsigned TripleHash(const std::uint8_t* b) {
  return static_cast<unsigned>(((b[0] | b[1] << 8 | static_cast<std::uint32_t>(b[2]) << 16) * 0x9E3779B1u) >> 16);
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

// A file's bytes, read into one buffer (not mapped: a file cut short while
// it is read from would end the program).
std::vector<std::uint8_t> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw SignatureError(path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw SignatureError(path + ": is a directory");
  }
  std::vector<std::uint8_t> out;
  std::size_t have = 0;
  out.resize(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw SignatureError(path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

}  // namespace

SignatureSource LoadSignatureFile(const std::string& path) {
  std::vector<std::uint8_t> bytes = ReadWhole(path);
  const std::size_t slash = path.find_last_of('/');
  try {
    return {slash == std::string::npos ? path : path.substr(slash + 1), LoadedFile(std::move(bytes))};
  } catch (const SignatureError& e) {
    throw SignatureError(path + ": " + e.what());
  }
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

std::uint32_t IndexKey(const LoadedFile& f) { return static_cast<std::uint32_t>(f.kind) << 16 | f.machine; }

}  // namespace

bool Applies(const LoadedFile& file, const Image& image) {
  const bool elf = image.format.rfind("ELF", 0) == 0;
  const bool pe = image.format.rfind("PE", 0) == 0;
  if (file.kind == ObjectKind::Elf ? !elf : !pe) return false;
  return MachineName(file.machine) == image.machine;
}

void Matcher::NoteNamed(bool (*pred)(std::string_view), std::size_t most) {
  noted_.clear();
  for (std::uint32_t src = 0; src < sources_.size(); ++src) {
    const LoadedFile& file = sources_[src].file;
    // (Most files bear none of the names: their functions are not looked at.)
    bool any = false;
    for (std::uint32_t k = 0; k < file.name_count() && !any; ++k) any = pred(file.name(k));
    for (std::uint32_t k = 0; any && k < file.function_count() && noted_.size() < most; ++k) {
      if (file.AnyName(k, pred)) noted_.emplace_back(src, k);
    }
  }
}

Matcher::Matcher(std::vector<SignatureSource> sources) : sources_(std::move(sources)) {
  // The shape of each (skip, length), by index.
  std::unordered_map<std::uint32_t, std::array<std::uint32_t, 17 * 17>> shape_ids;
  // The patterns' hashes, as they come.
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::uint32_t>>> hashes;
  // Each function's pattern, as they come.
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint32_t, Entry>>> pending;
  for (std::uint32_t s = 0; s < sources_.size(); ++s) {
    const LoadedFile& file = sources_[s].file;
    const std::uint32_t key_of_file = IndexKey(file);
    Index& index = indexes_[key_of_file];
    auto& hashed = hashes[key_of_file];
    // The last pattern of each hash, in a table open to probing (its hash
    // is the pattern's in `hashed`, which holds them in their order).
    std::size_t slots = 16;
    while (slots < 2 * file.function_count()) slots *= 2;
    std::vector<std::uint32_t> last_of_hash(slots, ~0u);
    hashed.reserve(hashed.size() + file.function_count());
    pending[key_of_file].reserve(pending[key_of_file].size() + file.function_count());
    auto [ids, no_ids] = shape_ids.try_emplace(key_of_file);
    if (no_ids) ids->second.fill(~0u);
    index.patterns.reserve(index.patterns.size() + file.function_count());
    for (std::uint32_t k = 0; k < file.function_count(); ++k) {
      const LoadedFile::Head& f = file.head(k);
      std::uint8_t first[16];
      bool plain[16];
      for (std::size_t b = 0; b < 16; ++b) {
        first[b] = static_cast<std::uint8_t>(f.head[b / 8] >> (8 * (b % 8)));
        plain[b] = ((f.care[b / 8] >> (8 * (b % 8))) & 0xFF) != 0;
      }
      const std::size_t window = std::min<std::size_t>(kWindow, f.length);
      std::size_t skip = 0;
      while (skip < window && !plain[skip]) ++skip;
      std::size_t len = 0;
      while (skip + len < window && plain[skip + len]) ++len;
      std::uint32_t& shape_id = ids->second[skip * 17 + len];
      if (shape_id == ~0u) {
        shape_id = static_cast<std::uint32_t>(index.shapes.size());
        index.shapes.push_back({static_cast<std::uint8_t>(skip), static_cast<std::uint8_t>(len), {}, {}});
        if (len >= 2) index.shapes.back().pairs.assign(65536 / 64, 0);
        if ((skip != 0 || len < 2) && shape_id < 64) index.unfiltered |= 1ull << shape_id;
      }
      const std::uint64_t hash = WindowHash(shape_id, first + skip, len);
      // Functions of the same bytes share one pattern, so that they are
      // compared once. (Only the last of the same hash is looked at: a
      // pattern kept twice costs a comparison, never a name.)
      std::uint32_t found = ~0u;
      std::size_t slot = static_cast<std::size_t>(hash) & (slots - 1);
      while (last_of_hash[slot] != ~0u && hashed[last_of_hash[slot]].first != hash) slot = (slot + 1) & (slots - 1);
      if (last_of_hash[slot] != ~0u) {
        const std::uint32_t last = hashed[last_of_hash[slot]].second;
        const Pattern& g = index.patterns[last];
        if (g.source == s && file.SameBytes(g.function, k)) found = last;
      }
      if (found == ~0u) {
        found = static_cast<std::uint32_t>(index.patterns.size());
        Pattern p;
        p.source = s;
        p.function = k;
        p.length = f.length;
        p.plain = f.plain_count;
        p.head[0] = f.head[0];
        p.head[1] = f.head[1];
        p.care[0] = f.care[0];
        p.care[1] = f.care[1];
        index.patterns.push_back(std::move(p));
        Shape& shape = index.shapes[shape_id];
        if (len != 0) shape.first[first[skip] >> 6] |= 1ull << (first[skip] & 63);
        if (len >= 2) {
          const unsigned two = first[skip] | first[skip + 1] << 8;
          shape.pairs[two >> 6] |= 1ull << (two & 63);
          if (skip == 0 && shape_id < 64) {
            if (index.by_pair.empty()) index.by_pair.assign(65536, 0);
            index.by_pair[two] |= 1ull << shape_id;
          }
        }
        if (len >= 3 && skip == 0 && shape_id < 64) {
          if (index.by_triple.empty()) index.by_triple.assign(65536, 0);
          index.by_triple[TripleHash(first)] |= 1ull << shape_id;
          index.by_three |= 1ull << shape_id;
        }
        last_of_hash[slot] = static_cast<std::uint32_t>(hashed.size());
        hashed.emplace_back(hash, found);
      }
      ++index.patterns[found].entry_count;
      pending[key_of_file].push_back({found, {s, k}});
    }
  }
  // The buckets: the patterns sorted by hash, found through a table of
  // where each run of hashes of the same top bits begins.
  for (auto& [key, index] : indexes_) {
    const auto& hashed = hashes[key];
    index.bits = 1;
    while ((std::size_t{1} << index.bits) < hashed.size() && index.bits < 24) ++index.bits;
    index.directory.assign((std::size_t{1} << index.bits) + 1, 0);
    for (const auto& h : hashed) ++index.directory[(h.first >> (64 - index.bits)) + 1];
    for (std::size_t d = 1; d < index.directory.size(); ++d) index.directory[d] += index.directory[d - 1];
    // Each in its run of the directory, then each (short) run sorted.
    index.buckets.resize(hashed.size());
    std::vector<std::uint32_t> at(index.directory.begin(), index.directory.end() - 1);
    for (const auto& h : hashed) index.buckets[at[h.first >> (64 - index.bits)]++] = h;
    for (std::size_t d = 0; d + 1 < index.directory.size(); ++d) {
      if (index.directory[d + 1] - index.directory[d] > 1) {
        std::sort(index.buckets.begin() + index.directory[d], index.buckets.begin() + index.directory[d + 1]);
      }
    }
    // The functions of each pattern together, in the order they came.
    std::uint32_t next = 0;
    for (Pattern& p : index.patterns) {
      p.first_entry = next;
      next += p.entry_count;
    }
    index.entries.resize(next);
    std::vector<std::uint32_t> fill(index.patterns.size(), 0);
    for (const auto& [p, e] : pending[key]) index.entries[index.patterns[p].first_entry + fill[p]++] = e;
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
  if (avail >= 3 && !index.by_triple.empty()) {
    maybe = (maybe & ~index.by_three) | (index.by_triple[TripleHash(bytes)] & index.by_three);
  }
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
    const std::uint64_t hash = WindowHash(s, bytes + shape.skip, shape.len);
    const std::size_t top = static_cast<std::size_t>(hash >> (64 - index.bits));
    auto it = std::lower_bound(index.buckets.begin() + index.directory[top], index.buckets.begin() + index.directory[top + 1],
                               std::pair<std::uint64_t, std::uint32_t>(hash, 0));
    for (; it != index.buckets.end() && it->first == hash; ++it) {
      const std::uint32_t p = it->second;
      const Pattern& pattern = index.patterns[p];
      const std::size_t len = pattern.length;
      if (len > avail) continue;
      if ((words[0] & pattern.care[0]) != pattern.head[0] || (words[1] & pattern.care[1]) != pattern.head[1]) {
        if (budget <= 1) {
          budget = 0;
          return;
        }
        --budget;
        continue;
      }
      const std::size_t i = sources_[pattern.source].file.MatchLength(pattern.function, bytes, avail, budget);
      if (budget == 0) return;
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
        if (index->patterns[p].plain >= kStartEvidence) longest = std::max<std::size_t>(longest, index->patterns[p].length);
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
  constexpr std::size_t kRun = 128;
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
  // The functions and units that the naming looks at, decoded once.
  std::unordered_map<std::uint64_t, Function> decoded_functions;
  std::unordered_map<std::uint64_t, Unit> decoded_units;
  const auto function_at = [&](std::size_t source, std::uint32_t k) -> const Function& {
    auto [it, fresh] = decoded_functions.try_emplace(static_cast<std::uint64_t>(source) << 32 | k);
    if (fresh) it->second = sources_[source].file.Decode(k, false);
    return it->second;
  };
  const auto unit_at = [&](std::size_t source, std::uint32_t k) -> const Unit& {
    auto [it, fresh] = decoded_units.try_emplace(static_cast<std::uint64_t>(source) << 32 | k);
    if (fresh) it->second = sources_[source].file.DecodeUnit(k);
    return it->second;
  };
  const auto name_of = [&](const Entry& e, std::uint32_t k) -> std::string_view {
    return sources_[e.source].file.name(k);
  };
  const auto function_of = [&](const Entry& e) -> const Function& { return function_at(e.source, e.function); };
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
  // Whether procedure i's name was decided while several functions of that
  // name matched there (a name the library's units give functions of
  // their own, which call functions of different names): its references
  // and its place then tell nothing.
  std::vector<char> unsure(n, 0);
  const auto anchor = [&](std::size_t j) { return j < n && decided[j] != nullptr && !unsure[j]; };
  // What named callers say their callee at i is called.
  // (Each name once, with how many gave it.)
  std::vector<std::vector<std::pair<std::string_view, std::size_t>>> claims(n);
  const auto claim = [&](std::size_t j, std::string_view name) {
    for (auto& c : claims[j]) {
      if (c.first == name) {
        ++c.second;
        return;
      }
    }
    claims[j].emplace_back(name, 1);
  };
  std::vector<char> claimed_by(n, 0);  // 1 once decided[i]'s references were passed on
  // A procedure is weighed again only when what its weighing looked at has
  // changed: a procedure its candidates refer to was decided, it was given
  // a claim, or a procedure was decided near it.
  std::vector<char> dirty(n, 1), weighed(n, 0);
  std::vector<std::vector<std::uint32_t>> dependents(n);
  // A procedure whose candidates all refer to one name at one place tells
  // its callee's name, whichever of them it is (the char and wchar_t
  // forms of a template that call the same function).
  constexpr std::size_t kMaxUnanimous = 256;
  constexpr std::size_t kMaxWeighed = 1024;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<const Entry*> all;
    for (std::uint32_t p : cands[i]) {
      for (const Entry& e : index->EntriesOf(p)) all.push_back(&e);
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
      if (j < n && j != i && !cands[j].empty()) claim(j, name_of(*all.front(), ref.name));
    }
  }
  // Whether the layout of e's unit puts it at procedure i, seen from the
  // decided procedures p (before i) and q (after it), n for none: its
  // distance from one of them is that of their offsets in one section of
  // the unit (a linker copies a section whole); or, in a unit whose offsets
  // hold across its sections, p and q stand at the distances of their
  // offsets from it, and nothing between them can have been left out: the
  // three stand in one run, or p and q stood in no other unit (a section
  // left out would make their distance shorter).
  const auto placed = [&](const Entry& e, std::size_t i, std::size_t p, std::size_t q) {
    const Function* fp = anchor(p) && decided[p]->source == e.source ? &function_of(*decided[p]) : nullptr;
    const Function* fq = anchor(q) && decided[q]->source == e.source ? &function_of(*decided[q]) : nullptr;
    const std::uint64_t addr = procs[i].addr;
    for (const Placement& pe : function_of(e).placements) {
      if (fp != nullptr) {
        for (const Placement& pp : fp->placements) {
          if (pp.unit != pe.unit || pe.offset < pp.offset || pe.offset - pp.offset != addr - procs[p].addr) continue;
          if (pp.section == pe.section) return true;
          if (!unit_at(e.source, pe.unit).across || fq == nullptr) continue;
          for (const Placement& pq : fq->placements) {
            if (pq.unit == pe.unit && pq.offset >= pe.offset && pq.offset - pe.offset == procs[q].addr - addr &&
                ((pp.run == pe.run && pq.run == pe.run) || (fp->placements.size() == 1 && fq->placements.size() == 1))) {
              return true;
            }
          }
        }
      }
      if (fq != nullptr) {
        for (const Placement& pq : fq->placements) {
          if (pq.unit == pe.unit && pq.section == pe.section && pq.offset >= pe.offset &&
              pq.offset - pe.offset == procs[q].addr - addr) {
            return true;
          }
        }
      }
    }
    return false;
  };
  // The walk between two decided procedures p and q: the sections of
  // p's unit after p's and of q's unit before q's (one unit when they share
  // it), laid out after p's section each at its alignment, a COMDAT
  // section (or an empty one) there or left out, every other one there, a
  // section there only where its functions' bytes match, the last ending
  // where q's section begins. Where exactly one such layout exists, it
  // names what stands between p and q. (Where a member other than these
  // two stands between them, or a section was left out that the linker
  // must keep, no layout reaches q.)
  std::uint64_t code_bytes = 0;
  for (const CodeRegion& r : image.regions) code_bytes += r.bytes.size();
  std::uint64_t walk_budget = kCompareBudgetPerByte * std::min<std::uint64_t>(code_bytes, 1ull << 40) + (1u << 20);
  bool walk_stopped = false;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> unit_starts;  // by source << 32 | unit
  const auto section_starts = [&](std::size_t source, std::uint32_t u) -> const std::vector<std::uint64_t>& {
    auto [it, fresh] = unit_starts.try_emplace(static_cast<std::uint64_t>(source) << 32 | u);
    if (fresh) {
      std::uint64_t at = 0;
      for (const Unit::Section& sec : unit_at(source, u).sections) {
        const std::uint64_t a = 1ull << sec.align;
        at = (at + a - 1) & ~(a - 1);
        it->second.push_back(at);
        at += sec.size;
      }
    }
    return it->second;
  };
  const auto bytes_match = [&](std::size_t source, std::uint32_t k, std::uint64_t a) {
    const CodeRegion* r = RegionOf(image.regions, a);
    if (r == nullptr) return false;
    const std::size_t off = a - r->addr;
    const LoadedFile& file = sources_[source].file;
    const std::size_t len = file.head(k).length;
    if (len > r->bytes.size() - off) return false;
    const bool match = file.MatchLength(k, r->bytes.data() + off, r->bytes.size() - off, walk_budget) == len;
    if (walk_budget == 0) walk_stopped = true;
    return match;
  };
  // The functions of section k of unit u, as placements (unit: the function).
  const auto functions_in = [&](const Unit& unit, std::uint32_t k) {
    const auto lo = std::lower_bound(unit.functions.begin(), unit.functions.end(), k,
                                     [](const Placement& f, std::uint32_t s) { return f.section < s; });
    auto hi = lo;
    while (hi != unit.functions.end() && hi->section == k) ++hi;
    return std::pair(lo, hi);
  };
  // Whether section k of unit u may stand at a: its functions' bytes
  // match there, and no procedure there has another name.
  const auto may_stand = [&](std::size_t source, std::uint32_t u, std::uint32_t k, std::uint64_t a) {
    const Unit& unit = unit_at(source, u);
    const std::uint64_t start = section_starts(source, u)[k];
    const auto [lo, hi] = functions_in(unit, k);
    for (auto f = lo; f != hi; ++f) {
      if (f->offset < start) return false;
      const Function& fn = function_at(source, f->unit);
      const std::uint64_t at = a + (f->offset - start);
      if (!bytes_match(source, f->unit, at)) return false;
      const std::size_t j = proc_at(at);
      if (j == n) continue;
      const std::string_view shown = sources_[source].file.name(fn.names.front());
      if (!procs[j].name.empty() && BareName(procs[j].name) != BareName(shown)) return false;
      if (decided[j] != nullptr && !has_name(*decided[j], shown)) return false;
    }
    return true;
  };
  struct Step {
    std::uint32_t unit, section;
  };
  struct State {
    std::uint64_t at;  // the end of what stands so far
    unsigned count;    // ways to get here, up to 2
    std::uint32_t prev;
    bool there;        // the section of this step stands (at the previous end, aligned)
  };
  constexpr std::size_t kMaxSteps = 512, kMaxStates = 64;
  std::vector<Step> steps;
  std::vector<std::vector<State>> states;
  // The layouts from p to q: how many (up to 2), and the one's sections
  // that stand, with their addresses, in `standing`.
  std::vector<std::pair<Step, std::uint64_t>> standing, found_standing;
  const auto walk = [&](std::size_t p, std::size_t q) {
    unsigned total = 0;
    const std::size_t source = decided[p]->source;
    if (decided[q]->source != source) return;
    for (const Placement& pp : function_of(*decided[p]).placements) {
      for (const Placement& pq : function_of(*decided[q]).placements) {
        const Unit& up = unit_at(source, pp.unit);
        const Unit& uq = unit_at(source, pq.unit);
        if (pp.section >= up.sections.size() || pq.section >= uq.sections.size()) continue;
        if (pp.unit == pq.unit && pp.section >= pq.section) continue;
        const std::uint64_t sp = section_starts(source, pp.unit)[pp.section];
        const std::uint64_t sq = section_starts(source, pq.unit)[pq.section];
        if (pp.offset < sp || pq.offset < sq || procs[p].addr < pp.offset - sp || procs[q].addr < pq.offset - sq) continue;
        const std::uint64_t begin = procs[p].addr - (pp.offset - sp) + up.sections[pp.section].size;
        const std::uint64_t end = procs[q].addr - (pq.offset - sq);
        const std::uint64_t end_align = 1ull << uq.sections[pq.section].align;
        if (begin > end) continue;
        steps.clear();
        if (pp.unit == pq.unit) {
          for (std::uint32_t k = pp.section + 1; k < pq.section; ++k) steps.push_back({pp.unit, k});
        } else {
          for (std::uint32_t k = pp.section + 1; k < up.sections.size(); ++k) steps.push_back({pp.unit, k});
          for (std::uint32_t k = 0; k < pq.section; ++k) steps.push_back({pq.unit, k});
        }
        if (steps.size() > kMaxSteps) {
          total = 2;
          continue;
        }
        states.assign(1, {State{begin, 1, 0, false}});
        bool overflow = false;
        for (const Step& st : steps) {
          const Unit::Section& sec = unit_at(source, st.unit).sections[st.section];
          const std::uint64_t a = 1ull << sec.align;
          std::vector<State> next;
          const auto add = [&](std::uint64_t at, unsigned count, std::uint32_t prev, bool there) {
            for (State& s : next) {
              if (s.at == at) {
                s.count = std::min(2u, s.count + count);
                return;
              }
            }
            if (next.size() == kMaxStates) overflow = true;
            else next.push_back({at, count, prev, there});
          };
          const std::vector<State>& now = states.back();
          for (std::uint32_t k = 0; k < now.size(); ++k) {
            const State& s = now[k];
            if (sec.comdat || sec.size == 0) add(s.at, s.count, k, false);
            const std::uint64_t at = (s.at + a - 1) & ~(a - 1);
            if (at + sec.size <= end && may_stand(source, st.unit, st.section, at)) add(at + sec.size, s.count, k, true);
          }
          if (overflow || next.empty()) break;
          states.push_back(std::move(next));
        }
        if (overflow) {
          total = 2;
          continue;
        }
        if (states.size() != steps.size() + 1) continue;
        for (std::uint32_t k = 0; k < states.back().size(); ++k) {
          const State& s = states.back()[k];
          if (((s.at + end_align - 1) & ~(end_align - 1)) != end) continue;
          total += s.count;
          if (s.count == 1 && total == 1) {
            // The one layout, from its end back.
            found_standing.clear();
            std::uint32_t at = k;
            for (std::size_t t = steps.size(); t > 0; --t) {
              const State& here = states[t][at];
              const State& from = states[t - 1][here.prev];
              if (here.there) {
                const std::uint64_t al = 1ull << unit_at(source, steps[t - 1].unit).sections[steps[t - 1].section].align;
                found_standing.push_back({steps[t - 1], (from.at + al - 1) & ~(al - 1)});
              }
              at = here.prev;
            }
          }
        }
      }
      if (total > 1) break;
    }
    standing.clear();
    if (total == 1) standing.swap(found_standing);
  };
  std::set<std::pair<std::size_t, std::size_t>> walked;

  // What a decision at d makes worth weighing again.
  constexpr std::size_t kNear = 16;
  const auto touched = [&](std::size_t d) {
    for (std::uint32_t i : dependents[d]) dirty[i] = 1;
    for (std::size_t j = d, k = 0; j-- > 0 && k < kNear && !anchor(j); ++k) dirty[j] = 1;
    for (std::size_t j = d + 1, k = 0; j < n && k < kNear && !anchor(j); ++j, ++k) dirty[j] = 1;
  };
  // The nearest decided procedures before and after each one.
  std::vector<std::size_t> before(n, n), after(n, n);
  struct Viable {
    const Entry* entry;
    std::string_view name;  // the one shown
    std::size_t support;
    std::size_t plain;
  };
  std::vector<Viable> viable;
  // Whether any candidate of procedure j has the name (j << 32 | the
  // name's index), for each source.
  std::vector<std::unordered_map<std::uint64_t, bool>> any_name(sources_.size());
  for (int round = 0; round < kRounds; ++round) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!anchor(i) || claimed_by[i]) continue;
      claimed_by[i] = 1;
      const Function& f = function_of(*decided[i]);
      for (const Reference& ref : f.refs) {
        std::uint64_t t = 0;
        if (!target_of(procs[i].addr, ref, t)) continue;
        const std::size_t j = proc_at(t);
        if (j < n && j != i && !cands[j].empty()) {
          claim(j, name_of(*decided[i], ref.name));
          dirty[j] = 1;
        }
      }
    }
    for (std::size_t i = 0, last = n; i < n; ++i) {
      before[i] = last;
      if (anchor(i)) last = i;
    }
    for (std::size_t i = n, next = n; i-- > 0;) {
      after[i] = next;
      if (anchor(i)) next = i;
    }
    // Forward and backward in turn, so that a name decided by its
    // neighbour anchors the next one in the same pass.
    const bool forward = round % 2 == 0;
    std::size_t run = n;  // the last decided procedure of this pass
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = forward ? k : n - 1 - k;
      if (decided[i] != nullptr) {
        if (!unsure[i]) run = i;
        continue;
      }
      if (cands[i].empty() || !dirty[i]) continue;
      dirty[i] = 0;
      // So many functions of these bytes that weighing them all at each
      // procedure would cost more than the program is worth: none named.
      std::size_t entry_count = 0;
      for (std::uint32_t p : cands[i]) entry_count += index->patterns[p].entry_count;
      if (entry_count > kMaxWeighed) continue;
      const bool first_weighing = !weighed[i];
      weighed[i] = 1;
      viable.clear();
      for (std::uint32_t p : cands[i]) {
        for (const Entry& e : index->EntriesOf(p)) {
          const Function& f = function_of(e);
          bool contradicted = false;
          std::size_t support = 0;
          for (const Reference& ref : f.refs) {
            std::uint64_t t = 0;
            if (!target_of(procs[i].addr, ref, t)) continue;
            const std::size_t j = proc_at(t);
            if (j == n) continue;
            if (first_weighing && j != i) dependents[j].push_back(static_cast<std::uint32_t>(i));
            const std::string_view want = name_of(e, ref.name);
            if (!procs[j].name.empty()) {
              if (BareName(procs[j].name) == BareName(want)) ++support;
              else contradicted = true;
            } else if (decided[j] != nullptr) {
              if (has_name(*decided[j], want)) ++support;
              else contradicted = true;
            } else if (!cands[j].empty() && j != i) {
              // Not decided yet: a name none of its candidates has rules it out.
              auto [memo, fresh] = any_name[e.source].try_emplace(static_cast<std::uint64_t>(j) << 32 | ref.name, false);
              if (fresh) {
                for (std::uint32_t q : cands[j]) {
                  for (const Entry& g : index->EntriesOf(q)) memo->second = memo->second || has_name(g, want);
                }
              }
              if (!memo->second) contradicted = true;
            }
            if (contradicted) break;
          }
          for (const auto& [c, count] : claims[i]) {
            if (has_name(e, c)) support += count;
            else contradicted = true;
          }
          if (contradicted) continue;
          viable.push_back({&e, name_of(e, f.names.front()), support, index->patterns[p].plain});
        }
      }
      if (viable.empty()) continue;
      const Entry* chosen = nullptr;
      const bool one_name = std::all_of(viable.begin(), viable.end(),
                                        [&](const Viable& v) { return v.name == viable.front().name; });
      if (one_name) {
        std::size_t support = 0;
        for (const Viable& v : viable) support = std::max(support, v.support);
        if (viable.front().plain >= kNameEvidence || support >= 2) chosen = viable.front().entry;
      }
      if (chosen == nullptr) {
        // The layout decides: the one name of the candidates that stand
        // where their units put them.
        const std::size_t p = forward ? run : before[i];
        const std::size_t q = forward ? after[i] : run;
        const Viable* first = nullptr;
        bool several = false;
        for (const Viable& v : viable) {
          if (!placed(*v.entry, i, p, q)) continue;
          if (first == nullptr) first = &v;
          else if (v.name != first->name) several = true;
        }
        if (first != nullptr && !several) chosen = first->entry;
      }
      if (chosen == nullptr) continue;
      decided[i] = chosen;
      for (const Viable& v : viable) {
        if (v.name == name_of(*chosen, function_of(*chosen).names.front()) &&
            (v.entry->source != chosen->source || v.entry->function != chosen->function)) {
          unsure[i] = 1;
        }
      }
      if (!unsure[i]) run = i;
      touched(i);
      changed = true;
    }
    // The walks between decided procedures with undecided ones between.
    for (std::size_t i = 0; i < n; ++i) {
      if (decided[i] != nullptr || cands[i].empty() || !procs[i].name.empty()) continue;
      std::size_t p = n, q = n;
      for (std::size_t j = i; j-- > 0;) {
        if (anchor(j)) {
          p = j;
          break;
        }
      }
      for (std::size_t j = i + 1; j < n; ++j) {
        if (anchor(j)) {
          q = j;
          break;
        }
      }
      if (p == n || q == n || !walked.insert({p, q}).second) {
        i = q == n ? n : q;
        continue;
      }
      walk(p, q);
      for (const auto& [st, at] : standing) {
        const Unit& unit = unit_at(decided[p]->source, st.unit);
        const std::uint64_t start = section_starts(decided[p]->source, st.unit)[st.section];
        const auto [lo, hi] = functions_in(unit, st.section);
        for (auto f = lo; f != hi; ++f) {
          const std::size_t j = proc_at(at + (f->offset - start));
          if (j == n || decided[j] != nullptr || !procs[j].name.empty()) continue;
          for (std::uint32_t c : cands[j]) {
            for (const Entry& e : index->EntriesOf(c)) {
              if (e.source == decided[p]->source && e.function == f->unit && decided[j] == nullptr) decided[j] = &e;
            }
          }
          if (decided[j] != nullptr) {
            changed = true;
            touched(j);
          }
        }
      }
      i = q;
    }
    if (!changed) break;
  }
  if (stopped && walk_stopped) *stopped = true;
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
