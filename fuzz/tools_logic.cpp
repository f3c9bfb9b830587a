// Fuzz target: the line logic of PACKLIST and DESTSUM on random listings.
//
// The input is a listing. It is cut into lines by the reader's line rules
// (in memory), the lines are fed as the two tools' reading loops feed them,
// and the results are checked:
//  - PACKLIST: every output line ends with CR LF, a copied line has no
//    trailing spaces, a procedure marker line is exactly ";PROC{", a merged
//    filler line has its instruction text at column 31 when its head fits;
//    and the output equals that of a plain model of the trimmer;
//  - DESTSUM: the target text and value of each line, and the number of
//    distinct targets, equal those of a plain model.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/destsum_logic.h"
#include "tools/packlist_logic.h"

namespace {

constexpr char kCR = 13;
constexpr char kLF = 10;
constexpr char kSub = 0x1A;

void PrintHex(const char* label, std::string_view s) {
  std::fprintf(stderr, "  %s (%zu bytes):", label, s.size());
  for (std::size_t i = 0; i < s.size() && i < 120; ++i) std::fprintf(stderr, " %02x", static_cast<unsigned char>(s[i]));
  std::fprintf(stderr, "%s\n", s.size() > 120 ? " ..." : "");
}

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "tools_logic: %s\n", what);
  std::abort();
}

// The listing as the tools' reader delivers it.
struct Lines {
  std::string_view data;
  std::size_t pos = 0;

  bool AtEnd() const { return pos >= data.size() || data[pos] == kSub; }
  bool Exhausted() const { return pos + 1 >= data.size(); }

  // A line; the caller has made sure that AtEnd() is false.
  std::string Read() {
    std::string line;
    while (pos < data.size() && data[pos] != kSub) {
      char c = data[pos++];
      if (c == 0) continue;
      if (c == kCR && (line.empty() || line.back() != kLF)) {
        if (pos < data.size() && data[pos] == kLF) ++pos;
        break;
      }
      line.push_back(c);
    }
    return line;
  }
};

// ---- PACKLIST ----

class StringSink final : public packlist::Sink {
 public:
  void Write(std::string_view bytes) override { out.append(bytes); }
  std::string out;
};

enum class Kind { Copied, Marker, Merged };

struct OutLine {
  Kind kind;
  std::string text;
  std::size_t head = 0;  // merged line: length of its head
};

std::string TrimRight(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

bool Has(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

// The trimmer, step by step: main loop and run loop.
class PackModel {
 public:
  void Line(std::string line) {
    if (in_run_) {
      if (!Has(line, "db 90")) {
        Merged();
        out.push_back({Kind::Copied, TrimRight(line)});
        return;
      }
      text_ += ", 90";
      head_ += "90";
      if (++count_ == 9) Merged();
      return;
    }
    std::size_t p = line.find("XREF");
    if (!line.empty() && line[0] == ';' && p != std::string::npos) line = ";" + line.substr(p);
    p = line.find(";PROC{");
    if (p != std::string::npos) {
      out.push_back({Kind::Marker, ";PROC{"});
      line.resize(p);
    }
    if (!Has(line, "db 90")) {
      out.push_back({Kind::Copied, TrimRight(line)});
      return;
    }
    in_run_ = true;
    count_ = 1;
    head_ = TrimRight(std::string_view(line).substr(0, 30));
    text_ = line.size() > 30 ? TrimRight(std::string_view(line).substr(30)) : std::string();
  }
  void End() {
    if (in_run_) Merged();
  }

  std::vector<OutLine> out;

 private:
  void Merged() {
    std::string m = head_;
    if (m.size() < 30) m.append(30 - m.size(), ' ');
    m += text_;
    out.push_back({Kind::Merged, m, head_.size()});
    in_run_ = false;
  }

  bool in_run_ = false;
  int count_ = 0;
  std::string head_;
  std::string text_;
};

void CheckPacklist(std::string_view data) {
  Lines lines{data};
  // The first read has no end test before it; with no byte to read the
  // tool stops at once and writes nothing.
  if (lines.AtEnd()) return;
  StringSink sink;
  packlist::Packer packer(sink);
  PackModel model;
  do {
    std::string line = lines.Read();
    packer.ProcessLine(line);
    model.Line(std::move(line));
  } while (!lines.AtEnd());
  packer.Finish();
  model.End();

  // Walk the output line by line; the model tells where each line ends,
  // since a line may hold CR and LF bytes of its own.
  std::string_view out = sink.out;
  std::size_t at = 0;
  for (const OutLine& want : model.out) {
    if (out.size() - at < want.text.size() + 2) {
      PrintHex("model line", want.text);
      PrintHex("output from here", out.substr(at));
      Fault("PACKLIST output ends early");
    }
    std::string_view got = out.substr(at, want.text.size());
    if (out.substr(at + want.text.size(), 2) != "\r\n") {
      PrintHex("output line", out.substr(at, want.text.size() + 2));
      Fault("PACKLIST output line does not end with CR LF where the model's ends");
    }
    switch (want.kind) {
      case Kind::Marker:
        if (got != ";PROC{") Fault("PACKLIST marker line is not exactly ;PROC{");
        break;
      case Kind::Copied:
        if (!got.empty() && got.back() == ' ') {
          PrintHex("output line", got);
          Fault("PACKLIST copied line has trailing spaces");
        }
        break;
      case Kind::Merged:
        if (want.head <= 30 && got.size() >= 30 && got.substr(want.head, 30 - want.head).find_first_not_of(' ') !=
                                                       std::string_view::npos) {
          PrintHex("output line", got);
          Fault("PACKLIST merged line is not padded to column 31");
        }
        break;
    }
    if (got != want.text) {
      PrintHex("output line", got);
      PrintHex("model line", want.text);
      Fault("PACKLIST output line differs from the model");
    }
    at += want.text.size() + 2;
  }
  if (at != out.size()) {
    PrintHex("extra output", out.substr(at));
    Fault("PACKLIST wrote more lines than the model");
  }
}

// ---- DESTSUM ----

bool IsHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// Characters `column` to `column` + n - 1 (1-based), fewer when the line ends.
std::string_view Chars(std::string_view line, std::size_t column, std::size_t n) {
  if (line.size() < column) return {};
  return line.substr(column - 1, n);
}

std::string_view ModelTarget(std::string_view line) {
  if (Chars(line, 36, 4) != "call") return {};
  std::string_view six = Chars(line, 43, 6);
  if (!IsHex(six)) return {};
  std::string_view eight = Chars(line, 43, 8);
  return IsHex(eight) ? eight : six;
}

std::int64_t ModelValue(std::string_view text) {
  std::int64_t v = std::stoll(std::string(text), nullptr, 16);
  if (v >= 0x8000 && v <= 0xFFFF) return v - 0x10000;
  if (v >= 0x80000000LL) return v - 0x100000000LL;
  return v;
}

void CheckDestsum(std::string_view data) {
  Lines lines{data};
  destsum::TargetTable table;
  std::set<std::int64_t> distinct;
  // The end test comes before every read; a read that finds the 0x1A byte
  // with more behind it stops the tool without a count.
  while (!lines.Exhausted()) {
    if (lines.AtEnd()) return;
    std::string line = lines.Read();
    std::string_view want = ModelTarget(line);
    std::string_view got = destsum::TargetTextOf(line);
    if (got != want) {
      PrintHex("line", line);
      PrintHex("target", got);
      PrintHex("model target", want);
      Fault("DESTSUM target text differs from the model");
    }
    if (!want.empty()) {
      std::int64_t value = ModelValue(want);
      if (destsum::TargetValueOf(got) != value) {
        PrintHex("target", got);
        Fault("DESTSUM target value differs from the model");
      }
      distinct.insert(value);
    }
    table.CountLine(line);
    if (table.TargetCount() != distinct.size()) {
      PrintHex("line", line);
      Fault("DESTSUM count differs from the model's count of distinct values");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view listing(reinterpret_cast<const char*>(data), size);
  CheckPacklist(listing);
  CheckDestsum(listing);
  // The hex test on its own, on a short piece of the input.
  std::string_view probe = listing.substr(0, listing.size() % 11);
  if (destsum::IsHexText(probe) != IsHex(probe)) Fault("IsHexText differs from the model");
  return 0;
}
