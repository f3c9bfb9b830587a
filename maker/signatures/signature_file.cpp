// The signature file: a first line that names the format and its version,
// then variable-length numbers (7 bits a byte, low bits first), a table of
// where each unit and each function record starts (so that a reader finds
// them without a pass over the records, and checks them on several threads
// at once), and a checksum of all that went before at the end.
#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "maker/signatures/signatures.h"

namespace maker::signatures {

namespace {

constexpr std::string_view kMagic = "makelist signatures ";
constexpr std::uint64_t kVersion = 4;

// The checksum: four lanes of 64 bits, each taking every fourth word of 8
// bytes (little-endian) of each block of 32, as lane = rotl(lane + word *
// K2, 31) * K1; then the lanes summed rotated by 1, 7, 12 and 18 bits, the
// bytes after the last whole block each as h = (h ^ byte) * K3, the length
// added in by xor, and h ^= h >> 33; h *= K4; h ^= h >> 33; the low 32 bits
// of that. (Several times the speed of a CRC, which a file of megabytes
// read at each run notices.)
constexpr std::uint64_t kK1 = 0x9E3779B185EBCA87ull, kK2 = 0xC2B2AE3D27D4EB4Full, kK3 = 0x100000001B3ull,
                        kK4 = 0xFF51AFD7ED558CCDull;

std::uint64_t Rotl(std::uint64_t x, int r) { return x << r | x >> (64 - r); }

std::uint64_t Word(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

std::uint32_t Sum(std::span<const std::uint8_t> data) {
  std::uint64_t v[4] = {kK1, kK1 * 2, kK1 * 3, kK1 * 4};
  std::size_t i = 0;
  for (; i + 32 <= data.size(); i += 32) {
    for (int k = 0; k < 4; ++k) v[k] = Rotl(v[k] + Word(data.data() + i + 8 * k) * kK2, 31) * kK1;
  }
  std::uint64_t h = Rotl(v[0], 1) + Rotl(v[1], 7) + Rotl(v[2], 12) + Rotl(v[3], 18);
  for (; i < data.size(); ++i) h = (h ^ data[i]) * kK3;
  h ^= data.size();
  h ^= h >> 33;
  h *= kK4;
  h ^= h >> 33;
  return static_cast<std::uint32_t>(h);
}

void PutNumber(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(0x80 | (v & 0x7F));
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// A 32-bit word, little-endian.
void PutWord(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t WordAt(const std::uint8_t* p) {
  return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

void PutSigned(std::string& out, std::int64_t v) {
  PutNumber(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool AtEnd() const { return pos_ == data_.size(); }
  std::size_t Pos() const { return pos_; }
  void Seek(std::size_t pos) { pos_ = pos; }
  std::size_t Left() const { return data_.size() - pos_; }

  std::uint64_t Number() {
    // Most numbers take one byte.
    if (pos_ < data_.size() && data_[pos_] < 0x80) return data_[pos_++];
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (pos_ == data_.size()) throw SignatureError("truncated");
      const std::uint8_t b = data_[pos_++];
      if (shift == 63 && b > 1) throw SignatureError("damaged (a number too large)");
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  // A number no greater than max; what = what it counts, for the message.
  std::uint64_t Number(std::uint64_t max, const char* what) {
    const std::uint64_t v = Number();
    if (v > max) throw SignatureError(std::string("damaged (") + what + " out of bounds)");
    return v;
  }
  // A count of items each of which takes at least one byte more.
  std::size_t Count(const char* what) { return static_cast<std::size_t>(Number(Left(), what)); }
  std::int64_t Signed() {
    const std::uint64_t z = Number();
    return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
  }
  std::span<const std::uint8_t> Bytes(std::size_t n) {
    if (n > Left()) throw SignatureError("truncated");
    const auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

unsigned FieldBytes(RefKind k) { return k == RefKind::Absolute64 ? 8 : 4; }

}  // namespace

std::uint32_t Checksum(std::span<const std::uint8_t> data) { return Sum(data); }

std::string_view MachineName(std::uint16_t machine) {
  switch (machine) {
    case kMachineX86_64: return "x86-64";
    case kMachineI386: return "i386";
    default: return "";
  }
}

std::string Serialize(const SignatureFile& file) {
  std::string out(kMagic);
  out += std::to_string(kVersion) + "\n";
  PutNumber(out, file.machine);
  PutNumber(out, static_cast<std::uint8_t>(file.kind));
  PutNumber(out, file.names.size());
  for (const std::string& n : file.names) {
    PutNumber(out, n.size());
    out += n;
  }
  // Where the units and the functions start, for the table at the end.
  std::vector<std::size_t> unit_starts, function_starts;
  unit_starts.reserve(file.units.size());
  function_starts.reserve(file.functions.size());
  const std::size_t units_pos = out.size();
  PutNumber(out, file.units.size());
  for (const Unit& u : file.units) {
    unit_starts.push_back(out.size());
    PutNumber(out, u.name);
    PutNumber(out, u.across ? 1 : 0);
    PutNumber(out, u.sections.size());
    for (const Unit::Section& sec : u.sections) {
      PutNumber(out, sec.size);
      PutNumber(out, static_cast<std::uint64_t>(sec.align) << 1 | (sec.comdat ? 1 : 0));
    }
    PutNumber(out, u.functions.size());
    for (const Placement& f : u.functions) {
      PutNumber(out, f.unit);
      PutNumber(out, f.section);
      PutNumber(out, f.run);
      PutNumber(out, f.offset);
    }
  }
  const std::size_t functions_pos = out.size();
  PutNumber(out, file.functions.size());
  for (const Function& f : file.functions) {
    function_starts.push_back(out.size());
    const std::size_t len = f.bytes.size();
    PutNumber(out, len);
    // The masked runs: the unmasked bytes before each, and its length.
    std::string runs;
    std::size_t count = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < len;) {
      if (!f.mask[i]) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < len && f.mask[j]) ++j;
      PutNumber(runs, i - last);
      PutNumber(runs, j - i);
      ++count;
      last = i = j;
    }
    PutNumber(out, count);
    out += runs;
    for (std::size_t i = 0; i < len; ++i) {
      if (!f.mask[i]) out += static_cast<char>(f.bytes[i]);
    }
    PutNumber(out, f.names.size());
    for (std::uint32_t n : f.names) PutNumber(out, n);
    PutNumber(out, f.refs.size());
    std::uint32_t at = 0;
    for (const Reference& r : f.refs) {
      PutNumber(out, r.offset - at);
      at = r.offset;
      out += static_cast<char>(r.kind);
      PutSigned(out, r.addend);
      PutNumber(out, r.name);
    }
    PutNumber(out, f.placements.size() << 1 | (f.more_placements ? 1 : 0));
    for (const Placement& p : f.placements) {
      PutNumber(out, p.unit);
      PutNumber(out, p.section);
      PutNumber(out, p.run);
      PutNumber(out, p.offset);
    }
  }
  if (out.size() + 4 * (unit_starts.size() + function_starts.size()) + 20 > 0xFFFFFFFFu) {
    throw SignatureError("more signatures than a file of 4 GiB holds");
  }
  for (std::size_t at : unit_starts) PutWord(out, at);
  for (std::size_t at : function_starts) PutWord(out, at);
  PutWord(out, units_pos);
  PutWord(out, functions_pos);
  PutWord(out, unit_starts.size());
  PutWord(out, function_starts.size());
  const std::uint32_t crc = Sum(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
  return out;
}

namespace {

// Files of at least this many bytes have their checksum computed on a
// thread of its own.
constexpr std::size_t kChecksumAside = 256 * 1024;

// What a scan of a file's body records: the names, where each unit and
// each function stands. Positions are from the start of the file.
struct Tables {
  std::vector<std::string_view> names;
  std::vector<std::uint32_t> units;
  std::vector<LoadedFile::Head> functions;
  std::uint16_t machine = 0;
  ObjectKind kind = ObjectKind::Elf;
};

// Files of at least this many functions have their records checked on
// several threads, each a run of them.
constexpr std::size_t kFunctionsAside = 1024;
constexpr unsigned kMaxCheckThreads = 4;

// Checks one function record, which must fill [its start, the reader's
// end) exactly, and fills in its head; returns its length.
std::size_t ScanFunction(Reader& in, std::size_t names, std::size_t units,
                         const std::vector<std::uint32_t>& unit_sections, LoadedFile::Head& h) {
  const std::size_t len = static_cast<std::size_t>(in.Number(kMaxLength, "function length"));
  if (len == 0) throw SignatureError("damaged (a function of no bytes)");
  h.length = static_cast<std::uint32_t>(len);
  const std::size_t runs = in.Count("masked run count");
  h.run_count = static_cast<std::uint32_t>(runs);
  h.runs = static_cast<std::uint32_t>(in.Pos());
  std::size_t at = 0;
  std::size_t masked = 0;
  // The first 16 bytes: which are plain, filled in below.
  std::uint32_t head_mask = 0;
  for (std::size_t i = 0; i < runs; ++i) {
    const std::uint64_t gap = in.Number();
    const std::uint64_t run = in.Number();
    if (run == 0 || gap > len - at || run > len - at - gap) throw SignatureError("damaged (a masked run out of bounds)");
    for (std::size_t b = at + gap; b < std::min<std::size_t>(16, at + gap + run); ++b) head_mask |= 1u << b;
    at += gap + run;
    masked += run;
  }
  h.plain_count = static_cast<std::uint32_t>(len - masked);
  h.plain = static_cast<std::uint32_t>(in.Pos());
  const auto plain = in.Bytes(len - masked);
  std::uint8_t head[16] = {}, care[16] = {};
  for (std::size_t b = 0, taken = 0; b < std::min<std::size_t>(16, len); ++b) {
    if (head_mask & (1u << b)) continue;
    head[b] = plain[taken++];
    care[b] = 0xFF;
  }
  h.head[0] = Word(head);
  h.head[1] = Word(head + 8);
  h.care[0] = Word(care);
  h.care[1] = Word(care + 8);
  h.record = static_cast<std::uint32_t>(in.Pos());
  const std::size_t n = in.Count("name count");
  if (n == 0) throw SignatureError("damaged (a function without a name)");
  if (names == 0) throw SignatureError("damaged (name index out of bounds)");
  for (std::size_t i = 0; i < n; ++i) in.Number(names - 1, "name index");
  const std::size_t refs = in.Count("reference count");
  std::uint64_t ref_offset = 0;
  for (std::size_t i = 0; i < refs; ++i) {
    ref_offset += in.Number(len, "reference offset");
    const std::uint64_t rk = in.Number(3, "reference kind");
    if (rk == 0) throw SignatureError("damaged (reference kind out of bounds)");
    if (ref_offset + FieldBytes(static_cast<RefKind>(rk)) > len) {
      throw SignatureError("damaged (a reference past the function's end)");
    }
    in.Signed();
    in.Number(names - 1, "name index");
  }
  const std::uint64_t place_word = in.Number(2 * kMaxPlacements + 1, "placement count");
  const std::size_t places = static_cast<std::size_t>(place_word >> 1);
  if (places != 0 && units == 0) throw SignatureError("damaged (unit index out of bounds)");
  for (std::size_t i = 0; i < places; ++i) {
    const std::uint64_t unit = in.Number(units - 1, "unit index");
    // A section of that unit (a function may stand in a unit without
    // sections, where its place tells nothing).
    if (unit_sections[unit] != 0) in.Number(unit_sections[unit] - 1, "section");
    else in.Number(0xFFFFFFFFu, "section");
    in.Number(0xFFFFFFFFu, "run");
    in.Number(0xFFFFFFFFu, "unit offset");
  }
  if (!in.AtEnd()) throw SignatureError("damaged (a function record and the table of where they start disagree)");
  return len;
}

// Checks what follows the first line (from `start`), up to the checksum
// (at body_end), and scans it into t. Positions are from the start of the
// file.
void ScanBody(std::span<const std::uint8_t> data, std::size_t start, std::size_t body_end, Tables& t) {
  if (data.size() > 0xFFFFFFFFu) throw SignatureError("damaged (larger than 4 GiB)");
  // The table at the end: where each unit and each function starts, where
  // the units and the functions begin, and how many of each.
  if (body_end - start < 16) throw SignatureError("truncated");
  const std::uint8_t* tail = data.data() + body_end - 16;
  const std::size_t units_pos = WordAt(tail), functions_pos = WordAt(tail + 4);
  const std::size_t unit_count = WordAt(tail + 8), function_count = WordAt(tail + 12);
  const std::uint64_t table_bytes = 4 * (static_cast<std::uint64_t>(unit_count) + function_count);
  if (table_bytes > body_end - 16 - start) throw SignatureError("damaged (its table of records out of bounds)");
  const std::size_t table_pos = body_end - 16 - static_cast<std::size_t>(table_bytes);
  const std::uint8_t* unit_at = data.data() + table_pos;
  const std::uint8_t* function_at = unit_at + 4 * unit_count;
  if (units_pos < start || functions_pos < units_pos || functions_pos > table_pos) {
    throw SignatureError("damaged (its table of records out of bounds)");
  }
  const auto disagree = [] { return SignatureError("damaged (its records and the table of where they start disagree)"); };

  Reader in(data.first(units_pos));
  in.Seek(start);
  const std::uint64_t machine = in.Number(0xFFFF, "machine");
  if (MachineName(static_cast<std::uint16_t>(machine)).empty()) {
    throw SignatureError("signatures for machine " + std::to_string(machine) + ", which makelist does not know");
  }
  t.machine = static_cast<std::uint16_t>(machine);
  const std::uint64_t kind = in.Number(2, "object kind");
  if (kind == 0) throw SignatureError("damaged (object kind out of bounds)");
  t.kind = static_cast<ObjectKind>(kind);
  const std::size_t names = in.Count("name count");
  t.names.reserve(names);
  for (std::size_t i = 0; i < names; ++i) {
    const std::size_t n = static_cast<std::size_t>(in.Number(kMaxName, "name length"));
    if (n == 0) throw SignatureError("damaged (an empty name)");
    const auto b = in.Bytes(n);
    t.names.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (!in.AtEnd()) throw disagree();

  Reader unit_in(data.first(functions_pos));
  unit_in.Seek(units_pos);
  const std::size_t units = unit_in.Count("unit count");
  if (units != unit_count) throw disagree();
  t.units.reserve(units);
  std::vector<std::uint32_t> unit_sections;  // how many sections each unit has
  unit_sections.reserve(units);
  std::uint64_t max_function = 0;
  bool any_function = false;
  for (std::size_t i = 0; i < units; ++i) {
    if (unit_in.Pos() != WordAt(unit_at + 4 * i)) throw disagree();
    t.units.push_back(static_cast<std::uint32_t>(unit_in.Pos()));
    if (names == 0) throw SignatureError("damaged (name index out of bounds)");
    unit_in.Number(names - 1, "name index");
    unit_in.Number(1, "unit flags");
    const std::size_t secs = unit_in.Count("section count");
    if (secs > 0xFFFFFFFFu) throw SignatureError("damaged (section count out of bounds)");
    unit_sections.push_back(static_cast<std::uint32_t>(secs));
    for (std::size_t k = 0; k < secs; ++k) {
      unit_in.Number(0xFFFFFFFFu, "section size");
      unit_in.Number(63, "section alignment");
    }
    const std::size_t fns = unit_in.Count("unit function count");
    if (fns != 0 && secs == 0) throw SignatureError("damaged (section out of bounds)");
    std::uint64_t last_offset = 0;
    std::uint64_t last_section = 0;
    for (std::size_t k = 0; k < fns; ++k) {
      const std::uint64_t f = unit_in.Number(0xFFFFFFFFu, "function index");
      max_function = std::max(max_function, f);
      any_function = true;
      const std::uint64_t section = unit_in.Number(secs - 1, "section");
      unit_in.Number(0xFFFFFFFFu, "run");
      const std::uint64_t off = unit_in.Number(0xFFFFFFFFu, "unit offset");
      // In order of their offsets (and so of their sections), which is
      // what finding a section's functions relies on.
      if (off < last_offset || section < last_section) throw SignatureError("damaged (a unit's functions out of order)");
      last_offset = off;
      last_section = section;
    }
  }
  if (!unit_in.AtEnd()) throw disagree();

  Reader count_in(data.first(table_pos));
  count_in.Seek(functions_pos);
  const std::size_t functions = count_in.Count("function count");
  if (functions != function_count) throw disagree();
  if (any_function && max_function >= functions) throw SignatureError("damaged (function index out of bounds)");
  // Where each record starts, in order; each ends where the next starts.
  std::vector<std::uint32_t> starts(functions + 1);
  for (std::size_t k = 0; k < functions; ++k) {
    starts[k] = WordAt(function_at + 4 * k);
    if (k != 0 && starts[k] <= starts[k - 1]) throw disagree();
  }
  starts[functions] = static_cast<std::uint32_t>(table_pos);
  if (functions != 0 && (starts[0] != count_in.Pos() || starts[functions - 1] >= table_pos)) throw disagree();
  if (functions == 0 && count_in.Pos() != table_pos) throw disagree();
  t.functions.resize(functions);
  // The functions in runs, each run on a thread of its own where there are
  // many; the first fault (of the earliest run) is the one told.
  unsigned runs = 1;
  if (functions >= kFunctionsAside) runs = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxCheckThreads);
  std::vector<std::uint64_t> run_bytes(runs, 0);
  std::vector<std::exception_ptr> run_fault(runs);
  const auto check_run = [&](unsigned r) {
    try {
      std::uint64_t bytes = 0;
      for (std::size_t k = functions * r / runs; k < functions * (r + 1) / runs; ++k) {
        Reader fn(data.first(starts[k + 1]));
        fn.Seek(starts[k]);
        bytes += ScanFunction(fn, names, units, unit_sections, t.functions[k]);
      }
      run_bytes[r] = bytes;
    } catch (...) {
      run_fault[r] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned r = 1; r < runs; ++r) {
    try {
      pool.emplace_back(check_run, r);
    } catch (const std::system_error&) {
      check_run(r);  // no thread to be had: checked here
    }
  }
  check_run(0);
  for (std::thread& th : pool) th.join();
  for (const std::exception_ptr& e : run_fault) {
    if (e) std::rethrow_exception(e);
  }
  // Masked bytes take no room in the file: their share is bounded, so that
  // a small file cannot ask for much memory.
  const std::uint64_t byte_budget = 8 * static_cast<std::uint64_t>(data.size()) + kMaxLength;
  std::uint64_t bytes_total = 0;
  for (std::uint64_t b : run_bytes) bytes_total += b;
  if (bytes_total > byte_budget) throw SignatureError("damaged (more masked bytes than a signature file holds)");
}

// Checks a whole file (its first line, its checksum, its body) and scans
// its body into t.
void Check(std::span<const std::uint8_t> data, Tables& t) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (!text.starts_with(kMagic)) throw SignatureError("not a makelist signature file");
  const std::size_t eol = text.find('\n');
  if (eol == std::string_view::npos || eol - kMagic.size() > 8) throw SignatureError("truncated");
  const std::string_view version = text.substr(kMagic.size(), eol - kMagic.size());
  if (version != std::to_string(kVersion)) {
    throw SignatureError("made by another version of makelist (signature format " + std::string(version) +
                         ", this one reads " + std::to_string(kVersion) + "): make it anew with --make-signatures");
  }
  if (data.size() < eol + 1 + 4) throw SignatureError("truncated");
  const std::size_t body_end = data.size() - 4;
  std::uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(data[body_end + i]) << (8 * i);
  // The checksum is computed beside the reading, which is bounded for any
  // bytes; its mismatch is what a damaged file is told by, before any
  // fault the reading found.
  const std::span<const std::uint8_t> body = data.first(body_end);
  const auto check = [body, stored] { return Sum(body) == stored; };
  std::future<bool> intact;
  if (body.size() >= kChecksumAside) {
    try {
      intact = std::async(std::launch::async, check);
    } catch (const std::system_error&) {
      // No thread to be had: computed after the reading.
    }
  }
  if (!intact.valid()) intact = std::async(std::launch::deferred, check);
  const auto damaged = [] { return SignatureError("damaged or truncated (its checksum does not match)"); };
  try {
    ScanBody(data, eol + 1, body_end, t);
  } catch (const SignatureError&) {
    if (!intact.get()) throw damaged();
    throw;
  } catch (...) {
    intact.wait();
    throw;
  }
  if (!intact.get()) throw damaged();
}

// A number at `at` of bytes already checked.
std::uint64_t NumberAt(const std::vector<std::uint8_t>& b, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t x = b[at++];
    v |= static_cast<std::uint64_t>(x & 0x7F) << shift;
    if (!(x & 0x80)) return v;
  }
}

// A placement as the file holds it (four numbers), read from pos on.
Placement PlacementAt(const std::vector<std::uint8_t>& bytes, std::size_t& pos) {
  Placement p;
  p.unit = static_cast<std::uint32_t>(NumberAt(bytes, pos));
  p.section = static_cast<std::uint32_t>(NumberAt(bytes, pos));
  p.run = static_cast<std::uint32_t>(NumberAt(bytes, pos));
  p.offset = static_cast<std::uint32_t>(NumberAt(bytes, pos));
  return p;
}

}  // namespace

LoadedFile::LoadedFile(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
  Tables t;
  Check(bytes_, t);
  machine = t.machine;
  kind = t.kind;
  names_ = std::move(t.names);
  units_ = std::move(t.units);
  functions_ = std::move(t.functions);
}

bool LoadedFile::SameBytes(std::uint32_t a, std::uint32_t b) const {
  const Head& x = functions_[a];
  const Head& y = functions_[b];
  if (x.length != y.length || x.run_count != y.run_count || x.plain_count != y.plain_count ||
      x.record - x.runs != y.record - y.runs) {
    return false;
  }
  return std::equal(bytes_.begin() + x.runs, bytes_.begin() + x.record, bytes_.begin() + y.runs);
}

std::size_t LoadedFile::MatchLength(std::uint32_t k, const std::uint8_t* code, std::size_t avail,
                                    std::uint64_t& budget) const {
  const Head& h = functions_[k];
  std::size_t at = 0;
  std::size_t runs_at = h.runs;
  const std::uint8_t* plain = bytes_.data() + h.plain;
  const std::size_t len = std::min<std::size_t>(h.length, avail);
  for (std::uint32_t r = 0; r <= h.run_count; ++r) {
    std::size_t gap = h.length - at, run = 0;
    if (r < h.run_count) {
      gap = static_cast<std::size_t>(NumberAt(bytes_, runs_at));
      run = static_cast<std::size_t>(NumberAt(bytes_, runs_at));
    }
    // The plain bytes before the run.
    const std::size_t stop = std::min(at + gap, len);
    const std::size_t want = stop > at ? stop - at : 0;
    if (want >= budget) {
      budget = 0;
      return at;
    }
    budget -= want + 1;
    const auto diff = std::mismatch(plain, plain + want, code + at);
    if (diff.first != plain + want) return at + static_cast<std::size_t>(diff.first - plain);
    plain += want;
    at += want;
    if (at >= len) return at;
    at += run;
    if (at >= len) return len;
  }
  return at;
}

bool LoadedFile::AnyName(std::uint32_t k, bool (*pred)(std::string_view)) const {
  std::size_t pos = functions_[k].record;
  const std::size_t n = static_cast<std::size_t>(NumberAt(bytes_, pos));
  for (std::size_t i = 0; i < n; ++i) {
    const auto name = static_cast<std::size_t>(NumberAt(bytes_, pos));
    if (name < names_.size() && pred(names_[name])) return true;
  }
  return false;
}

Function LoadedFile::Decode(std::uint32_t k, bool with_bytes) const {
  const Head& h = functions_[k];
  Function f;
  if (with_bytes) {
    f.bytes.assign(h.length, 0);
    f.mask.assign(h.length, false);
    std::size_t at = 0, runs_at = h.runs;
    const std::uint8_t* plain = bytes_.data() + h.plain;
    for (std::uint32_t r = 0; r <= h.run_count; ++r) {
      std::size_t gap = h.length - at, run = 0;
      if (r < h.run_count) {
        gap = static_cast<std::size_t>(NumberAt(bytes_, runs_at));
        run = static_cast<std::size_t>(NumberAt(bytes_, runs_at));
      }
      std::copy_n(plain, gap, f.bytes.begin() + static_cast<std::ptrdiff_t>(at));
      plain += gap;
      at += gap;
      std::fill_n(f.mask.begin() + static_cast<std::ptrdiff_t>(at), run, true);
      at += run;
    }
  }
  std::size_t pos = h.record;
  const std::size_t n = static_cast<std::size_t>(NumberAt(bytes_, pos));
  for (std::size_t i = 0; i < n; ++i) f.names.push_back(static_cast<std::uint32_t>(NumberAt(bytes_, pos)));
  const std::size_t refs = static_cast<std::size_t>(NumberAt(bytes_, pos));
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < refs; ++i) {
    Reference r;
    offset += NumberAt(bytes_, pos);
    r.offset = static_cast<std::uint32_t>(offset);
    r.kind = static_cast<RefKind>(NumberAt(bytes_, pos));
    const std::uint64_t z = NumberAt(bytes_, pos);
    r.addend = static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
    r.name = static_cast<std::uint32_t>(NumberAt(bytes_, pos));
    f.refs.push_back(r);
  }
  const std::uint64_t place_word = NumberAt(bytes_, pos);
  f.more_placements = (place_word & 1) != 0;
  for (std::size_t i = 0; i < (place_word >> 1); ++i) {
    f.placements.push_back(PlacementAt(bytes_, pos));
  }
  return f;
}

Unit LoadedFile::DecodeUnit(std::uint32_t k) const {
  Unit u;
  std::size_t pos = units_[k];
  u.name = static_cast<std::uint32_t>(NumberAt(bytes_, pos));
  u.across = NumberAt(bytes_, pos) == 1;
  const std::size_t secs = static_cast<std::size_t>(NumberAt(bytes_, pos));
  u.sections.reserve(secs);
  for (std::size_t i = 0; i < secs; ++i) {
    Unit::Section sec;
    sec.size = static_cast<std::uint32_t>(NumberAt(bytes_, pos));
    const std::uint64_t a = NumberAt(bytes_, pos);
    sec.align = static_cast<std::uint8_t>(a >> 1);
    sec.comdat = (a & 1) != 0;
    u.sections.push_back(sec);
  }
  const std::size_t fns = static_cast<std::size_t>(NumberAt(bytes_, pos));
  u.functions.reserve(fns);
  for (std::size_t i = 0; i < fns; ++i) {
    u.functions.push_back(PlacementAt(bytes_, pos));
  }
  return u;
}

SignatureFile LoadedFile::ToFile() const {
  SignatureFile file;
  file.machine = machine;
  file.kind = kind;
  for (std::string_view n : names_) file.names.emplace_back(n);
  for (std::uint32_t k = 0; k < units_.size(); ++k) file.units.push_back(DecodeUnit(k));
  for (std::uint32_t k = 0; k < functions_.size(); ++k) file.functions.push_back(Decode(k));
  return file;
}

SignatureFile Parse(std::span<const std::uint8_t> data) {
  return LoadedFile(std::vector<std::uint8_t>(data.begin(), data.end())).ToFile();
}

}  // namespace maker::signatures
