/*
 * Turns a code address of this process into a function name. Symbolizer::name_of looks in its
 * cache first, then asks the dynamic loader which object holds the address, and searches that
 * object's symbol table, which symbols_of loads once per file path and keeps for the Symbolizer's
 * life. When the table has no match it falls back to the loader's own symbol, then to object name
 * plus offset, then to the bare address. ElfFile checks every read against the file's size, so an
 * unreadable or malformed file ends as an empty table and the fallbacks take over.
 */
#include "morv/diagnostics/symbolizer.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace morv::diagnostics {

namespace {

// Symbol tables of even large programs stay far below this; a larger one is
// not read.
constexpr std::uint64_t kMaxSymbolTableBytes = 512u << 20;
// Distinct addresses remembered; a long run past this starts afresh.
constexpr std::size_t kMaxCachedNames = 1u << 20;

// An open file, closed on scope exit; reads only within the file.
class ElfFile {
 public:
  // A failed open or anything but a regular file leaves size_ at 0, so the reads of headers and
  // tables then return false and load gives up quietly.
  explicit ElfFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~ElfFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // False when [offset, offset + len) is not inside the file or not read whole.
  bool read(std::uint64_t offset, std::uint64_t len, void* out) const {
    // Testing offset first keeps size_ - offset from wrapping: with 100 bytes, offset 90 and len
    // 20, the test is 20 > 10 and the read is refused, with no sum that could overflow.
    if (fd_ < 0 || offset > size_ || len > size_ - offset) return false;
    auto* p = static_cast<char*>(out);
    while (len > 0) {
      // pread may return fewer bytes than asked, hence the loop; 0 means the file has become
      // shorter since fstat.
      const ssize_t n = ::pread(fd_, p, len, static_cast<off_t>(offset));
      if (n <= 0) return false;
      p += n;
      offset += static_cast<std::uint64_t>(n);
      len -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

  bool read(std::uint64_t offset, std::uint64_t len, std::string& out) const {
    // The length comes from a section header, so it is checked before resize allocates that much.
    if (fd_ < 0 || offset > size_ || len > size_ - offset || len > kMaxSymbolTableBytes) return false;
    out.resize(len);
    return read(offset, len, out.data());
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

std::string demangle(const char* name) {
  int status = 0;
  // Names that are not mangled C++, such as those of C functions, make this fail and are returned
  // as they are. On success the text is malloc'd and has to go back through free.
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string out(text);
  std::free(text);
  return out;
}

}  // namespace

struct Symbolizer::ObjectSymbols {
  struct Function {
    std::uint64_t value;  // address in the file
    std::uint64_t size;
    std::uint32_t name;   // offset into `names`
  };
  std::vector<Function> functions;  // by value
  std::string names;                // the string table

  // Functions of a 64-bit little-endian ELF file, from its full symbol table
  // or else its dynamic one. Empty for anything else or anything malformed.
  static std::unique_ptr<ObjectSymbols> load(const std::string& path);

  // Takes the last function starting at or below the address, then checks that the address lies
  // inside it. With a function at 0x1000 of size 0x20, 0x1010 matches, while 0x1030 falls in the
  // gap behind it and gives null.
  const char* find(std::uint64_t address) const {
    auto it = std::upper_bound(functions.begin(), functions.end(), address,
                               [](std::uint64_t a, const Function& f) { return a < f.value; });
    if (it == functions.begin()) return nullptr;
    --it;
    if (address - it->value >= it->size) return nullptr;
    return names.data() + it->name;
  }
};

std::unique_ptr<Symbolizer::ObjectSymbols> Symbolizer::ObjectSymbols::load(const std::string& path) {
  auto out = std::make_unique<ObjectSymbols>();
  if constexpr (std::endian::native != std::endian::little) return out;
  const ElfFile file(path);
  Elf64_Ehdr eh;
  if (!file.read(0, sizeof eh, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0)
    return out;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);  // at most 65535, from a 16-bit field
  if (!file.read(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr), sections.data())) return out;
  auto table = std::find_if(sections.begin(), sections.end(), [](const Elf64_Shdr& s) { return s.sh_type == SHT_SYMTAB; });
  if (table == sections.end())
    table = std::find_if(sections.begin(), sections.end(), [](const Elf64_Shdr& s) { return s.sh_type == SHT_DYNSYM; });
  if (table == sections.end() || table->sh_link >= sections.size() || table->sh_entsize != sizeof(Elf64_Sym))
    return out;
  const Elf64_Shdr& strings = sections[table->sh_link];
  std::string symbol_bytes;
  if (!file.read(table->sh_offset, table->sh_size, symbol_bytes) ||
      !file.read(strings.sh_offset, strings.sh_size, out->names) || out->names.empty())
    return out;
  out->names.back() = '\0';  // every name now ends inside the table
  const std::size_t count = symbol_bytes.size() / sizeof(Elf64_Sym);
  for (std::size_t i = 0; i < count; ++i) {
    Elf64_Sym sym;
    // Copied out because a byte buffer promises no alignment for Elf64_Sym.
    std::memcpy(&sym, symbol_bytes.data() + i * sizeof sym, sizeof sym);
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    // Undefined symbols are imports with no code here, and a zero size could never match in find.
    // The name offset is checked because find adds it to the string table unchecked.
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_size == 0 ||
        sym.st_name >= out->names.size())
      continue;
    out->functions.push_back({sym.st_value, sym.st_size, sym.st_name});
  }
  // find does a binary search and needs this order.
  std::sort(out->functions.begin(), out->functions.end(),
            [](const Function& a, const Function& b) { return a.value < b.value; });
  return out;
}

// Defined here, where ObjectSymbols is complete, because destroying the unique_ptrs in objects_
// needs the full type.
Symbolizer::Symbolizer() = default;
Symbolizer::~Symbolizer() = default;

const Symbolizer::ObjectSymbols& Symbolizer::symbols_of(const std::string& file) {
  auto& slot = objects_[file];
  // load returns an empty table rather than null on failure, so the dereference below holds and a
  // bad file is not read again for each address.
  if (!slot) slot = ObjectSymbols::load(file);
  return *slot;
}

std::string Symbolizer::name_of(const void* pc, bool return_address) {
  auto address = reinterpret_cast<std::uintptr_t>(pc);
  // The cache key is the address after this step, so return address 0x1001 and plain address
  // 0x1000 share one entry.
  if (return_address && address > 0) --address;
  if (auto it = names_.find(address); it != names_.end()) return it->second;

  std::string name;
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
      map != nullptr) {
    // The program itself has no name in the loader's list.
    const std::string file = map->l_name[0] == '\0' ? "/proc/self/exe" : map->l_name;
    // Symbol values are relative to the object's load base: with l_addr 0x7f0000000000, address
    // 0x7f0000001010 is looked up as 0x1010.
    if (const char* found = symbols_of(file).find(address - map->l_addr)) {
      name = demangle(found);
    } else if (info.dli_sname != nullptr) {
      name = demangle(info.dli_sname);
    } else {
      const std::string shown = map->l_name[0] == '\0' && info.dli_fname ? info.dli_fname : file;
      name = fmt::format("{}+{:#x}", std::filesystem::path(shown).filename().string(),
                         address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    }
  } else {
    name = fmt::format("{:#x}", address);
  }
  if (names_.size() >= kMaxCachedNames) names_.clear();
  names_.emplace(address, name);
  return name;
}

}  // namespace morv::diagnostics
