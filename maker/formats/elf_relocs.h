// One entry of an ELF relocation section, SHT_RELA or SHT_REL alike, as
// libelf gives it (r_info in the 64-bit form whatever the file's class).
#pragma once

#include <gelf.h>

#include <cstddef>
#include <cstdint>

namespace maker {

struct ElfReloc {
  std::uint64_t offset = 0;
  std::uint64_t info = 0;
  std::int64_t addend = 0;  // SHT_RELA's; an SHT_REL entry's stands in the field itself
  bool rela = false;
  std::uint32_t type() const { return static_cast<std::uint32_t>(GELF_R_TYPE(info)); }
  std::uint64_t sym() const { return GELF_R_SYM(info); }
};

// Entry i of the relocation section of type sh_type (SHT_RELA or SHT_REL)
// whose data is `data`; false when libelf cannot give it.
inline bool ReadElfReloc(Elf_Data* data, std::uint32_t sh_type, std::size_t i, ElfReloc& out) {
  out = ElfReloc{};
  out.rela = sh_type == SHT_RELA;
  if (out.rela) {
    GElf_Rela r;
    if (!gelf_getrela(data, static_cast<int>(i), &r)) return false;
    out.offset = r.r_offset;
    out.info = r.r_info;
    out.addend = r.r_addend;
  } else {
    GElf_Rel r;
    if (!gelf_getrel(data, static_cast<int>(i), &r)) return false;
    out.offset = r.r_offset;
    out.info = r.r_info;
  }
  return true;
}

}  // namespace maker
