// Discovery: the passes in order, repeated until nothing new is found,
// and the layout they leave (spans, procedures, tables) for the writer.
#include "maker/discovery/discover.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "maker/discovery/discover_16bit.h"
#include "maker/discovery/discover_map.h"
#include "maker/formats/le_bytes.h"
#include "maker/discovery/work_units.h"
#include "maker/progress.h"

namespace maker {

namespace discovery {

namespace {

// Appends `from` to `to`, growing `to` by a quarter at a time rather than
// doubling it: these lists hold an entry for every call or start of a big
// program, and a doubling holds the old room and twice as much at once.
template <typename T>
void AppendTo(std::vector<T>& to, std::vector<T>&& from) {
  if (from.empty()) return;
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  if (to.capacity() - to.size() < from.size()) to.reserve(std::max(to.size() + from.size(), to.size() + to.size() / 4));
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  std::vector<T>().swap(from);
}

}  // namespace

void Found::Append(Found&& other) {
  AppendTo(procs, std::move(other.procs));
  AppendTo(weak, std::move(other.weak));
  AppendTo(pointed, std::move(other.pointed));
  AppendTo(branches, std::move(other.branches));
  AppendTo(cond_branches, std::move(other.cond_branches));
  AppendTo(follow, std::move(other.follow));
  AppendTo(candidates, std::move(other.candidates));
  AppendTo(tables, std::move(other.tables));
  AppendTo(calls, std::move(other.calls));
  AppendTo(deferred_tables, std::move(other.deferred_tables));
  dropped += other.dropped;
}

CodeMap::CodeMap(const Image& img) : image(img), bits(img.bits), bias(img.image_base) {
  for (const CodeRegion& r : image.regions) {
    if (r.bytes.empty()) continue;
    RegionMap s;
    s.region = &r;
    s.begin = r.addr;
    s.end = r.addr + r.bytes.size();
    s.mark.assign(r.bytes.size(), kFree);
    if (image.segmented) s.segment.assign(r.bytes.size(), 0);
    code_bytes += r.bytes.size();
    regions.push_back(std::move(s));
  }
  table_entries_left = kTableEntriesPerByte * code_bytes + 65536;
  std::sort(regions.begin(), regions.end(), [](const RegionMap& a, const RegionMap& b) { return a.begin < b.begin; });
  for (const CodeRegion& d : image.data_regions) {
    if (!d.bytes.empty()) data.push_back(&d);
  }
  relocated.reserve(image.code_hints.size());
  for (const Image::CodeHint& h : image.code_hints) relocated.push_back(h.where);
  std::sort(relocated.begin(), relocated.end());
  relocated.erase(std::unique(relocated.begin(), relocated.end()), relocated.end());
  if (image.bits != 16) {
    user_mode = image.format.rfind("ELF", 0) == 0;
    // An ELF executable whose code lies below 64 KiB, where no process's
    // code is mapped, is a boot loader's or a kernel's: it may run the
    // privileged instructions.
    if (user_mode && !regions.empty() && regions.front().begin < 0x10000) {
      for (const std::string& n : image.notes) {
        if (n == "ELF type: executable") user_mode = false;
      }
    }
    weigh_starts = image.format.rfind("ELF", 0) == 0 || image.format.rfind("PE", 0) == 0;
    for (const std::string& n : image.notes) {
      if (n == "Subsystem: Windows GUI" || n == "Subsystem: Windows console") user_mode = true;
    }
  }
  if (weigh_starts) {
    for (RegionMap& rs : regions) rs.weak.resize(rs.mark.size());
  }
  std::sort(data.begin(), data.end(), [](const CodeRegion* a, const CodeRegion* b) { return a->addr < b->addr; });
  data_ranges = image.data_ranges;
  std::sort(data_ranges.begin(), data_ranges.end());
  for (const auto& [first, second] : data_ranges) {
    for (std::uint64_t a = first; a < second;) {
      RegionMap* rs = Find(a);
      if (rs == nullptr) {
        ++a;
        continue;
      }
      const std::uint64_t e = std::min(second, rs->end);
      std::fill(rs->mark.begin() + static_cast<std::ptrdiff_t>(a - rs->begin),
                rs->mark.begin() + static_cast<std::ptrdiff_t>(e - rs->begin), kData);
      a = e;
    }
  }
  if (bias == 0 && image.format.rfind("PE", 0) == 0) {
    // A PE whose reader gave no image base: a base relocation holds an
    // absolute address whose listing address the reader knows.
    for (const Image::CodeHint& h : image.code_hints) {
      std::uint64_t v = 0;
      if (Read(h.where, bits == 64 ? 8 : 4, v) && v > h.addr) {
        bias = v - h.addr;
        break;
      }
    }
  }
}

RegionMap* CodeMap::Find(std::uint64_t addr) {
  auto it = std::upper_bound(regions.begin(), regions.end(), addr,
                             [](std::uint64_t a, const RegionMap& r) { return a < r.begin; });
  if (it == regions.begin()) return nullptr;
  --it;
  return addr < it->end ? &*it : nullptr;
}

const RegionMap* CodeMap::Find(std::uint64_t addr) const { return const_cast<CodeMap*>(this)->Find(addr); }

bool CodeMap::IsZeroPadding(std::uint64_t addr) const {
  auto it = std::upper_bound(data_ranges.begin(), data_ranges.end(), std::pair(addr, ~std::uint64_t{0}));
  if (it == data_ranges.begin() || addr >= std::prev(it)->second) return false;
  const RegionMap* rs = Find(addr);
  return rs != nullptr && rs->region->bytes[addr - rs->begin] == 0;
}

std::uint8_t CodeMap::MarkAt(std::uint64_t addr) const {
  const RegionMap* rs = Find(addr);
  return rs ? rs->mark[addr - rs->begin] : static_cast<std::uint8_t>(kData);
}

bool CodeMap::Read(std::uint64_t addr, unsigned bytes, std::uint64_t& value) const {
  const CodeRegion* r = nullptr;
  if (const RegionMap* rs = Find(addr)) {
    r = rs->region;
  } else {
    auto it = std::upper_bound(data.begin(), data.end(), addr,
                               [](std::uint64_t a, const CodeRegion* d) { return a < d->addr; });
    if (it != data.begin() && addr - (*std::prev(it))->addr < (*std::prev(it))->bytes.size()) r = *std::prev(it);
  }
  if (r == nullptr || addr - r->addr + bytes > r->bytes.size()) return false;
  value = LeValue(std::span(r->bytes).subspan(addr - r->addr, bytes));
  return true;
}

// Whether addr lies inside one of the sorted extents, after its first byte.
bool InsideExtent(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents, std::uint64_t addr) {
  auto it = std::upper_bound(extents.begin(), extents.end(), std::pair<std::uint64_t, std::uint64_t>(addr, ~std::uint64_t{0}));
  // Extents may nest: look back over the few that begin before addr.
  for (int n = 0; it != extents.begin() && n < 8; ++n) {
    --it;
    if (it->first < addr && addr < it->second) return true;
  }
  return false;
}

namespace {

// Follows every trusted target found so far, until none is left.
void FollowTrusted(Walker& walker, Found& found, std::size_t& procs_done, std::size_t& follow_done) {
  while (procs_done < found.procs.size() || follow_done < found.follow.size()) {
    while (follow_done < found.follow.size()) {
      const Work w = found.follow[follow_done++];
      walker.Follow(w.addr, w.seg_base);
    }
    while (procs_done < found.procs.size()) {
      const Work w = found.procs[procs_done++];
      walker.Follow(w.addr, w.seg_base);
    }
  }
}


// Where starts are weighed, once the procedure starts found so far have
// been followed (or tried), they are a set: only where they are counts
// from then on. They are kept each once, by address (a call target comes
// once for every call of it). (In such code every path's segment base is 0.)
void KeepOnce(std::vector<Work>& procs) {
  std::sort(procs.begin(), procs.end(), [](const Work& a, const Work& b) { return a.addr < b.addr; });
  procs.erase(std::unique(procs.begin(), procs.end(), [](const Work& a, const Work& b) { return a.addr == b.addr; }),
              procs.end());
  procs.shrink_to_fit();
}

// The bytes of the tables read so far, sorted: [first, end).
std::vector<std::pair<std::uint64_t, std::uint64_t>> TableBytes(const std::vector<JumpTable>& tables) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const JumpTable& t : tables) {
    if (!t.cases.empty()) out.emplace_back(t.addr, t.addr + t.cases.size() * t.entry_bytes);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether addr lies in one of the sorted ranges [first, end) (which may overlap).
bool InsideRanges(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t addr) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), std::pair<std::uint64_t, std::uint64_t>(addr, ~std::uint64_t{0}));
  for (int n = 0; it != ranges.begin() && n < 8; ++n) {
    --it;
    if (addr < it->second) return true;
  }
  return false;
}

// What a scan of the gaps decides by, beyond the budgets of the trials
// and of the tables' entries: the marks, the functions whose code failed,
// what was found (the lists only grow), the tables, the addresses tried or
// noted as weak starts, and the candidates waiting to be tried. A scan
// made on the same state as the scan before goes the same way again.
struct RoundState {
  std::uint64_t marks = 0;       // a hash of every mark
  std::uint64_t candidates = 0;  // a hash of the candidates, in order
  std::vector<std::uint64_t> counts;
  bool operator==(const RoundState&) const = default;
};

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}

RoundState StateOf(const CodeMap& map, const Found& found, const Walker& walker, std::uint64_t tried) {
  RoundState st;
  std::uint64_t h = 0;
  for (const RegionMap& rs : map.regions) {
    h = Mix(h, rs.begin);
    const std::uint8_t* p = rs.mark.data();
    const std::size_t n = rs.mark.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = Mix(h, w);
    }
    for (; i < n; ++i) h = Mix(h, p[i]);
    for (std::uint16_t seg : rs.segment) h = Mix(h, seg);
  }
  st.marks = h;
  h = 0;
  for (const Candidate& c : found.candidates) {
    h = Mix(Mix(Mix(h, c.addr), c.seg_base), c.where);
    h = Mix(h, static_cast<std::uint64_t>(c.lead) | std::uint64_t{c.rank} << 8 | std::uint64_t{c.weak} << 16);
  }
  st.candidates = h;
  st.counts = {found.procs.size(),          found.weak.size(),   found.pointed.size(),
               found.branches.size(),       found.cond_branches.size(), found.follow.size(),
               found.tables.size(),         found.calls.size(),  found.deferred_tables.size(),
               found.candidates.size(),     map.table_starts.size(),
               map.weak_noted,              tried,               walker.failed_functions()};
  return st;
}

// The addresses where a library function's signature matched over the
// function's whole length: procedure starts, followed as trusted code
// after the ones the program states, so that they never override those.
void AddSignatureStarts(const CodeMap& map, Found& found) {
  for (std::uint64_t a : map.image.signature_starts) {
    if (map.IsCodeAddress(a)) found.procs.push_back({a, 0});
  }
}

// The extents of the functions that signatures matched over their whole
// length, as sure as stated ones, sorted: those that lie clear of every
// stated start and extent and of the entry (the program's own word comes
// first there, followed as before), and of the matches before them (a
// match inside another one is the tail of a longer function, as likely as
// not, and no place to cut its linear decoding).
std::vector<ProcStart> SignatureExtents(const CodeMap& map, const std::vector<ProcStart>& starts) {
  std::vector<ProcStart> out;
  const Image& image = map.image;
  if (image.signature_lengths.size() != image.signature_starts.size()) return out;
  // The stated starts and extents, [begin, end) sorted by begin, and the
  // furthest end among those that begin before each.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stated;
  stated.reserve(starts.size() + 1);
  for (const ProcStart& p : starts) {
    stated.emplace_back(p.addr, p.size != 0 && p.addr + p.size > p.addr ? p.addr + p.size : p.addr + 1);
  }
  if (image.entry) stated.emplace_back(*image.entry, *image.entry + 1);
  std::sort(stated.begin(), stated.end());
  std::vector<std::uint64_t> reach(stated.size());
  for (std::size_t i = 0; i < stated.size(); ++i) reach[i] = std::max(i ? reach[i - 1] : 0, stated[i].second);
  std::uint64_t matched_end = 0;
  for (std::size_t i = 0; i < image.signature_starts.size(); ++i) {
    const std::uint64_t a = image.signature_starts[i];
    const std::uint64_t len = image.signature_lengths[i];
    if (len == 0 || a + len < a || !map.IsCodeAddress(a)) continue;
    // The first stated one that begins at or after the match's end; the
    // match is clear if none before it reaches past the match's start.
    const auto it = std::lower_bound(stated.begin(), stated.end(), std::pair<std::uint64_t, std::uint64_t>(a + len, 0));
    const std::size_t k = static_cast<std::size_t>(it - stated.begin());
    if ((k > 0 && reach[k - 1] > a) || a < matched_end) continue;
    matched_end = a + len;
    ProcStart p;
    p.addr = a;
    p.size = len;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Span> MakeSpans(const CodeMap& map, const std::vector<std::uint64_t>& cuts,
                            const std::vector<JumpTable>& tables) {
  // Table bytes in listed regions, sorted: [addr, end).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> listed;
  for (const JumpTable& t : tables) {
    if (t.listed && !t.cases.empty()) listed.emplace_back(t.addr, t.addr + t.cases.size() * t.entry_bytes);
  }
  std::sort(listed.begin(), listed.end());
  const bool wrap16 = map.bits == 16 && !map.image.segmented;
  // Made twice: counted, then kept in a vector of that size (one span may
  // come for every byte, and a vector that grows holds both its old and
  // its new room at once).
  const auto make = [&](auto&& emit) {
    auto cut = cuts.begin();
    auto table = listed.begin();
    for (const RegionMap& rs : map.regions) {
      const std::size_t n = rs.mark.size();
      for (std::size_t i = 0; i < n;) {
        const std::uint64_t start = rs.begin + i;
        while (cut != cuts.end() && *cut <= start) ++cut;
        while (table != listed.end() && table->second <= start) ++table;
        Span span;
        span.start = start;
        std::uint64_t stop = rs.end;
        if (cut != cuts.end()) stop = std::min(stop, *cut);
        // (Compared as distances: the block's end wraps past the top of
        // the address space for code in its last 64 KiB.)
        if (const std::uint64_t block = start & ~0xFFFFull; wrap16 && stop - block > kSegmentSize) {
          stop = block + kSegmentSize;
        }
        std::size_t j = i + 1;
        const std::size_t last = stop - rs.begin;
        if (table != listed.end() && table->first <= start) {
          span.kind = SpanKind::Table;
          j = std::min<std::size_t>(last, table->second - rs.begin);
        } else if (rs.mark[i] == kFree || rs.mark[i] == kData) {
          span.kind = SpanKind::Data;
          const std::size_t table_at = table != listed.end() ? table->first - rs.begin : n;
          while (j < last && j < table_at && (rs.mark[j] == kFree || rs.mark[j] == kData)) ++j;
        } else {
          span.kind = SpanKind::Code;
          const std::uint16_t seg = rs.segment.empty() ? 0 : rs.segment[i];
          span.seg_base = rs.segment.empty() ? (wrap16 ? start & ~0xFFFFull : 0) : static_cast<std::uint64_t>(seg) << 4;
          while (j < last && (rs.mark[j] == kStart || rs.mark[j] == kInside) &&
                 (rs.segment.empty() || rs.segment[j] == seg)) {
            ++j;
          }
        }
        span.end = rs.begin + j;
        emit(span);
        i = j;
      }
    }
  };
  std::size_t count = 0;
  make([&](const Span&) { ++count; });
  std::vector<Span> spans;
  spans.reserve(count);
  make([&](const Span& span) { spans.push_back(span); });
  return spans;
}

}  // namespace

}  // namespace discovery

DiscoveryResult Discover(const Image& image, const Decoder& decoder, unsigned threads, Progress* progress) {
  using namespace discovery;
  if (threads == 0) threads = DefaultThreads();
  CodeMap map(image);
  Found found;
  Walker walker(map, decoder, found);
  std::vector<ProcStart> starts = KnownStarts(image);  // sorted by address, unique
  std::size_t procs_done = 0;
  std::size_t follow_done = 0;

  if (image.discovery == Discovery::Sweep && image.format == "raw") {
    SweepRaw(map, decoder, walker, found);
    procs_done = found.procs.size();
  } else {
    if (progress) progress->Step("stated extents");
    if (image.discovery == Discovery::Sweep) {
      DecodeExtents(map, decoder, starts, found, threads);
      // The functions that signatures matched whole, likewise (their jumps
      // kept for the weighing, as the walks from their starts keep them);
      // the walks below find their bytes claimed.
      DecodeExtents(map, decoder, SignatureExtents(map, starts), found, threads, true);
    } else if (!image.segmented && image.bits != 16) {
      FollowExtents(map, decoder, starts, found, threads);
      FollowExtents(map, decoder, SignatureExtents(map, starts), found, threads, true);
      walker.ReadDeferredTables();
    }
    // The entry first, then the known procedures in address order, so that
    // where paths disagree the most trusted start wins.
    if (progress) progress->Step("following the flow", starts.size());
    if (image.entry) walker.Follow(*image.entry, static_cast<std::uint64_t>(image.entry_segment) << 4);
    for (const ProcStart& p : starts) {
      walker.Follow(p.addr, static_cast<std::uint64_t>(p.segment) << 4);
      if (progress) progress->Advance();
    }
    FollowTrusted(walker, found, procs_done, follow_done);
    AddSignatureStarts(map, found);
    FollowTrusted(walker, found, procs_done, follow_done);
    // A stated extent that no path filled is code all the same. Each byte
    // is looked at once, however the extents overlap.
    std::uint64_t filled = 0;  // bytes below this are done
    for (const ProcStart& p : starts) {
      RegionMap* rs = p.size != 0 ? map.Find(p.addr) : nullptr;
      if (rs == nullptr) continue;
      const std::uint64_t end = p.addr + p.size < p.addr ? rs->end : std::min(rs->end, p.addr + p.size);
      for (std::uint64_t a = std::max(p.addr, filled); a < end; ++a) {
        if (rs->mark[a - rs->begin] == kFree) walker.Follow(a, static_cast<std::uint64_t>(p.segment) << 4);
      }
      filled = std::max(filled, end);
    }
    FollowTrusted(walker, found, procs_done, follow_done);

    // Top-level labels of an assembled program, after every pointer the
    // code holds, so that a label on data in the code stays data where
    // nothing leads to it as code.
    for (std::uint64_t a : image.label_starts) {
      if (map.IsCodeAddress(a)) found.candidates.push_back({a, 0, Lead::Procedure, 4});
    }
    // (Each start found is followed by now.)
    if (map.weigh_starts) KeepOnce(found.procs);
    procs_done = found.procs.size();
#ifdef __GLIBC__
    // The parallel passes before have freed much room in the middle of the
    // heap, which the lists of the trials do not fill: it goes back to the
    // system before the passes that take the most.
    malloc_trim(0);
#endif
    if (progress) progress->Step("pointers and gaps");
    CodeHints(map, found.candidates);
    StoredPointers(map, found.candidates);
    // Pointers, then gaps, until neither finds anything new. Each address
    // is tried once, and all trials share one budget of instructions.
    // One bit a byte of code: whether a start there was tried.
    std::vector<std::vector<bool>> tried(map.regions.size());
    for (std::size_t i = 0; i < map.regions.size(); ++i) tried[i].resize(map.regions[i].mark.size());
    std::uint64_t tried_count = 0;
    auto first_try = [&](std::uint64_t addr) {
      const RegionMap* rs = map.Find(addr);
      auto bit = tried[static_cast<std::size_t>(rs - map.regions.data())][addr - rs->begin];
      if (bit) return false;
      bit = true;
      ++tried_count;
      return true;
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    for (const ProcStart& p : starts) {
      if (p.size != 0 && p.addr + p.size > p.addr) extents.emplace_back(p.addr, p.addr + p.size);
    }
    std::sort(extents.begin(), extents.end());
    auto try_candidates = [&] {
      while (!found.candidates.empty()) {
        std::vector<Candidate> batch = std::move(found.candidates);
        found.candidates.clear();
        std::sort(batch.begin(), batch.end(), [](const Candidate& a, const Candidate& b) {
          return a.rank != b.rank ? a.rank < b.rank : a.addr < b.addr;
        });
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> table_bytes = TableBytes(found.tables);
        for (Candidate c : batch) {
          // A word of a jump table is a case, not a pointer to a function.
          if (c.where != Candidate::kNowhere && InsideRanges(table_bytes, c.where)) continue;
          // A pointer inside a stated extent (a case reached through a
          // register) leads to code, not to a procedure of its own.
          const bool in_extent = c.lead == Lead::Procedure && InsideExtent(extents, c.addr);
          if (in_extent) c.lead = Lead::Code;
          std::vector<Work>& starts_out = !c.weak || !map.weigh_starts ? found.procs
                                          : c.rank == kOperandRank     ? found.pointed
                                                                       : found.weak;
          // (A start is put into `weak` once.)
          const auto put = [&] {
            if (&starts_out != &found.weak || map.FirstWeak(c.addr)) starts_out.push_back({c.addr, c.seg_base});
          };
          const std::uint8_t m = map.MarkAt(c.addr);
          if (m == kStart) {
            if (c.lead == Lead::Procedure) {
              put();
            } else if (in_extent && map.weigh_starts) {
              // No candidate makes this code a start of the weighing: noted
              // as if it were one, so that a failed trial offers it no more.
              map.FirstWeak(c.addr);
            }
            continue;
          }
          if (m != kFree || !first_try(c.addr)) continue;
          // A word of data (the weakest evidence) that points inside the
          // code after a function's end is a number, not a pointer.
          if (c.rank == kStoredRank && map.weigh_starts && InsideCodeAfterEnd(map, decoder, c.addr)) continue;
          // An operand's address that holds a table of offsets is the table.
          if (c.rank == kOperandRank && map.weigh_starts && ClaimOffsetTable(map, c.addr) != 0) continue;
          if (walker.Try(c.addr, c.seg_base) && c.lead == Lead::Procedure) put();
        }
        procs_done = found.procs.size();
      }
    };
    // The gaps are scanned a few times at most, so that code found in one
    // scan (and what it points to) may make more of a gap code; each scan
    // costs the size of the code. The state the last scan began on, and
    // what it spent of the trials' and the tables' budgets:
    std::optional<RoundState> last_state;
    std::uint64_t last_spent = 0;
    std::uint64_t last_entries = 0;
    for (int round = 0; round < kGapRounds; ++round) {
      try_candidates();
      // (Not for 16-bit gaps, which are found by rules of their own.)
      if (map.bits != 16) {
        RoundState now = StateOf(map, found, walker, tried_count);
        if (last_state && now == *last_state) {
          // The last scan and the candidates it left changed nothing, so
          // every scan left would go the same way again (a failed trial
          // offers its callees anew each time), spending what the last one
          // spent. Where the budgets last through them, so that each of
          // their trials has its whole share as the last scan's had, they
          // are spent and the scans skipped: the listing is the same.
          const std::uint64_t later = static_cast<std::uint64_t>(kGapRounds - round);
          if (walker.budget_left() >= later * last_spent + kTrialInstructions &&
              map.table_entries_left > later * last_entries) {
            walker.Spend(later * last_spent);
            map.table_entries_left -= later * last_entries;
            break;
          }
        }
        last_state = std::move(now);
      }
      const std::uint64_t budget_before = walker.budget_left();
      const std::uint64_t entries_before = map.table_entries_left;
      const std::size_t before = found.procs.size();
      found.dropped = 0;
      FindGapCode(map, decoder, walker, found, progress);
      last_spent = budget_before - walker.budget_left();
      last_entries = entries_before - map.table_entries_left;
      procs_done = found.procs.size();
      if (found.procs.size() == before && found.candidates.empty() && found.dropped == 0) break;
    }
    try_candidates();
    // The trials are over: which starts were tried, and which are in the
    // weak starts, serves no more.
    std::vector<std::vector<bool>>().swap(tried);
    for (RegionMap& rs : map.regions) std::vector<bool>().swap(rs.weak);
    if (map.weigh_starts) {
      KeepOnce(found.procs);
      SweepGaps(map, decoder, found);
      // The weak starts that begin a procedure, weighed against the
      // strong ones: the stated starts and the call targets.
      std::vector<std::uint64_t> strong;
      for (const ProcStart& p : starts) strong.push_back(p.addr);
      if (image.entry) strong.push_back(*image.entry);
      for (const Work& w : found.procs) {
        if (map.MarkAt(w.addr) == kStart) strong.push_back(w.addr);
      }
      std::sort(strong.begin(), strong.end());
      strong.erase(std::unique(strong.begin(), strong.end()), strong.end());
      for (const Work& w : WeighStarts(map, decoder, found, strong, found.tables, extents)) found.procs.push_back(w);
    }
  }

  if (progress) progress->Step("laying out the listing");
  DiscoveryResult result;
  // The procedures: the known starts, then the call targets and the other
  // starts found where an instruction starts.
  // A label of the program names a stated start without a name of its own
  // (a function table's entry), as it names a procedure found below: its
  // label line would otherwise stand between the procedure line and the
  // first instruction.
  for (ProcStart& p : starts) {
    if (!p.name.empty()) continue;
    if (auto it = image.names.find(p.addr); it != image.names.end()) p.name = it->second;
  }
  {
    // The starts found, by address, each once, and none of the known
    // starts (sorted by address) nor the entry.
    std::vector<Work> more = std::move(found.procs);
    std::sort(more.begin(), more.end(), [](const Work& a, const Work& b) { return a.addr < b.addr; });
    const auto known = [&](std::uint64_t addr) {
      const auto it = std::lower_bound(starts.begin(), starts.end(), addr,
                                       [](const ProcStart& p, std::uint64_t a) { return p.addr < a; });
      return (it != starts.end() && it->addr == addr) || (image.entry && *image.entry == addr);
    };
    // Which of them are kept, before the known starts move.
    std::vector<bool> accepted(more.size());
    std::size_t count = starts.size();
    for (std::size_t i = 0; i < more.size(); ++i) {
      const std::uint64_t a = more[i].addr;
      accepted[i] = map.MarkAt(a) == kStart && (i == 0 || more[i - 1].addr != a) && !known(a);
      count += accepted[i] ? 1 : 0;
    }
    // Both are sorted by address and share none: merged in place, from the
    // last down, into the room behind the known starts.
    std::size_t unplaced = starts.size();  // known starts [0, unplaced) not moved yet
    std::size_t out = count;
    starts.resize(count);
    Insn insn;
    for (std::size_t i = more.size(); i-- > 0;) {
      if (!accepted[i]) continue;
      const Work& w = more[i];
      while (unplaced > 0 && starts[unplaced - 1].addr > w.addr) starts[--out] = std::move(starts[--unplaced]);
      ProcStart p;
      p.addr = w.addr;
      p.segment = static_cast<std::uint16_t>(w.seg_base >> 4);
      // A stub that only jumps through an import slot carries the import's name.
      const RegionMap* rs = map.Find(w.addr);
      if (!image.slots.empty() && decoder.Decode(rs->From(w.addr), w.addr, w.seg_base, insn) &&
          insn.flow == Flow::IndirectJump && insn.has_slot) {
        if (auto it = image.slots.find(insn.slot); it != image.slots.end()) p.name = it->second;
      }
      // A label of the program names a procedure found where it stands.
      if (p.name.empty()) {
        if (auto it = image.names.find(w.addr); it != image.names.end()) p.name = it->second;
      }
      starts[--out] = std::move(p);
    }
    result.procs = std::move(starts);
  }
  result.tables = std::move(found.tables);
  std::sort(result.tables.begin(), result.tables.end(),
            [](const JumpTable& a, const JumpTable& b) { return a.jump < b.jump; });
  result.tables.erase(std::unique(result.tables.begin(), result.tables.end(),
                                  [](const JumpTable& a, const JumpTable& b) { return a.jump == b.jump; }),
                      result.tables.end());
  std::vector<std::uint64_t> cuts;
  // A start inside an instruction (a stated start that a path decoded
  // otherwise) begins no line: the instruction stays whole.
  std::erase_if(result.procs, [&](const ProcStart& p) { return map.MarkAt(p.addr) == kInside; });
  cuts.reserve(result.procs.size());
  for (const ProcStart& p : result.procs) cuts.push_back(p.addr);
  // A stated start whose bytes are data (zero padding at an entry point, a
  // path that ended at once) begins a data line, so that a branch to it
  // still finds its line, but no procedure: a procedure line stands right
  // before an instruction.
  std::erase_if(result.procs, [&](const ProcStart& p) { return map.MarkAt(p.addr) != kStart; });
  for (const JumpTable& t : result.tables) {
    for (std::uint64_t c : t.cases) {
      if (map.MarkAt(c) == kStart) cuts.push_back(c);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  result.spans = MakeSpans(map, cuts, result.tables);
  result.calls = std::move(found.calls);
  std::sort(result.calls.begin(), result.calls.end());
  result.calls.erase(std::unique(result.calls.begin(), result.calls.end()), result.calls.end());
  for (RegionMap& rs : map.regions) {
    for (std::uint8_t& m : rs.mark) m = m == kStart ? 1 : 0;
    result.region_starts.push_back(rs.begin);
    result.marks.push_back(std::move(rs.mark));
  }
  return result;
}

bool DiscoveryResult::StartsInstruction(std::uint64_t addr) const {
  auto it = std::upper_bound(region_starts.begin(), region_starts.end(), addr);
  if (it == region_starts.begin()) return false;
  const std::size_t i = static_cast<std::size_t>(it - region_starts.begin()) - 1;
  return addr - region_starts[i] < marks[i].size() && marks[i][addr - region_starts[i]] != 0;
}

}  // namespace maker
