# Writes a C++ file holding the committed compiled puzzles ("<name>.vrax.hex")
# of a directory, so that programs carry them as package data
# (docs/architecture.md, "Package data").
#
# cmake -DOUTPUT=file.cpp -DFILES="a.vrax.hex;b.vrax.hex" -P MorvEmbedPuzzles.cmake

set(entries "")
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "\\.vrax\\.hex$" "" name "${name}")
  file(READ "${file}" hex)
  string(STRIP "${hex}" hex)
  if(NOT hex MATCHES "^[0-9a-fA-F \t\r\n]+$")
    message(FATAL_ERROR "${file} is not hex text")
  endif()
  string(APPEND entries "    {\"${name}\", R\"hex(${hex})hex\"},\n")
endforeach()
list(LENGTH FILES count)
file(WRITE "${OUTPUT}.new"
"// Generated from the committed *.vrax.hex files; do not edit.
#include \"morv/wallet/puzzles/embedded_puzzles.hpp\"

namespace morv::puzzles {

std::span<const EmbeddedPuzzle> embedded_puzzles() {
  static const EmbeddedPuzzle table[] = {
${entries}  };
  return table;
}

}  // namespace morv::puzzles
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
