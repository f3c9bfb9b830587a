// The Debian package of `make package`: built with CPack from this build
// tree into a scratch directory, unpacked with dpkg-deb into a scratch
// root (nothing is installed on the machine), and checked there: exactly
// the eight programs and their manual pages, the programs stripped and
// working from where the package puts them, and a dependency declared on
// the package of every library they load.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

const std::string kBuildDir = fs::path(SUITE_BIN_DIR).parent_path().string();
const std::vector<std::string> kPrograms = {"destsum", "entrysum", "hopsum",   "hopsumw",
                                            "makelist", "packlist", "solopage", "twinpage"};

// Quotes a text for the shell, in single quotes.
std::string Quoted(std::string_view text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct ShellRun {
  int status = -1;
  std::string out;  // standard output, and standard error after it
};

// Runs a shell command line; its exit status and what it wrote.
ShellRun Shell(const std::string& command) {
  ShellRun r;
  if (FILE* p = ::popen(("(" + command + ") 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

// What the tests read of an ELF program: its sections' names and the
// libraries it names as needed (both empty for a file that is not a
// 64-bit ELF file whose section headers can be read).
struct ElfFacts {
  std::vector<std::string> sections;
  std::vector<std::string> needed;
};

ElfFacts ReadElf(const fs::path& path) {
  const std::string f = test_support::Slurp(path);
  Elf64_Ehdr eh;
  if (f.size() < sizeof eh || f.compare(0, SELFMAG, ELFMAG) != 0 || f[EI_CLASS] != ELFCLASS64) return {};
  std::memcpy(&eh, f.data(), sizeof eh);
  std::vector<Elf64_Shdr> headers(eh.e_shnum);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || at > f.size() || f.size() - at < sizeof(Elf64_Shdr)) return {};
    std::memcpy(&headers[i], f.data() + at, sizeof(Elf64_Shdr));
  }
  // The zero-ended text at an offset of a string table section.
  auto text = [&](std::size_t table, std::size_t offset) -> std::string {
    if (table >= headers.size() || offset >= headers[table].sh_size) return "";
    const std::size_t at = headers[table].sh_offset + offset;
    return at < f.size() ? std::string(f.c_str() + at) : "";
  };
  ElfFacts facts;
  for (const Elf64_Shdr& sh : headers) {
    facts.sections.push_back(text(eh.e_shstrndx, sh.sh_name));
    if (sh.sh_type != SHT_DYNAMIC || sh.sh_offset > f.size()) continue;
    for (std::size_t at = sh.sh_offset; at + sizeof(Elf64_Dyn) <= std::min<std::size_t>(f.size(), sh.sh_offset + sh.sh_size);
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      std::memcpy(&d, f.data() + at, sizeof d);
      if (d.d_tag == DT_NEEDED) facts.needed.push_back(text(sh.sh_link, d.d_un.d_val));
    }
  }
  return facts;
}

// Builds the package once for the test program, into a scratch directory,
// and unpacks it into a scratch root.
class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps"}) {
      if (!test_support::HaveTool(tool)) {
        skip_ = std::string(tool) + " is not installed (the package needs cpack and dpkg-dev)";
        return;
      }
    }
    dir_.emplace();
    const fs::path out = dir_->path() / "out";
    // The build of make's caller must not reach CPack's own run of make.
    ShellRun made = Shell("env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL cpack --config " +
                     Quoted(kBuildDir + "/CPackConfig.cmake") + " -B " + Quoted(out.string()));
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().extension() == ".deb") deb_ = e.path();
    }
    if (made.status != 0 || deb_.empty()) {
      error_ = "cpack made no package:\n" + made.out;
      return;
    }
    root_ = dir_->path() / "root";
    ShellRun x = Shell("dpkg-deb -x " + Quoted(deb_.string()) + " " + Quoted(root_.string()));
    if (x.status != 0) error_ = "dpkg-deb -x failed:\n" + x.out;
  }
  static void TearDownTestSuite() {
    dir_.reset();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(error_, "");
  }

  static inline std::string skip_, error_;
  static inline std::optional<TempDir> dir_;
  static inline fs::path deb_, root_;
};

// Every file of the package, as a path below its root.
TEST_F(DebianPackage, HoldsTheProgramsStrippedAndTheirManualPages) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (!e.is_directory()) files.insert(fs::relative(e.path(), root_).string());
  }
  std::set<std::string> want;
  for (const std::string& p : kPrograms) {
    want.insert("usr/bin/" + p);
    want.insert("usr/share/man/man1/" + p + ".1");
  }
  EXPECT_EQ(files, want);

  for (const std::string& p : kPrograms) {
    const fs::path program = root_ / "usr/bin" / p;
    std::vector<std::string> sections = ReadElf(program).sections;
    EXPECT_FALSE(sections.empty()) << p << ": not an ELF program whose sections can be read";
    for (const std::string& s : sections) {
      EXPECT_TRUE(s != ".symtab" && s.rfind(".debug", 0) != 0) << p << " is not stripped: it has " << s;
    }
    EXPECT_TRUE((fs::status(program).permissions() & fs::perms::others_exec) != fs::perms::none)
        << p << " cannot be run by every user";

    std::string page = test_support::Slurp(root_ / "usr/share/man/man1" / (p + ".1"));
    std::string title = ".TH ";
    for (char c : p) title += static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(page.rfind(title + " 1 ", 0), 0u) << p << ".1 is not its manual page: " << page.substr(0, 40);
  }
}

// The programs as the package installs them, on small inputs made here.
TEST_F(DebianPackage, ProgramsRunFromWhereItPutsThem) {
  TempDir work;
  // One call line of each layout ("call" at column 31, at 36), one
  // procedure line.
  auto line = [](std::string head, std::size_t column, std::string text) {
    head.resize(column - 1, ' ');
    return head + text + "\r\n";
  };
  work.Write("small.lst", "; a listing\r\n;PROC{ start\r\n" + line("000100 E80300", 31, "call 000106") +
                              line("000103 E80000", 36, "call   000106") + line("000106 C3", 31, "ret"));
  work.Write("ret.bin", "\xC3");
  const std::string bin = (root_ / "usr/bin").string() + "/";
  struct Case {
    const char* name;
    std::string command;  // run in the work directory
    std::string want;     // what its output holds
  };
  const std::vector<Case> cases = {
      {"makelist --version", bin + "makelist --version", "makelist "},
      {"makelist of raw code", bin + "makelist --bits 64 ret.bin", "000000 C3                     ret"},
      {"hopsum", bin + "hopsum small.lst", " 1 \r\n"},
      {"hopsumw", bin + "hopsumw small.lst", " 1 \r\n"},
      {"entrysum", bin + "entrysum small.lst", " 1 \r\n"},
      {"destsum", bin + "destsum small.lst", " 1 \r\n"},
      {"packlist", bin + "packlist small.lst", ";PROC{\r\n"},
      {"twinpage, scripted", "printf '' | " + bin + "twinpage small.lst", "000106 C3"},
      {"solopage, scripted", "printf '' | " + bin + "solopage small.lst", ";PROC{ start"},
  };
  for (const Case& c : cases) {
    ShellRun r = Shell("cd " + Quoted(work.path().string()) + " && " + c.command);
    EXPECT_EQ(r.status, 0) << c.name << ":\n" << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << " gave:\n" << r.out;
  }
}

// The package's Depends names the package of every shared library the
// programs name as needed (where the dynamic loader finds it on this
// machine), so that apt brings them in; their own needs are their
// packages' to declare.
TEST_F(DebianPackage, DependsOnThePackagesOfTheLibrariesItNeeds) {
  if (!test_support::HaveTool("ldd") || !test_support::HaveTool("dpkg-query")) {
    GTEST_SKIP() << "ldd or dpkg-query is not installed";
  }
  ShellRun depends = Shell("dpkg-deb -f " + Quoted(deb_.string()) + " Depends");
  ASSERT_EQ(depends.status, 0) << depends.out;
  std::set<std::string> declared;  // the package names, without versions or architectures
  std::istringstream list(depends.out);
  for (std::string item; std::getline(list, item, ',');) {
    std::istringstream words(item);
    std::string name;
    words >> name;
    declared.insert(name.substr(0, name.find(':')));
  }
  std::set<std::string> libraries;  // the paths of the libraries the programs name as needed
  for (const std::string& p : kPrograms) {
    const fs::path program = root_ / "usr/bin" / p;
    ShellRun l = Shell("ldd " + Quoted(program.string()));
    ASSERT_EQ(l.status, 0) << l.out;
    for (const std::string& name : ReadElf(program).needed) {
      // "\tlibzydis.so.4.0 => /lib/x86_64-linux-gnu/libzydis.so.4.0 (0x...)"
      std::size_t at = l.out.find("\t" + name + " => /");
      ASSERT_NE(at, std::string::npos) << p << " needs " << name << ", which ldd does not find:\n" << l.out;
      at += name.size() + 5;
      libraries.insert(l.out.substr(at, l.out.find(" (", at) - at));
    }
  }
  ASSERT_FALSE(libraries.empty()) << "ldd named no library of the programs";
  for (const std::string& lib : libraries) {
    // dpkg knows a library by the path its package ships; on a merged /usr
    // that may be the other of /lib and /usr/lib, or the link's target.
    std::vector<std::string> tries = {lib, fs::weakly_canonical(lib).string()};
    for (std::size_t i = 0, n = tries.size(); i < n; ++i) {
      const std::string& t = tries[i];
      tries.push_back(t.rfind("/usr/", 0) == 0 ? t.substr(4) : "/usr" + t);
    }
    std::string owner;
    for (const std::string& t : tries) {
      ShellRun s = Shell("dpkg-query -S " + Quoted(t));
      if (s.status == 0) {
        owner = s.out.substr(0, s.out.find(':'));
        break;
      }
    }
    if (owner.empty()) continue;  // a library no package installed (built here): apt cannot bring it
    EXPECT_TRUE(declared.count(owner)) << lib << " comes from " << owner << ", which Depends does not name: "
                                       << depends.out;
  }
}

}  // namespace
