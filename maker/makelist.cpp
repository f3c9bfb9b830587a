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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maker/formats/formats.h"
#include "maker/listing_writer.h"
#include "maker/output_file.h"
#include "maker/view.h"
#include "tools/output.h"

namespace {

// At most 79 characters to a line, for an 80-column terminal.
constexpr const char* kUsage =
    "Usage: makelist [OPTIONS] PROGRAM\n"
    "Write the disassembly listing of PROGRAM (ELF, PE, DOS .COM or MZ .EXE, or\n"
    "raw x86 code) to standard output, in the columns the listing tools read.\n"
    "PROGRAM '-' is standard input (a pipe: up to 256 MiB).\n"
    "\n"
    "  -w, --wide           wide layout: mnemonic at column 36, operand at 43\n"
    "  -f, --format FORMAT  auto (default), elf, pe, mz, com or raw\n"
    "  -b, --bits N         16, 32 or 64: the code width of raw code (needed for it)\n"
    "      --base HEX       load address of the first byte of raw code (default 0)\n"
    "      --flow           raw code: follow the flow from the entry points instead\n"
    "                       of decoding every byte; bytes no path reaches are data\n"
    "      --entry HEX      raw code: an entry point (repeatable; default the\n"
    "                       first byte)\n"
    "      --start HEX      list only code at this address and above\n"
    "      --end HEX        list only code below this address\n"
    "  -z, --ctrlz          end the listing with a byte 1Ah (Ctrl+Z)\n"
    "  -o, --output FILE    write the listing to FILE, replaced only when the\n"
    "                       listing is complete ('-': standard output)\n"
    "      --view           open the listing in twinpage (from a temporary file)\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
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

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  maker::ReadOptions read;
  maker::ListingOptions list;
  std::string output;
  bool have_bits = false;
  bool view = false;

  enum { kBase = 1000, kStart, kEnd, kView, kFlow, kEntry };
  static const option kOptions[] = {
      {"wide", no_argument, nullptr, 'w'},     {"format", required_argument, nullptr, 'f'},
      {"bits", required_argument, nullptr, 'b'}, {"base", required_argument, nullptr, kBase},
      {"start", required_argument, nullptr, kStart}, {"end", required_argument, nullptr, kEnd},
      {"ctrlz", no_argument, nullptr, 'z'},    {"output", required_argument, nullptr, 'o'},
      {"view", no_argument, nullptr, kView},
      {"flow", no_argument, nullptr, kFlow},   {"entry", required_argument, nullptr, kEntry},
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
      case 'h': return Print(kUsage);
      case 'V': return Print(std::string("makelist ") + MAKELIST_VERSION + "\n");
      case ':': UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      default: UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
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
  if (list.start && list.end && *list.start >= *list.end) {
    UsageError("the range is empty: --start " + maker::HexText(*list.start) + "h must be below --end " +
               maker::HexText(*list.end) + "h");
  }
  if (view && !output.empty()) UsageError("--view shows the listing and --output writes it: give one of them");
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
    if (!view) out_file.emplace(to_stdout ? std::string("-") : output, path);
  } catch (const maker::OutputError& e) {
    std::fprintf(stderr, "makelist: %s: %s\n", output.c_str(), e.what());
    return 1;
  }

  try {
    maker::Image image;
    try {
      const std::vector<std::uint8_t> data = maker::ReadProgramBytes(path);
      image = maker::ReadProgram(data, path, read);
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
    list.program_name = path == "-" ? shown_name : BaseName(path);
    // Where a failed write is reported: the output file, or nothing for
    // standard output.
    const std::string written_to = to_stdout ? std::string() : output;
    const auto write_listing = [&](int fd) {
      tools::Output out(fd);
      try {
        maker::WriteListing(std::move(image), list, [&](std::string_view s) { out.Write(s); });
        out.Flush();
      } catch (const maker::FormatError& e) {
        throw Failure{e.what(), shown_name};
      } catch (const tools::WriteError& e) {
        throw Failure{std::string("write error: ") + e.what(), written_to, e.error() == EPIPE && to_stdout};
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
  } catch (const Failure& f) {
    if (f.quiet) return 1;
    if (f.subject.empty()) {
      std::fprintf(stderr, "makelist: %s\n", f.message.c_str());
    } else {
      std::fprintf(stderr, "makelist: %s: %s\n", f.subject.c_str(), f.message.c_str());
    }
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "makelist: %s: out of memory\n", shown_name.c_str());
    return 1;
  }
  return 0;
}
