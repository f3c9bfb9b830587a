// The signature file: a first line that names the format and its version,
// then variable-length numbers (7 bits a byte, low bits first), and a
// CRC-32 of all that went before at the end.
#include <algorithm>
#include <array>
#include <bit>
#include <future>
#include <string>
#include <system_error>

#include "maker/signatures/signatures.h"

namespace maker::signatures {

namespace {

constexpr std::string_view kMagic = "makelist signatures ";
constexpr std::uint64_t kVersion = 2;

// CRC-32 (the polynomial of zip and PNG), eight bytes a step.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

CrcTables MakeCrcTables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  static const CrcTables t = MakeCrcTables();
  std::uint32_t c = 0xFFFFFFFFu;
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    const std::uint32_t lo = c ^ (data[i] | data[i + 1] << 8 | data[i + 2] << 16 | static_cast<std::uint32_t>(data[i + 3]) << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][data[i + 4]] ^
        t[2][data[i + 5]] ^ t[1][data[i + 6]] ^ t[0][data[i + 7]];
  }
  for (; i < data.size(); ++i) c = t[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutNumber(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(0x80 | (v & 0x7F));
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void PutSigned(std::string& out, std::int64_t v) {
  PutNumber(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool AtEnd() const { return pos_ == data_.size(); }
  std::size_t Left() const { return data_.size() - pos_; }

  std::uint64_t Number() {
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

std::uint32_t Checksum(std::span<const std::uint8_t> data) { return Crc32(data); }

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
  PutNumber(out, file.units.size());
  for (const Unit& u : file.units) {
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
  PutNumber(out, file.functions.size());
  for (const Function& f : file.functions) {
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
  const std::uint32_t crc = Crc32(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
  return out;
}

namespace {
SignatureFile ParseBody(std::span<const std::uint8_t> data, std::size_t file_size);
// Files of at least this many bytes have their checksum computed on a
// thread of its own.
constexpr std::size_t kChecksumAside = 256 * 1024;
}  // namespace

SignatureFile Parse(std::span<const std::uint8_t> data) {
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
  const auto check = [body, stored] { return Crc32(body) == stored; };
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
  SignatureFile file;
  try {
    file = ParseBody(data.subspan(eol + 1, body_end - eol - 1), data.size());
  } catch (const SignatureError&) {
    if (!intact.get()) throw damaged();
    throw;
  } catch (...) {
    intact.wait();
    throw;
  }
  if (!intact.get()) throw damaged();
  return file;
}

namespace {

// What follows the first line, up to the checksum; file_size bounds what
// the masked bytes may ask for.
SignatureFile ParseBody(std::span<const std::uint8_t> data, std::size_t file_size) {
  Reader in(data);
  SignatureFile file;
  file.machine = static_cast<std::uint16_t>(in.Number(0xFFFF, "machine"));
  if (MachineName(file.machine).empty()) {
    throw SignatureError("signatures for machine " + std::to_string(file.machine) + ", which makelist does not know");
  }
  const std::uint64_t kind = in.Number(2, "object kind");
  if (kind == 0) throw SignatureError("damaged (object kind out of bounds)");
  file.kind = static_cast<ObjectKind>(kind);
  const std::size_t names = in.Count("name count");
  file.names.reserve(names);
  for (std::size_t i = 0; i < names; ++i) {
    const std::size_t n = static_cast<std::size_t>(in.Number(kMaxName, "name length"));
    if (n == 0) throw SignatureError("damaged (an empty name)");
    const auto b = in.Bytes(n);
    file.names.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  }
  const std::size_t units = in.Count("unit count");
  file.units.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    Unit u;
    if (names == 0) throw SignatureError("damaged (name index out of bounds)");
    u.name = static_cast<std::uint32_t>(in.Number(names - 1, "name index"));
    u.across = in.Number(1, "unit flags") == 1;
    const std::size_t secs = in.Count("section count");
    u.sections.reserve(secs);
    for (std::size_t k = 0; k < secs; ++k) {
      Unit::Section sec;
      sec.size = static_cast<std::uint32_t>(in.Number(0xFFFFFFFFu, "section size"));
      const std::uint64_t a = in.Number(63, "section alignment");
      sec.align = static_cast<std::uint8_t>(a >> 1);
      sec.comdat = (a & 1) != 0;
      u.sections.push_back(sec);
    }
    const std::size_t fns = in.Count("unit function count");
    u.functions.reserve(fns);
    for (std::size_t k = 0; k < fns; ++k) {
      Placement f;
      f.unit = static_cast<std::uint32_t>(in.Number(0xFFFFFFFFu, "function index"));  // checked below
      f.section = static_cast<std::uint32_t>(in.Number(secs == 0 ? 0 : secs - 1, "section"));
      if (secs == 0) throw SignatureError("damaged (section out of bounds)");
      f.run = static_cast<std::uint32_t>(in.Number(0xFFFFFFFFu, "run"));
      f.offset = static_cast<std::uint32_t>(in.Number(0xFFFFFFFFu, "unit offset"));
      u.functions.push_back(f);
    }
    file.units.push_back(u);
  }
  const std::size_t functions = in.Count("function count");
  // Masked bytes take no room in the file: their share is bounded, so that
  // a small file cannot ask for much memory.
  const std::uint64_t byte_budget = 8 * static_cast<std::uint64_t>(file_size) + kMaxLength;
  std::uint64_t bytes_total = 0;
  file.functions.reserve(std::min<std::size_t>(functions, in.Left() / 4 + 1));
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t k = 0; k < functions; ++k) {
    Function f;
    const std::size_t len = static_cast<std::size_t>(in.Number(kMaxLength, "function length"));
    if (len == 0) throw SignatureError("damaged (a function of no bytes)");
    bytes_total += len;
    if (bytes_total > byte_budget) throw SignatureError("damaged (more masked bytes than a signature file holds)");
    f.bytes.assign(len, 0);
    f.mask.assign(len, 0);
    const std::size_t runs = in.Count("masked run count");
    std::size_t at = 0;
    std::size_t masked = 0;
    spans.clear();  // the masked runs: [first, end)
    for (std::size_t i = 0; i < runs; ++i) {
      const std::uint64_t gap = in.Number();
      const std::uint64_t run = in.Number();
      if (run == 0 || gap > len - at || run > len - at - gap) throw SignatureError("damaged (a masked run out of bounds)");
      at += gap;
      std::fill_n(f.mask.begin() + static_cast<std::ptrdiff_t>(at), run, true);
      spans.emplace_back(at, at + run);
      at += run;
      masked += run;
    }
    // The plain bytes go between the runs, a stretch at a time.
    const auto plain = in.Bytes(len - masked);
    std::size_t from = 0, taken = 0;
    spans.emplace_back(len, len);
    for (const auto& [first, end] : spans) {
      std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(taken), first - from,
                  f.bytes.begin() + static_cast<std::ptrdiff_t>(from));
      taken += first - from;
      from = end;
    }
    const std::size_t n = in.Count("name count");
    if (n == 0) throw SignatureError("damaged (a function without a name)");
    if (names == 0) throw SignatureError("damaged (name index out of bounds)");
    f.names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) f.names.push_back(static_cast<std::uint32_t>(in.Number(names - 1, "name index")));
    const std::size_t refs = in.Count("reference count");
    f.refs.reserve(refs);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < refs; ++i) {
      Reference r;
      offset += in.Number(len, "reference offset");
      const std::uint64_t kind = in.Number(3, "reference kind");
      if (kind == 0) throw SignatureError("damaged (reference kind out of bounds)");
      r.kind = static_cast<RefKind>(kind);
      if (offset + FieldBytes(r.kind) > len) throw SignatureError("damaged (a reference past the function's end)");
      r.offset = static_cast<std::uint32_t>(offset);
      r.addend = in.Signed();
      r.name = static_cast<std::uint32_t>(in.Number(names - 1, "name index"));
      f.refs.push_back(r);
    }
    const std::uint64_t place_word = in.Number(2 * kMaxPlacements + 1, "placement count");
    const std::size_t places = static_cast<std::size_t>(place_word >> 1);
    f.more_placements = (place_word & 1) != 0;
    if (places != 0 && units == 0) throw SignatureError("damaged (unit index out of bounds)");
    f.placements.reserve(places);
    for (std::size_t i = 0; i < places; ++i) {
      Placement p;
      p.unit = static_cast<std::uint32_t>(in.Number(units - 1, "unit index"));
      p.section = static_cast<std::uint32_t>(in.Number(0xFFFFFFFFu, "section"));
      p.run = static_cast<std::uint32_t>(in.Number(0xFFFFFFFFu, "run"));
      p.offset = static_cast<std::uint32_t>(in.Number(0xFFFFFFFFu, "unit offset"));
      f.placements.push_back(p);
    }
    file.functions.push_back(std::move(f));
  }
  if (!in.AtEnd()) throw SignatureError("damaged (bytes after the last function)");
  for (const Unit& u : file.units) {
    for (const Placement& f : u.functions) {
      if (f.unit >= file.functions.size()) throw SignatureError("damaged (function index out of bounds)");
    }
  }
  return file;
}

}  // namespace

}  // namespace maker::signatures
