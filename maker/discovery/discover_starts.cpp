// The starts pass: the procedure starts the program states (entry point,
// symbols, exports, call frames, function tables), merged by address; the
// extents it states (a symbol's size, a call frame's range) are code and
// are decoded linearly, in parallel; raw code without a flow to follow is
// decoded byte after byte (discover_16bit.cpp).
#include <algorithm>
#include <iterator>
#include <atomic>
#include <thread>

#include "maker/discovery/discover_map.h"
#include "maker/discovery/work_units.h"

namespace maker::discovery {

namespace {

struct Extent {
  std::uint64_t begin;
  std::uint64_t end;
};

// What one unit of linear decoding found; tables wait for their cases
// until every unit is done, since reading them looks at other units' marks.
struct UnitFound {
  Found found;
  std::vector<std::pair<JumpTable, std::int64_t>> tables;  // form and bound
  // Room the linear decoding of a piece uses, kept for the unit's next
  // pieces: the ranges whose marks it set, the targets of the piece's
  // jumps inside it, and the runs it may have decoded out of step.
  struct Scratch {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> claimed;
    std::vector<std::uint64_t> inner_targets;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> doubtful;
  } scratch;
};

// Runs work(i) for i in [0, n) on up to `threads` threads.
template <typename Work>
void ParallelFor(std::size_t n, unsigned threads, Work work) {
  if (threads <= 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> pool;
  const unsigned count = static_cast<unsigned>(std::min<std::size_t>(threads, n));
  for (unsigned t = 0; t < count; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
    });
  }
}

// One linear decoding of [begin, end) (see DecodeLinear). `forced`
// (sorted): addresses where an instruction must begin, the bytes before
// one that an instruction would run over being data. Returns the targets
// of the piece's own jumps that landed inside an instruction decoded
// behind the end of a flow (a jump, a return) and after nonsense (an
// invalid or implausible decoding): there the sweep had fallen out of
// step on filler bytes, and the jump shows where the code goes on.
// out.scratch.claimed gets the ranges whose marks it set, so that they can
// be undone.
std::vector<std::uint64_t> DecodeLinearOnce(const CodeMap& map, RegionMap& rs, const Decoder& decoder,
                                            std::uint64_t begin, std::uint64_t end, bool keep_jumps,
                                            const std::vector<std::uint64_t>& forced, UnitFound& out) {
  TableTracker tables(map);
  std::uint64_t pos = begin;
  Insn insn;
  auto next_forced = forced.begin();
  // Targets of the piece's jumps inside it, and the instructions decoded
  // out of step perhaps: behind a flow's end, from nonsense on.
  std::vector<std::pair<std::uint64_t, std::uint64_t>>& claimed = out.scratch.claimed;
  std::vector<std::uint64_t>& inner_targets = out.scratch.inner_targets;
  std::vector<std::pair<std::uint64_t, std::uint64_t>>& doubtful = out.scratch.doubtful;  // [start, end)
  claimed.clear();
  inner_targets.clear();
  doubtful.clear();
  bool after_end = false;   // behind a jump or return, with no flow into it yet
  bool in_doubt = false;    // and after nonsense
  const auto note_doubt = [&](std::uint64_t a, std::uint64_t b) {
    if (!doubtful.empty() && doubtful.back().second == a) {
      doubtful.back().second = b;
    } else {
      doubtful.emplace_back(a, b);
    }
  };
  while (pos < end) {
    const std::size_t off = pos - rs.begin;
    if (rs.mark[off] != kFree) {
      ++pos;
      tables.Reset();
      after_end = in_doubt = false;
      continue;
    }
    const auto bytes = rs.From(pos).first(rs.end - pos);
    if (!decoder.Decode(bytes, pos, pos & ~0xFFFFull, insn)) {
      rs.mark[off] = kData;
      claimed.emplace_back(pos, pos + 1);
      if (after_end) in_doubt = true;
      ++pos;
      continue;
    }
    const std::size_t len = insn.length;
    while (next_forced != forced.end() && *next_forced <= pos) ++next_forced;
    if (next_forced != forced.end() && *next_forced < pos + len) {
      // The code goes on at the forced start: what lies before it is data.
      const std::uint64_t to = *next_forced;
      for (std::uint64_t a = pos; a < to; ++a) {
        if (rs.mark[a - rs.begin] == kFree) {
          rs.mark[a - rs.begin] = kData;
          claimed.emplace_back(a, a + 1);
        }
      }
      pos = to;
      tables.Reset();
      after_end = in_doubt = false;
      continue;
    }
    if (pos + len > end) {
      // An instruction cut by the next start: its bytes are data.
      std::fill(rs.mark.begin() + static_cast<std::ptrdiff_t>(off),
                rs.mark.begin() + static_cast<std::ptrdiff_t>(end - rs.begin), kData);
      claimed.emplace_back(pos, end);
      break;
    }
    bool clash = false;
    for (std::size_t k = 1; k < len && !clash; ++k) clash = rs.mark[off + k] != kFree;
    if (clash) {
      rs.mark[off] = kData;
      claimed.emplace_back(pos, pos + 1);
      if (after_end) in_doubt = true;
      ++pos;
      continue;
    }
    rs.ClaimInstruction(pos, len);
    claimed.emplace_back(pos, pos + len);
    if (after_end && insn.implausible) in_doubt = true;
    if (in_doubt) note_doubt(pos, pos + len);
    if ((insn.flow == Flow::Jump || insn.flow == Flow::CondJump) && !insn.far && insn.target > begin &&
        insn.target < end) {
      inner_targets.push_back(insn.target);
    }
    if (insn.flow == Flow::Jump || insn.flow == Flow::Return) {
      after_end = true;
      in_doubt = false;
    }
    if (ApplyBranchReloc(map.image, pos, insn) != nullptr) {
      pos += len;
      continue;  // a branch to an external symbol
    }
    if (insn.flow == Flow::Call) out.found.calls.emplace_back(insn.target, pos);
    if (keep_jumps && map.weigh_starts && (insn.flow == Flow::Jump || insn.flow == Flow::CondJump) && !insn.far &&
        map.IsCodeAddress(insn.target)) {
      (insn.flow == Flow::CondJump ? out.found.cond_branches : out.found.branches).push_back({pos, insn.target});
    }
    if ((insn.flow == Flow::Call || insn.flow == Flow::Jump || insn.flow == Flow::CondJump) && !insn.far &&
        map.IsCodeAddress(insn.target) && (insn.target < begin || insn.target >= end || insn.flow == Flow::Call)) {
      // (A call of the next instruction reads its own address: no
      // function begins there.)
      if (insn.flow != Flow::Call || insn.target != pos + len || !map.weigh_starts) {
        (insn.flow == Flow::Call ? out.found.procs : out.found.follow).push_back({insn.target, 0});
      }
    }
    NoteOperands(map, insn, pos, 0, out.found.candidates, &tables);
    JumpTable table;
    if (tables.Step(insn, pos, table)) out.tables.emplace_back(std::move(table), tables.bound());
    pos += len;
  }
  std::vector<std::uint64_t> stepped_over;
  if (doubtful.empty()) return stepped_over;
  for (std::uint64_t t : inner_targets) {
    const auto it = std::upper_bound(doubtful.begin(), doubtful.end(), std::pair<std::uint64_t, std::uint64_t>(t, ~0ull));
    if (it == doubtful.begin() || t >= std::prev(it)->second) continue;
    if (rs.mark[t - rs.begin] == kInside) stepped_over.push_back(t);
  }
  std::sort(stepped_over.begin(), stepped_over.end());
  stepped_over.erase(std::unique(stepped_over.begin(), stepped_over.end()), stepped_over.end());
  return stepped_over;
}

// Decodes [begin, end) of one region linearly; marks only bytes inside it.
// keep_jumps: its direct jumps are kept for the weighing (Found::branches).
// Where the piece's own jumps show that the sweep fell out of step on
// filler behind the end of a flow, it is decoded again with the code
// going on at their targets (a few times at most).
void DecodeLinear(const CodeMap& map, RegionMap& rs, const Decoder& decoder, std::uint64_t begin, std::uint64_t end,
                  bool keep_jumps, UnitFound& out) {
  constexpr int kRounds = 4;
  std::vector<std::uint64_t> forced;
  for (int round = 0;; ++round) {
    const std::size_t sizes[] = {out.found.calls.size(),      out.found.branches.size(), out.found.cond_branches.size(),
                                 out.found.procs.size(),      out.found.follow.size(),   out.found.candidates.size(),
                                 out.tables.size()};
    const std::vector<std::uint64_t> more = DecodeLinearOnce(map, rs, decoder, begin, end, keep_jumps, forced, out);
    if (more.empty() || round + 1 == kRounds) return;
    // Undone, and decoded again with the new starts.
    for (const auto& [a, b] : out.scratch.claimed) {
      std::fill(rs.mark.begin() + static_cast<std::ptrdiff_t>(a - rs.begin),
                rs.mark.begin() + static_cast<std::ptrdiff_t>(b - rs.begin), kFree);
    }
    out.found.calls.resize(sizes[0]);
    out.found.branches.resize(sizes[1]);
    out.found.cond_branches.resize(sizes[2]);
    out.found.procs.resize(sizes[3]);
    out.found.follow.resize(sizes[4]);
    out.found.candidates.resize(sizes[5]);
    out.tables.resize(sizes[6]);
    std::vector<std::uint64_t> merged;
    std::merge(forced.begin(), forced.end(), more.begin(), more.end(), std::back_inserter(merged));
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    forced = std::move(merged);
  }
}

}  // namespace

std::vector<ProcStart> KnownStarts(const Image& image) {
  std::vector<ProcStart> starts;
  starts.reserve(image.procs.size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;  // [begin, end), sorted
  for (const CodeRegion& r : image.regions) regions.emplace_back(r.addr, r.addr + r.bytes.size());
  std::sort(regions.begin(), regions.end());
  auto in_code = [&](std::uint64_t addr) {
    auto it = std::upper_bound(regions.begin(), regions.end(), std::pair<std::uint64_t, std::uint64_t>(addr, ~0ULL));
    return it != regions.begin() && addr < std::prev(it)->second;
  };
  for (const ProcStart& p : image.procs) {
    if (in_code(p.addr)) starts.push_back(p);
  }
  // Earlier entries name a start first; a later one only fills a gap.
  std::stable_sort(starts.begin(), starts.end(),
                   [](const ProcStart& a, const ProcStart& b) { return a.addr < b.addr; });
  // Merged in place: the first `kept` are done.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    ProcStart& s = starts[i];
    if (kept > 0 && starts[kept - 1].addr == s.addr) {
      ProcStart& into = starts[kept - 1];
      if (into.name.empty()) into.name = std::move(s.name);
      into.size = std::max(into.size, s.size);
      continue;
    }
    if (kept != i) starts[kept] = std::move(s);
    ++kept;
  }
  starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(kept), starts.end());
  return starts;
}

void DecodeExtents(CodeMap& map, const Decoder& decoder, const std::vector<ProcStart>& starts, Found& found,
                   unsigned threads, bool matched) {
  // The stated extents, cut to their regions and merged where they
  // overlap; each is decoded from every start inside it to the next.
  std::vector<Extent> extents;
  for (const ProcStart& s : starts) {
    const RegionMap* rs = map.Find(s.addr);
    if (s.size == 0 || rs == nullptr) continue;
    const std::uint64_t end = s.addr + s.size < s.addr ? rs->end : std::min(rs->end, s.addr + s.size);
    if (!extents.empty() && s.addr < extents.back().end && map.Find(extents.back().begin) == rs) {
      extents.back().end = std::max(extents.back().end, end);
    } else {
      extents.push_back({s.addr, end});
    }
  }
  std::vector<Extent> pieces;
  std::size_t si = 0;
  for (const Extent& e : extents) {
    while (si < starts.size() && starts[si].addr <= e.begin) ++si;
    std::uint64_t a = e.begin;
    std::size_t sj = si;
    while (sj < starts.size() && starts[sj].addr < e.end) {
      pieces.push_back({a, starts[sj].addr});
      a = starts[sj++].addr;
    }
    pieces.push_back({a, e.end});
  }
  const auto units = Units(pieces.size(), [&](std::size_t i) { return pieces[i].end - pieces[i].begin; });
  std::vector<UnitFound> results(units.size());
  ParallelFor(units.size(), threads, [&](std::size_t u) {
    for (std::size_t i = units[u].first; i < units[u].second; ++i) {
      RegionMap* rs = map.Find(pieces[i].begin);
      DecodeLinear(map, *rs, decoder, pieces[i].begin, pieces[i].end, matched, results[u]);
    }
  });
  // The matched extents' tables are read once every one of their starts
  // is known, so that one without a bound ends where the next begins,
  // whichever unit found it. (The stated extents' are read unit after
  // unit, which lets such a table run on into one that a later unit read.)
  for (UnitFound& r : results) {
    for (auto& [table, bound] : r.tables) {
      if (matched && map.Find(table.addr) == nullptr) map.table_starts.insert(table.addr);
    }
  }
  for (UnitFound& r : results) {
    for (auto& [table, bound] : r.tables) {
      // Its cases lie in code decoded already: they are only labelled.
      if (table.listed = map.Find(table.addr) != nullptr; table.listed) continue;
      ReadTable(map, bound, table);
      if (!table.cases.empty()) {
        map.table_starts.insert(table.addr);
        found.tables.push_back(std::move(table));
      }
    }
    found.Append(std::move(r.found));
  }
}

void FollowExtents(CodeMap& map, const Decoder& decoder, const std::vector<ProcStart>& starts, Found& found,
                   unsigned threads, bool matched) {
  // The stated extents merged where they overlap, each with its starts.
  struct Piece {
    Extent extent;
    std::size_t first, last;  // its sized starts, [first, last) of `sized`
  };
  std::vector<const ProcStart*> sized;
  for (const ProcStart& s : starts) {
    const RegionMap* rs = map.Find(s.addr);
    if (s.size != 0 && rs != nullptr && s.addr + s.size > s.addr && s.addr + s.size <= rs->end) sized.push_back(&s);
  }
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < sized.size(); ++i) {
    const std::uint64_t a = sized[i]->addr;
    const std::uint64_t e = a + sized[i]->size;
    if (!pieces.empty() && a < pieces.back().extent.end) {
      pieces.back().extent.end = std::max(pieces.back().extent.end, e);
      pieces.back().last = i + 1;
    } else {
      pieces.push_back({{a, e}, i, i + 1});
    }
  }
  const auto units =
      Units(pieces.size(), [&](std::size_t i) { return pieces[i].extent.end - pieces[i].extent.begin; });
  std::vector<Found> results(units.size());
  ParallelFor(units.size(), threads, [&](std::size_t u) {
    Walker walker(map, decoder, results[u]);
    for (std::size_t i = units[u].first; i < units[u].second; ++i) {
      walker.Restrict(pieces[i].extent.begin, pieces[i].extent.end, matched);
      for (std::size_t k = pieces[i].first; k < pieces[i].last; ++k) walker.Follow(sized[k]->addr, 0);
    }
  });
  for (Found& r : results) found.Append(std::move(r));
}

}  // namespace maker::discovery
