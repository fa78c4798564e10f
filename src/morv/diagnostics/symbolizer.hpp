#pragma once
// Names the functions of this process's code addresses: the loaded object
// from the dynamic loader (dladdr), the function from that object's own ELF
// symbol table (so local and unexported functions have names too, when the
// file is not stripped), else the loader's dynamic symbol, demangled. An
// address with no symbol is named "<object file name>+0x<offset>".
//
// Not thread-safe: one per thread. Not async-signal-safe (reads files,
// allocates): never call it from a signal handler.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace morv::diagnostics {

class Symbolizer {
 public:
  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The function holding `pc`. A return address is looked up one byte
  // before itself, so that a call ending its function is charged to it.
  std::string name_of(const void* pc, bool return_address);

  struct ObjectSymbols;  // one loaded object's function symbols

 private:
  const ObjectSymbols& symbols_of(const std::string& file);

  std::map<std::string, std::unique_ptr<ObjectSymbols>> objects_;
  std::unordered_map<std::uintptr_t, std::string> names_;  // by looked-up address
};

}  // namespace morv::diagnostics
