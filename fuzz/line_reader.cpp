// Fuzz target: the listing reader against a model of the line rules.
//
// Input layout: FILE OPS N, where N (the last byte) is the length of OPS.
// The first byte of OPS is a shape byte: with its top bit set, FILE is
// repeated to a length around 64 KiB or 128 KiB, so that lines, CR LF
// pairs and byte-mode blocks straddle the reader's buffer boundaries; with
// bit 5 set, the listing is read from a pipe, as the batch tools read a
// stream. The rest of OPS is a sequence of operations on the listing.
// Every result, every failure message and every read position is compared
// with a model that works on the whole byte string in memory.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/scratch_file.h"
#include "listing/failure.h"
#include "listing/listing.h"

namespace {

using listing::Offset;

constexpr unsigned char kCR = 13;
constexpr unsigned char kLF = 10;
constexpr unsigned char kSub = 0x1A;

// The model needs no coverage feedback of its own; without it the fuzzer
// spends its time in the reader rather than in this byte loop.
#if defined(__clang__)
#define MODEL_CODE __attribute__((no_sanitize("coverage"), noinline))
#else
#define MODEL_CODE
#endif

// The line rules, written for clarity over the whole file.
struct Model {
  explicit Model(std::string_view bytes) : data(bytes), collected(bytes.size(), '\0') {}

  std::string_view data;
  Offset pos = 0;
  std::string collected;  // room for the longest possible line

  Offset Length() const { return static_cast<Offset>(data.size()); }
  MODEL_CODE unsigned char At(Offset p) const { return static_cast<unsigned char>(data[static_cast<std::size_t>(p)]); }

  // Nothing left, or the next byte is the end-of-data byte.
  MODEL_CODE bool AtEnd() const { return pos >= Length() || At(pos) == kSub; }
  bool Exhausted() const { return pos + 1 >= Length(); }

  // The line, or nothing when the read fails ("Input past end of file").
  MODEL_CODE std::optional<std::string> ReadLine() {
    if (AtEnd()) return std::nullopt;
    char* line = collected.data();
    std::size_t n = 0;  // bytes collected
    while (pos < Length()) {
      unsigned char c = At(pos);
      if (c == kSub) break;  // the position stays on it
      ++pos;
      if (c == 0) continue;  // skipped, not collected
      if (c == kCR && !(n > 0 && static_cast<unsigned char>(line[n - 1]) == kLF)) {
        if (pos < Length() && At(pos) == kLF) ++pos;
        break;
      }
      line[n++] = static_cast<char>(c);
    }
    return std::string(line, n);
  }

  unsigned char ReadByte() {
    unsigned char c = pos < Length() ? At(pos) : kSub;
    ++pos;
    return c;
  }
};

[[noreturn]] void Mismatch(const char* what, long long got, long long want, Offset pos) {
  std::fprintf(stderr, "line_reader: %s: got %lld, model %lld (model position %lld)\n", what, got, want,
               static_cast<long long>(pos));
  std::abort();
}

void PrintHex(const char* label, std::string_view s) {
  std::fprintf(stderr, "  %s (%zu bytes):", label, s.size());
  for (std::size_t i = 0; i < s.size() && i < 96; ++i) std::fprintf(stderr, " %02x", static_cast<unsigned char>(s[i]));
  std::fprintf(stderr, "%s\n", s.size() > 96 ? " ..." : "");
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "line_reader: %s\n", what);
    std::abort();
  }
}

void CheckPos(const listing::Listing& lst, const Model& model, const char* after) {
  if (lst.GetPos() != model.pos) Mismatch(after, lst.GetPos(), model.pos, model.pos);
}

// Runs f, which should fail with `message`.
template <typename F>
void ExpectFailure(F&& f, std::string_view message, listing::Module module, const char* what) {
  try {
    f();
  } catch (const listing::Failure& failure) {
    Check(failure.what() == message, what);
    Check(failure.module() == module, what);
    return;
  }
  Check(false, what);
}

// A read position for SetPos: near the start, spread over the listing,
// at its edges, around the reader's 64 KiB buffer size, negative, or far
// beyond the end.
Offset PickPos(unsigned char b, Offset length) {
  if (b < 0x80) return static_cast<Offset>(b) % (length + 3);
  if (b < 0xC0) return static_cast<Offset>(b - 0x80) * (length + 1) / 0x3F;
  switch (b & 7) {
    case 0: return -1;
    case 1: return -static_cast<Offset>(b);
    case 2: return length;
    case 3: return length > 0 ? length - 1 : 0;
    case 4: return length + 1;
    case 5: return (Offset{1} << 32) + b;
    case 6: return (Offset{64} << 10) + ((b >> 3) & 7) - 4;
    default: return length > 1 ? length - 2 : 0;
  }
}

// A pipe that holds the whole file, its writing end closed: a stream
// that ends where the file does.
class FilledPipe {
 public:
  explicit FilledPipe(std::string_view bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_ = fds[0];
    // Room for the largest file at once, so that writing never waits.
    if (::fcntl(fds[1], F_SETPIPE_SZ, 1 << 18) < static_cast<int>(bytes.size())) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t r = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (r <= 0) std::abort();
      done += static_cast<std::size_t>(r);
    }
    ::close(fds[1]);
  }
  ~FilledPipe() { ::close(read_); }
  FilledPipe(const FilledPipe&) = delete;
  FilledPipe& operator=(const FilledPipe&) = delete;

  std::string name() const { return "/proc/self/fd/" + std::to_string(read_); }

 private:
  int read_ = -1;
};

void RunOps(listing::Listing& lst, Model& model, std::string_view ops, bool stream) {
  listing::Mode mode = listing::Mode::Line;
  lst.OpenListing(mode);
  CheckPos(lst, model, "position after OpenListing");
  if (!stream) Check(lst.ListingLength() == model.Length(), "ListingLength after OpenListing");

  for (std::size_t i = 0; i < ops.size(); ++i) {
    const unsigned char op = static_cast<unsigned char>(ops[i]);
    if (stream && op % 10 != 0 && op % 10 != 1 && op % 10 != 4 && op % 10 != 5) {
      // A stream is read forward only: no reopening, no seeking, no byte
      // mode. Its length is what has been seen so far.
      CheckPos(lst, model, "GetPos on a stream");
      Offset seen = lst.ListingLength();
      if (seen < model.pos || seen > model.Length()) Mismatch("ListingLength on a stream", seen, model.Length(), model.pos);
      continue;
    }
    switch (op % 10) {
      case 0:
      case 1:  // a read in the current mode; a few of them in a row
        for (int k = 0; k <= op / 64; ++k) {
          if (mode == listing::Mode::Byte) {
            unsigned char want = model.ReadByte();
            unsigned char got = lst.ReadByte();
            if (got != want) Mismatch("ReadByte", got, want, model.pos);
          } else {
            std::optional<std::string> want = model.ReadLine();
            if (!want) {
              ExpectFailure([&] { (void)lst.ReadLine(); }, listing::kInputPastEndOfFile,
                            listing::Module::Program, "ReadLine at the end should fail");
            } else {
              std::string got = op % 10 == 0 ? lst.ReadLine() : std::string(lst.ReadLineView());
              if (got != *want) {
                PrintHex("read", got);
                PrintHex("model", *want);
                Mismatch("ReadLine text (lengths)", static_cast<long long>(got.size()),
                         static_cast<long long>(want->size()), model.pos);
              }
            }
          }
          CheckPos(lst, model, "position after a read");
        }
        break;
      case 2: {  // SetPos
        Offset p = PickPos(i + 1 < ops.size() ? static_cast<unsigned char>(ops[++i]) : 0, model.Length());
        if (p < 0) {
          ExpectFailure([&] { lst.SetPos(p); }, listing::kBadRecordNumber, listing::Module::Navfiler,
                        "SetPos(negative) should fail with Bad record number");
        } else {
          lst.SetPos(p);
          model.pos = p;
        }
        CheckPos(lst, model, "position after SetPos");
        break;
      }
      case 3:
        CheckPos(lst, model, "GetPos");
        if (mode == listing::Mode::Line && (op / 10) % 3 == 1) {
          // A plain block: its lines are the next lines, no end test is
          // true after any of them, and its marks are exactly its '{'s.
          listing::PlainBlock block = lst.PlainLines('{');
          if (block.empty()) break;
          const Offset start = model.pos;
          block.ForEachLine([&](const char* line, std::size_t n) {
            std::optional<std::string> want = model.ReadLine();
            if (!want || *want != std::string_view(line, n)) Mismatch("PlainLines line", 0, 1, model.pos);
            if (model.Exhausted() || model.AtEnd()) Mismatch("PlainLines end test", 1, 0, model.pos);
          });
          // (A squeezed block lacks the zero bytes: Advance maps its end.)
          if (!block.squeezed() && model.pos != start + static_cast<Offset>(block.size()))
            Mismatch("PlainLines size", model.pos, start, start);
          std::size_t marks = 0, braces = 0;
          for (std::size_t at = block.NextMark(0); at < block.size(); at = block.NextMark(at + 1)) {
            if (block.text()[at] != '{') Mismatch("PlainLines mark", at, 0, start);
            ++marks;
          }
          for (char c : block.text()) braces += c == '{';
          if (marks != braces) Mismatch("PlainLines marks", marks, braces, start);
          lst.Advance(block.size());
          CheckPos(lst, model, "position after PlainLines");
        } else if (mode == listing::Mode::Line && (op / 10) % 3 == 2) {
          // A raw block ends where a line ends, with lines behind it.
          std::string_view raw = lst.RawLines();
          if (raw.empty()) break;
          const Offset end = model.pos + static_cast<Offset>(raw.size());
          while (model.pos < end) {
            if (!model.ReadLine() || model.Exhausted() || model.AtEnd()) Mismatch("RawLines line", model.pos, end, end);
          }
          if (model.pos != end) Mismatch("RawLines end", model.pos, end, end);
          lst.Advance(raw.size());
          CheckPos(lst, model, "position after RawLines");
        }
        break;
      case 4:
        if (lst.ListingExhausted() != model.Exhausted())
          Mismatch("ListingExhausted", !model.Exhausted(), model.Exhausted(), model.pos);
        CheckPos(lst, model, "position after ListingExhausted");
        break;
      case 5:
        if (lst.ListingAtEnd() != model.AtEnd()) Mismatch("ListingAtEnd", !model.AtEnd(), model.AtEnd(), model.pos);
        CheckPos(lst, model, "position after ListingAtEnd");
        break;
      case 6:
      case 7:
        mode = op % 10 == 6 ? listing::Mode::Line : listing::Mode::Byte;
        lst.ReopenListing(mode);
        model.pos = 0;
        CheckPos(lst, model, "position after ReopenListing");
        break;
      case 8:
        if (lst.ListingLength() != model.Length()) Mismatch("ListingLength", lst.ListingLength(), model.Length(), model.pos);
        break;
      default:  // the backward scan's pattern: a few bytes read going back
        if (mode == listing::Mode::Byte) {
          for (int k = 0; k < 4 && model.pos >= 2; ++k) {
            lst.SetPos(model.pos - 2);
            model.pos -= 2;
            unsigned char want = model.ReadByte();
            unsigned char got = lst.ReadByte();
            if (got != want) Mismatch("ReadByte going back", got, want, model.pos);
            CheckPos(lst, model, "position after ReadByte going back");
          }
        }
        break;
    }
    if (lst.mode() != mode) Check(false, "mode");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::ScratchFile scratch("line_reader");
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nops = static_cast<unsigned char>(input.back());
  input.remove_suffix(1);
  if (nops > input.size()) nops = input.size();
  std::string_view ops = input.substr(input.size() - nops);
  std::string_view file = input.substr(0, input.size() - nops);

  std::string tiled;
  bool stream = false;
  if (!ops.empty()) {
    unsigned char shape = static_cast<unsigned char>(ops.front());
    ops.remove_prefix(1);
    stream = (shape & 0x20) != 0;
    if ((shape & 0x80) != 0 && !file.empty()) {
      std::size_t want = (std::size_t{64} << 10) * (1 + ((shape >> 6) & 1)) + (shape & 0x1F) - 16;
      while (tiled.size() < want) tiled.append(file.substr(0, want - tiled.size()));
      file = tiled;
    }
  }

  Model model(file);
  if (stream) {
    FilledPipe pipe(file);
    listing::Listing lst(pipe.name(), listing::Access::Sequential);
    RunOps(lst, model, ops, true);
  } else {
    scratch.Store(file);
    listing::Listing lst(scratch.name(), listing::Access::Seekable);
    RunOps(lst, model, ops, false);
  }
  return 0;
}
