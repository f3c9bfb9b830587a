// makelist: writes the disassembly listing of a program (ELF, raw code,
// DOS .COM and MZ .EXE, PE) to standard output or to a file.
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maker/formats/formats.h"
#include "maker/listing_writer.h"
#include "maker/output_file.h"
#include "maker/progress.h"
#include "maker/signatures/matcher.h"
#include "maker/view.h"
#include "maker/window.h"
#include "tools/output.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheck = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakCheck = true;
#else
constexpr bool kLeakCheck = false;
#endif
#else
constexpr bool kLeakCheck = false;
#endif

// At most 79 characters to a line, for an 80-column terminal.
constexpr const char* kUsage =
    "Usage: makelist [OPTIONS] PROGRAM\n"
    "       makelist --make-signatures [-o FILE] LIBRARY...\n"
    "Write the disassembly listing of PROGRAM (ELF, PE, DOS .COM or MZ .EXE, or\n"
    "raw x86 code) to standard output, in the columns the listing tools read.\n"
    "PROGRAM '-' is standard input (a pipe: up to 256 MiB).\n"
    "\n"
    "  -w, --wide           wide layout: mnemonic at column 36, operand at 43\n"
    "  -f, --format FORMAT  auto (default), elf, pe, mz, com or raw\n"
    "  -b, --bits N         16, 32 or 64: the code width of raw code (needed for it)\n"
    "      --base HEX       load address of the first byte of raw code (default 0)\n"
    "      --flow           raw code: follow the flow from the entry points instead\n"
    "                       of decoding every byte; bytes no path reaches are\n"
    "                       data unless they read as code\n"
    "      --entry HEX      raw code: an entry point (repeatable; default the\n"
    "                       first byte)\n"
    "      --start HEX      list only code at this address and above\n"
    "      --end HEX        list only code below this address\n"
    "      --rebase HEX     show addresses relative to this base (default: 0, or a\n"
    "                       round base below the code when addresses need more\n"
    "                       than six digits)\n"
    "      --window N       list the N-th window (from 1) of a program whose code\n"
    "                       spans more than 16 MiB, in windows of up to 16 MiB\n"
    "      --split PREFIX   list every window, into PREFIX1.lst, PREFIX2.lst, ...\n"
    "  -q, --quiet          show no progress on the terminal\n"
    "  -z, --ctrlz          end the listing with a byte 1Ah (Ctrl+Z)\n"
    "  -o, --output FILE    write the listing to FILE, replaced only when the\n"
    "                       listing is complete ('-': standard output)\n"
    "      --view           open the listing in twinpage (from a temporary file)\n"
    "      --signatures FILE  name library functions from this signature file too\n"
    "                       (repeatable; the installed ones are read as well)\n"
    "      --no-signatures  read none of the installed signature files (only those\n"
    "                       given with --signatures)\n"
    "      --make-signatures LIBRARY...  write the signatures of the functions of\n"
    "                       static libraries and objects (ELF or COFF .a, .o)\n"
    "                       instead\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Addresses given with --start and --end are the program's own. A file of no\n"
    "known format is read as raw code, which needs --bits. Exit status: 0 on\n"
    "success, 1 when the program cannot be listed or the listing not written,\n"
    "2 for a usage error.\n";

// Ends the process with status 2. Because it never returns, switch cases that call it need no
// break, and ParseHex can leave its digit unset on that branch. Exiting skips the destructors of
// main's locals, so every call stands before the temporary file is created.
[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "makelist: %s\nTry 'makelist --help' for more information.\n", message.c_str());
  std::exit(2);
}

// Accepts an optional 0x prefix and an optional h suffix, even together: "0x1F", "1Fh" and "1F"
// all give 31. The option name serves only the error message.
std::uint64_t ParseHex(std::string_view option, const char* text) {
  std::string_view s(text);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (!s.empty() && (s.back() == 'h' || s.back() == 'H')) s.remove_suffix(1);
  // Tested after the prefix and suffix are gone, so a lone "h" is refused as empty. Sixteen hex
  // digits fill exactly 64 bits, so the sum below cannot overflow; leading zeros count towards the
  // sixteen.
  if (s.empty() || s.size() > 16) UsageError("invalid address for " + std::string(option) + ": '" + text + "'");
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else UsageError("invalid address for " + std::string(option) + ": '" + text + "' (hexadecimal digits expected)");
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

// A failure: "makelist: SUBJECT: MESSAGE", or "makelist: MESSAGE" without
// a subject (standard output has no name). A quiet one gives no message:
// the reader of standard output went away.
struct Failure {
  std::string message;
  std::string subject;
  bool quiet = false;
};

// Writes text to standard output; a failed write is reported and gives
// exit code 1.
int Print(std::string_view text) {
  try {
    tools::Output out(STDOUT_FILENO);
    out.Write(text);
    out.Flush();
  } catch (const tools::WriteError& e) {
    if (e.error() != EPIPE) std::fprintf(stderr, "makelist: write error: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Gives the part after the last slash: "bin/a.com" becomes "a.com", and a path without a slash
// comes back whole.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Signature files: what --signatures, --no-signatures and --make-signatures ask for.
struct SignatureOptions {
  bool make = false;
  bool none = false;
  std::vector<std::string> files;
};

// --make-signatures: the signature file of the libraries, to standard
// output or to the output file (replaced only when complete).
int MakeSignatures(const std::vector<std::string>& libraries, const std::string& output) {
  if (libraries.empty()) UsageError("--make-signatures needs at least one LIBRARY");
  const bool to_stdout = output.empty() || output == "-";
  if (to_stdout && ::isatty(STDOUT_FILENO)) {
    UsageError("a signature file is binary: redirect standard output or give --output");
  }
  // The file is settled before the libraries are read, as a listing's is,
  // and none of the libraries is ever replaced by it.
  std::optional<maker::OutputFile> out_file;
  try {
    for (const std::string& library : libraries) maker::CheckOutputName(to_stdout ? "-" : output, library);
    out_file.emplace(to_stdout ? std::string("-") : output, libraries.front());
  } catch (const maker::OutputError& e) {
    std::fprintf(stderr, "makelist: %s: %s\n", output.c_str(), e.what());
    return 1;
  }
  std::string bytes;
  try {
    std::vector<std::string> notes;
    const maker::signatures::SignatureFile file = maker::signatures::MakeSignatures(libraries, notes);
    for (const std::string& n : notes) std::fprintf(stderr, "makelist: %s\n", n.c_str());
    if (file.functions.empty()) {
      std::fprintf(stderr, "makelist: no functions in the libraries given\n");
      return 1;
    }
    bytes = maker::signatures::Serialize(file);
  } catch (const maker::signatures::SignatureError& e) {
    std::fprintf(stderr, "makelist: %s\n", e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "makelist: out of memory\n");
    return 1;
  }
  try {
    tools::Output out(out_file->fd());
    out.Write(bytes);
    out.Flush();
    out_file->Commit();
  } catch (const tools::WriteError& e) {
    if (to_stdout) {
      if (e.error() != EPIPE) std::fprintf(stderr, "makelist: write error: %s\n", e.what());
    } else {
      std::fprintf(stderr, "makelist: %s: write error: %s\n", output.c_str(), e.what());
    }
    return 1;
  } catch (const maker::OutputError& e) {
    std::fprintf(stderr, "makelist: %s: %s\n", output.c_str(), e.what());
    return 1;
  }
  return 0;
}

// The kind of program whose library functions signatures can name, from
// the file's first bytes: ELF, or a PE (its MZ header); none for others.
// With it the machine its header states, where it states one that
// signatures are made for (0 where not: then files of every machine are
// read, and the program's own reader tells what the file is).
struct SignatureTarget {
  maker::signatures::ObjectKind kind;
  std::uint16_t machine = 0;
};

// read(at, n, out) puts the n bytes at `at` into out, false where the file
// has fewer.
template <typename Read>
std::optional<SignatureTarget> SignatureKindOf(Read read) {
  std::uint8_t b[8] = {};
  const auto u16 = [](const std::uint8_t* p) { return p[0] | static_cast<std::uint32_t>(p[1]) << 8; };
  if (read(0, 4, b) && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F') {
    SignatureTarget t{maker::signatures::ObjectKind::Elf};
    // e_machine of a little-endian file.
    if (read(5, 1, b) && b[0] == 1 && read(18, 2, b)) {
      const std::uint32_t m = u16(b);
      if (m == maker::signatures::kMachineX86_64 || m == maker::signatures::kMachineI386) {
        t.machine = static_cast<std::uint16_t>(m);
      }
    }
    return t;
  }
  if (read(0, 2, b) && b[0] == 'M' && b[1] == 'Z') {
    SignatureTarget t{maker::signatures::ObjectKind::Coff};
    // The machine of the PE header that e_lfanew points at.
    if (read(0x3C, 4, b)) {
      const std::uint64_t pe = u16(b) | static_cast<std::uint64_t>(u16(b + 2)) << 16;
      if (read(pe, 6, b) && b[0] == 'P' && b[1] == 'E' && b[2] == 0 && b[3] == 0) {
        const std::uint32_t m = u16(b + 4);
        if (m == 0x8664) t.machine = maker::signatures::kMachineX86_64;
        if (m == 0x14C) t.machine = maker::signatures::kMachineI386;
      }
    }
    return t;
  }
  return std::nullopt;
}

std::optional<SignatureTarget> SignatureKindOf(const std::vector<std::uint8_t>& data) {
  return SignatureKindOf([&](std::uint64_t at, std::size_t n, std::uint8_t* out) {
    if (at > data.size() || n > data.size() - at) return false;
    std::memcpy(out, data.data() + at, n);
    return true;
  });
}

// The kind of a program file told from a few reads of its header, so that
// the signature files can be read while the program is; none (an empty
// optional) for standard input, a pipe or a device, or a file that cannot
// be opened: its kind is then told from the bytes read.
std::optional<std::optional<SignatureTarget>> PeekSignatureKind(const std::string& path) {
  struct stat st {};
  // Not even opened where it is not a regular file (a pipe's writer would
  // see a reader come and go).
  if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  bool failed = false;
  const auto target = SignatureKindOf([&](std::uint64_t at, std::size_t n, std::uint8_t* out) {
    if (at > size || n > size - at) return false;
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
    if (got != static_cast<ssize_t>(n)) failed = true;
    return !failed;
  });
  ::close(fd);
  if (failed) return std::nullopt;
  return target;
}

// The signature files to match: the installed ones for programs of the
// kind (and machine) given, and those given; none (an empty optional)
// without any. Throws SignatureError "FILE: reason".
std::optional<maker::signatures::Matcher> LoadSignatures(const SignatureOptions& options,
                                                         std::optional<SignatureTarget> target) {
  std::vector<std::string> paths;
  if (!options.none && target) {
    for (std::string& p : maker::signatures::InstalledSignatureFiles()) {
      maker::signatures::ObjectKind k;
      std::uint16_t m = 0;
      // An installed file for programs of another kind or machine names
      // nothing in this one: it is not read.
      if (!maker::signatures::PeekKind(p, k, m) ||
          (k == target->kind && (target->machine == 0 || m == target->machine))) {
        paths.push_back(std::move(p));
      }
    }
  }
  paths.insert(paths.end(), options.files.begin(), options.files.end());
  if (paths.empty()) return std::nullopt;
  std::vector<maker::signatures::SignatureSource> sources;
  for (const std::string& p : paths) sources.push_back(maker::signatures::LoadSignatureFile(p));
  maker::signatures::Matcher matcher(std::move(sources));
  maker::NoteUnwindingRoutines(matcher);
  return matcher;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef M_MMAP_THRESHOLD
  // The big tables of finding the code (a mark for each byte of code,
  // lists of a million entries) come and go as the passes run: from 4 MiB
  // on they are mapped on their own, so that what one pass frees goes back
  // at once instead of staying in the heap, where the next may not fit.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
  maker::ReadOptions read;
  maker::ListingOptions list;
  std::string output;
  bool have_bits = false;
  bool view = false;
  bool quiet = false;
  std::optional<std::size_t> window;  // --window N
  std::string split;                  // --split PREFIX

  SignatureOptions sigs;
  enum { kBase = 1000, kStart, kEnd, kView, kFlow, kEntry, kRebase, kWindow, kSplit };
  enum { kSignatures = 1100, kNoSignatures, kMakeSignatures };
  static const option kOptions[] = {
      {"wide", no_argument, nullptr, 'w'},     {"format", required_argument, nullptr, 'f'},
      {"bits", required_argument, nullptr, 'b'}, {"base", required_argument, nullptr, kBase},
      {"start", required_argument, nullptr, kStart}, {"end", required_argument, nullptr, kEnd},
      {"ctrlz", no_argument, nullptr, 'z'},    {"output", required_argument, nullptr, 'o'},
      {"view", no_argument, nullptr, kView},
      {"flow", no_argument, nullptr, kFlow},   {"entry", required_argument, nullptr, kEntry},
      {"rebase", required_argument, nullptr, kRebase}, {"window", required_argument, nullptr, kWindow},
      {"split", required_argument, nullptr, kSplit},   {"quiet", no_argument, nullptr, 'q'},
      {"signatures", required_argument, nullptr, kSignatures},
      {"no-signatures", no_argument, nullptr, kNoSignatures},
      {"make-signatures", no_argument, nullptr, kMakeSignatures},
      {"help", no_argument, nullptr, 'h'},     {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, ":wf:b:zo:qhV", kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'w': list.wide = true; break;
      case 'f': {
        const auto f = maker::ParseFormat(optarg);
        if (!f) UsageError(std::string("unknown format '") + optarg + "' (auto, elf, pe, mz, com or raw)");
        read.format = *f;
        break;
      }
      case 'b': {
        const std::string_view b(optarg);
        if (b == "16") read.bits = 16;
        else if (b == "32") read.bits = 32;
        else if (b == "64") read.bits = 64;
        else UsageError(std::string("invalid --bits '") + optarg + "' (16, 32 or 64)");
        have_bits = true;
        break;
      }
      case kBase: read.base = ParseHex("--base", optarg); break;
      case kStart: list.start = ParseHex("--start", optarg); break;
      case kEnd: list.end = ParseHex("--end", optarg); break;
      case kRebase: list.rebase = ParseHex("--rebase", optarg); break;
      case kWindow:
        window = maker::ParseWindowNumber(optarg);
        if (!window) UsageError(std::string("invalid --window '") + optarg + "' (a number from 1)");
        break;
      case kSplit:
        split = optarg;
        if (split.empty()) UsageError("--split needs a PREFIX for the file names");
        break;
      case 'q': quiet = true; break;
      case 'z': list.ctrlz = true; break;
      case 'o':
        if (*optarg == '\0') UsageError("--output needs a file name ('-' for standard output)");
        output = optarg;
        break;
      case kView: view = true; break;
      case kFlow: read.raw.flow = true; break;
      case kEntry: read.raw.entries.push_back(ParseHex("--entry", optarg)); break;
      case kSignatures: sigs.files.emplace_back(optarg); break;
      case kNoSignatures: sigs.none = true; break;
      case kMakeSignatures: sigs.make = true; break;
      case 'h': return Print(kUsage);
      case 'V': return Print(std::string("makelist ") + MAKELIST_VERSION + "\n");
      case ':': UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      default: UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  if (sigs.make) {
    if (view || !sigs.files.empty() || sigs.none) {  // they choose the signatures to match
      UsageError("--make-signatures takes only --output besides its LIBRARY names");
    }
    return MakeSignatures(std::vector<std::string>(argv + optind, argv + argc), output);
  }
  if (optind >= argc) UsageError("no PROGRAM given");
  if (optind + 1 < argc) UsageError(std::string("more than one PROGRAM given ('") + argv[optind + 1] + "')");
  const std::string path = argv[optind];
  // How messages and the listing's header name the program.
  const std::string shown_name = path == "-" ? std::string(maker::kStdinName) : path;
  if (read.format != maker::Format::Raw && read.format != maker::Format::Auto && (have_bits || read.base)) {
    UsageError("--bits and --base apply to raw code only");
  }
  if (read.format == maker::Format::Raw && !have_bits) UsageError("--format raw needs --bits 16, 32 or 64");
  const bool raw_entries = read.raw.flow || !read.raw.entries.empty();
  if (read.format != maker::Format::Raw && read.format != maker::Format::Auto && raw_entries) {
    UsageError("--flow and --entry apply to raw code only");
  }
  if (list.start && list.end && *list.start >= *list.end) {
    UsageError("the range is empty: --start " + maker::HexText(*list.start) + "h must be below --end " +
               maker::HexText(*list.end) + "h");
  }
  if (view && !output.empty()) UsageError("--view shows the listing and --output writes it: give one of them");
  if (window || !split.empty()) {
    const char* which = window ? "--window" : "--split";
    if (window && !split.empty()) UsageError("--window lists one window and --split all of them: give one of them");
    if (list.start || list.end) UsageError(std::string(which) + " lists windows of the whole program: give no --start or --end");
    if (list.rebase) UsageError(std::string(which) + " gives each window its base: give no --rebase");
  }
  if (!split.empty() && (view || !output.empty())) {
    UsageError("--split writes files of its own: give no --view or --output");
  }
  std::future<std::optional<maker::signatures::Matcher>> signatures_read;
  std::optional<maker::signatures::Matcher> matcher;
  // The terminal and the viewer are checked before the program is read.
  std::optional<maker::ViewSetup> view_setup;
  if (view) {
    try {
      view_setup.emplace(maker::ProgramOnStdin(path));
    } catch (const maker::ViewError& e) {
      if (e.usage()) UsageError(e.what());
      std::fprintf(stderr, "makelist: %s\n", e.what());
      return 1;
    }
  }

  // Where the listing goes is settled before the program is read: a name
  // that would lose a file is refused with nothing touched.
  const bool to_stdout = output.empty() || output == "-";
  std::optional<maker::OutputFile> out_file;
  try {
    if (!view && split.empty()) out_file.emplace(to_stdout ? std::string("-") : output, path);
  } catch (const maker::OutputError& e) {
    std::fprintf(stderr, "makelist: %s: %s\n", output.c_str(), e.what());
    return 1;
  }

  // The progress of a long run, on standard error when that is a terminal.
  maker::Progress progress;
  std::optional<maker::ProgressLine> progress_line;
  // Not while the listing itself goes to the terminal: the line would be
  // drawn among its lines.
  const bool listing_on_terminal = to_stdout && !view && split.empty() && ::isatty(STDOUT_FILENO) != 0;
  if (!quiet && !listing_on_terminal) {
    progress_line.emplace(progress, STDERR_FILENO, maker::ProgressDelay());
    list.progress = &progress;
  }
  const auto clear_progress = [&] {
    if (progress_line) progress_line->Clear();
  };

  try {
    maker::Image image;
    // The mapping of the program file, to tell at the end whether the
    // file changed under the listing (cut short, or written over).
    std::shared_ptr<const maker::MappedFile> mapped;
    const auto file_changed = [&]() -> const char* {
      if (maker::MappedFileCutShort()) return "the file was cut short while it was listed";
      if (mapped && mapped->ChangedSinceRead()) return "the file changed while it was listed";
      return nullptr;
    };
    progress.Begin(maker::Progress::Stage::Reading);
    try {
      // The file read whole, and mapped as well: the image holds the code
      // as a copy and views the loaded data in the mapping, and the bytes
      // read go when the image is made.
      // The signature files are read while the program is: from the start
      // where its header tells its kind, else once it has been read.
      const auto load_for = [&sigs](std::optional<SignatureTarget> kind) {
        return std::async(std::launch::async, [&sigs, kind] { return LoadSignatures(sigs, kind); });
      };
      if (const auto kind = PeekSignatureKind(path)) signatures_read = load_for(*kind);
      const maker::ProgramFile file = maker::ReadProgramFile(path);
      const std::vector<std::uint8_t>& data = file.bytes;
      mapped = file.mapped;
      if (!signatures_read.valid()) signatures_read = load_for(SignatureKindOf(data));
      image = maker::ReadProgram(data, path, read, file.mapped);
      // What the reader went through of the mapping (a relocation's word)
      // need not stay in memory.
      if (file.mapped) file.mapped->DropPages();
    } catch (const maker::FormatError& e) {
      throw Failure{e.what(), shown_name};
    }
    if ((have_bits || read.base) && image.format != "raw") {
      // The program says where its code stands and how wide it is.
      throw Failure{"--bits and --base apply to raw code only, and this file's format is " + image.format +
                        " (give --format raw to read it as raw code)",
                    shown_name};
    }
    if (raw_entries && image.format != "raw") {
      throw Failure{"--flow and --entry apply to raw code only, and this file's format is " + image.format +
                        " (give --format raw to read it as raw code)",
                    shown_name};
    }
    try {
      matcher = signatures_read.get();
    } catch (const maker::signatures::SignatureError& e) {
      // A signature file that cannot be read: its own line, not the program's.
      std::fprintf(stderr, "makelist: %s\n", e.what());
      return 1;
    }
    if (matcher) list.signatures = &*matcher;
    list.program_name = path == "-" ? shown_name : BaseName(path);
    if (!split.empty()) {
      try {
        maker::WriteWindowFiles(std::move(image), list, split, path);
        if (const char* changed = file_changed()) {
          throw Failure{std::string(changed) + ": the listings written are wrong", shown_name};
        }
      } catch (const maker::WindowFileError& e) {
        throw Failure{e.what(), ""};  // "FILE: reason", as -o's file is named
      } catch (const maker::FormatError& e) {
        throw Failure{e.what(), shown_name};
      }
      clear_progress();
      return 0;
    }
    // Where a failed write is reported: the output file, no name for
    // standard output, the program for the viewer's temporary file.
    const std::string written_to = view ? shown_name : to_stdout ? std::string() : output;
    const auto write_listing = [&](int fd) {
      tools::Output out(fd);
      try {
        maker::WriteChosen(std::move(image), list, window, [&](std::string_view s) { out.Write(s); });
        out.Flush();
        if (const char* changed = file_changed()) {
          // Some of its loaded data read as zeros or as another file's
          // bytes: not a listing of the program.
          throw Failure{std::string(changed) + (to_stdout && !view ? ": the listing is wrong" : ": no listing written"),
                        shown_name};
        }
        // The line goes before the viewer takes the terminal.
        clear_progress();
      } catch (const maker::FormatError& e) {
        throw Failure{e.what(), shown_name};
      } catch (const tools::WriteError& e) {
        throw Failure{std::string("write error: ") + e.what(), written_to, e.error() == EPIPE && written_to.empty()};
      }
    };
    if (view_setup) {
      try {
        return maker::ViewListing(*view_setup, write_listing);
      } catch (const maker::ViewError& e) {
        throw Failure{e.what(), shown_name};
      }
    }
    write_listing(out_file->fd());
    try {
      out_file->Commit();
    } catch (const maker::OutputError& e) {
      throw Failure{e.what(), output};
    }
    // The listing is written and in place. The signatures read are tens of
    // thousands of small blocks, whose freeing one by one costs a few
    // milliseconds of every run: the system takes the memory back whole.
    // (Not in a build with the address sanitizer, whose leak check runs at
    // the exit.)
    if (!kLeakCheck) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  } catch (const Failure& f) {
    clear_progress();
    if (f.quiet) return 1;
    if (f.subject.empty()) {
      std::fprintf(stderr, "makelist: %s\n", f.message.c_str());
    } else {
      std::fprintf(stderr, "makelist: %s: %s\n", f.subject.c_str(), f.message.c_str());
    }
    return 1;
  } catch (const std::bad_alloc&) {
    clear_progress();
    std::fprintf(stderr, "makelist: %s: out of memory\n", shown_name.c_str());
    return 1;
  }
  return 0;
}
