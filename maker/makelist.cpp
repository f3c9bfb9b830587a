// makelist: writes the disassembly listing of a program (ELF, raw code,
// DOS .COM and MZ .EXE, PE) to standard output or to a file.
#include <fcntl.h>
#include <getopt.h>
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
#include "maker/signatures/matcher.h"
#include "maker/view.h"
#include "tools/output.h"

namespace {

constexpr const char* kUsage =
    "Usage: makelist [OPTIONS] PROGRAM\n"
    "       makelist --make-signatures [-o FILE] LIBRARY...\n"
    "Write the disassembly listing of PROGRAM (ELF, PE, DOS .COM or MZ .EXE, or raw\n"
    "x86 code) to standard output, in the columns the listing tools read. PROGRAM\n"
    "'-' is standard input (a pipe: up to 256 MiB).\n"
    "\n"
    "  -w, --wide             wide layout: mnemonic at column 36, operand at 43\n"
    "  -f, --format FORMAT    auto (default), elf, pe, mz, com or raw\n"
    "  -b, --bits N           16, 32 or 64: the code width of raw code (required for it)\n"
    "      --base HEX         load address of the first byte of raw code (default 0)\n"
    "      --flow             raw code: follow the flow from the entry points instead of\n"
    "                         decoding every byte; bytes no path reaches are data\n"
    "      --entry HEX        raw code: an entry point (repeatable; default the first byte)\n"
    "      --start HEX        list only code at this address and above\n"
    "      --end HEX          list only code below this address\n"
    "  -z, --ctrlz            end the listing with a byte 1Ah (Ctrl+Z)\n"
    "  -o, --output FILE      write the listing to FILE (replaced only when complete)\n"
    "      --view             open the listing in twinpage (from a temporary file)\n"
    "      --signatures FILE  name library functions from this signature file too\n"
    "                         (repeatable; the installed ones are read as well)\n"
    "      --no-signatures    read none of the installed signature files (only those\n"
    "                         given with --signatures)\n"
    "      --make-signatures LIBRARY...  write the signatures of the functions of\n"
    "                         static libraries and objects (ELF or COFF .a, .o)\n"
    "                         instead\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Addresses given with --start and --end are the program's own. A file of no\n"
    "known format is read as raw code, which needs --bits. Exit status: 0 on\n"
    "success, 1 when the program cannot be listed or the listing not written,\n"
    "2 for a usage error.\n";

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "makelist: %s\nTry 'makelist --help' for more information.\n", message.c_str());
  std::exit(2);
}

std::uint64_t ParseHex(std::string_view option, const char* text) {
  std::string_view s(text);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (!s.empty() && (s.back() == 'h' || s.back() == 'H')) s.remove_suffix(1);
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

struct Failure {
  std::string message;
};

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
  if (output.empty() && ::isatty(STDOUT_FILENO)) {
    UsageError("a signature file is binary: redirect standard output or give --output");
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
  std::string temp;
  int fd = STDOUT_FILENO;
  const auto fail = [&](const std::string& what) {
    if (!temp.empty()) ::unlink(temp.c_str());
    std::fprintf(stderr, "makelist: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
  };
  if (!output.empty()) {
    temp = output + ".makelist-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    fd = ::mkstemp(name.data());
    if (fd < 0) {
      temp.clear();
      return fail(output);
    }
    temp.assign(name.data());
    ::fchmod(fd, 0644 & ~[] { const mode_t m = ::umask(0); ::umask(m); return m; }());
  }
  try {
    tools::Output out(fd);
    out.Write(bytes);
    out.Flush();
  } catch (const tools::WriteError& e) {
    errno = e.error();
    return fail(output.empty() ? "write error" : output);
  }
  if (!output.empty()) {
    if (::close(fd) != 0 || ::rename(temp.c_str(), output.c_str()) != 0) return fail(output);
  }
  return 0;
}

// The kind of program whose library functions signatures can name, from
// the file's first bytes: ELF, or a PE (its MZ header); none for others.
std::optional<maker::signatures::ObjectKind> SignatureKindOf(const std::vector<std::uint8_t>& data) {
  if (data.size() >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F') {
    return maker::signatures::ObjectKind::Elf;
  }
  if (data.size() >= 2 && data[0] == 'M' && data[1] == 'Z') return maker::signatures::ObjectKind::Coff;
  return std::nullopt;
}

// The signature files to match: the installed ones for programs of the
// kind given, and those given; none (an empty optional) without any.
// Throws SignatureError "FILE: reason".
std::optional<maker::signatures::Matcher> LoadSignatures(const SignatureOptions& options,
                                                         std::optional<maker::signatures::ObjectKind> kind) {
  std::vector<std::string> paths;
  if (!options.none && kind) {
    for (std::string& p : maker::signatures::InstalledSignatureFiles()) {
      maker::signatures::ObjectKind k;
      if (!maker::signatures::PeekKind(p, k) || k == *kind) paths.push_back(std::move(p));
    }
  }
  paths.insert(paths.end(), options.files.begin(), options.files.end());
  if (paths.empty()) return std::nullopt;
  std::vector<maker::signatures::SignatureSource> sources;
  for (const std::string& p : paths) sources.push_back(maker::signatures::LoadSignatureFile(p));
  return maker::signatures::Matcher(std::move(sources));
}

}  // namespace

int main(int argc, char** argv) {
  maker::ReadOptions read;
  maker::ListingOptions list;
  std::string output;
  bool have_bits = false;
  bool view = false;

  SignatureOptions sigs;
  enum { kBase = 1000, kStart, kEnd, kView, kFlow, kEntry };
  enum { kSignatures = 1100, kNoSignatures, kMakeSignatures };
  static const option kOptions[] = {
      {"wide", no_argument, nullptr, 'w'},     {"format", required_argument, nullptr, 'f'},
      {"bits", required_argument, nullptr, 'b'}, {"base", required_argument, nullptr, kBase},
      {"start", required_argument, nullptr, kStart}, {"end", required_argument, nullptr, kEnd},
      {"ctrlz", no_argument, nullptr, 'z'},    {"output", required_argument, nullptr, 'o'},
      {"view", no_argument, nullptr, kView},
      {"flow", no_argument, nullptr, kFlow},   {"entry", required_argument, nullptr, kEntry},
      {"signatures", required_argument, nullptr, kSignatures},
      {"no-signatures", no_argument, nullptr, kNoSignatures},
      {"make-signatures", no_argument, nullptr, kMakeSignatures},
      {"help", no_argument, nullptr, 'h'},     {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, ":wf:b:zo:hV", kOptions, nullptr);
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
      case 'z': list.ctrlz = true; break;
      case 'o': output = optarg; break;
      case kView: view = true; break;
      case kFlow: read.raw.flow = true; break;
      case kEntry: read.raw.entries.push_back(ParseHex("--entry", optarg)); break;
      case kSignatures: sigs.files.emplace_back(optarg); break;
      case kNoSignatures: sigs.none = true; break;
      case kMakeSignatures: sigs.make = true; break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      case 'V': std::printf("makelist %s\n", MAKELIST_VERSION); return 0;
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
  const bool raw_entries = read.raw.flow || !read.raw.entries.empty();
  if (read.format != maker::Format::Raw && read.format != maker::Format::Auto && raw_entries) {
    UsageError("--flow and --entry apply to raw code only");
  }
  if (view && !output.empty()) UsageError("--view shows the listing and --output writes it: give one of them");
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

  std::string temp;
  try {
    maker::Image image;
    try {
      const std::vector<std::uint8_t> data = maker::ReadProgramBytes(path);
      // The signature files are read while the program is.
      signatures_read = std::async(std::launch::async,
                                   [&sigs, kind = SignatureKindOf(data)] { return LoadSignatures(sigs, kind); });
      image = maker::ReadProgram(data, path, read);
    } catch (const maker::FormatError& e) {
      throw Failure{e.what()};
    }
    if ((have_bits || read.base) && image.format != "raw") {
      // The program says where its code stands and how wide it is.
      throw Failure{"--bits and --base apply to raw code only, and this file's format is " + image.format +
                    " (give --format raw to read it as raw code)"};
    }
    if (raw_entries && image.format != "raw") {
      throw Failure{"--flow and --entry apply to raw code only, and this file's format is " + image.format +
                    " (give --format raw to read it as raw code)"};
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
    const auto write_listing = [&](int fd) {
      tools::Output out(fd);
      try {
        maker::WriteListing(std::move(image), list, [&](std::string_view s) { out.Write(s); });
        out.Flush();
      } catch (const maker::FormatError& e) {
        throw Failure{e.what()};
      } catch (const tools::WriteError& e) {
        throw Failure{std::string("write error: ") + e.what()};
      }
    };
    if (view_setup) {
      try {
        return maker::ViewListing(*view_setup, write_listing);
      } catch (const maker::ViewError& e) {
        throw Failure{e.what()};
      }
    }

    int fd = STDOUT_FILENO;
    if (!output.empty()) {
      temp = output + ".makelist-XXXXXX";
      std::vector<char> name(temp.begin(), temp.end());
      name.push_back('\0');
      fd = ::mkstemp(name.data());
      if (fd < 0) throw Failure{output + ": " + std::strerror(errno)};
      temp.assign(name.data());
      ::fchmod(fd, 0644 & ~[] { const mode_t m = ::umask(0); ::umask(m); return m; }());
    }
    write_listing(fd);
    if (!output.empty()) {
      if (::fsync(fd) != 0 && errno != EINVAL) throw Failure{output + ": " + std::strerror(errno)};
      if (::close(fd) != 0) throw Failure{output + ": " + std::strerror(errno)};
      if (::rename(temp.c_str(), output.c_str()) != 0) throw Failure{output + ": " + std::strerror(errno)};
      temp.clear();
    }
  } catch (const Failure& f) {
    if (!temp.empty()) ::unlink(temp.c_str());
    std::fprintf(stderr, "makelist: %s: %s\n", shown_name.c_str(), f.message.c_str());
    return 1;
  } catch (const std::bad_alloc&) {
    if (!temp.empty()) ::unlink(temp.c_str());
    std::fprintf(stderr, "makelist: %s: out of memory\n", shown_name.c_str());
    return 1;
  }
  return 0;
}
