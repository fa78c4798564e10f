# Puzzle-language sources compiled at build time and checked against their
# committed hex files (docs/puzzles.md, "Compiling files").
#
# morv_add_puzzles(NAME SOURCES a.vrax ... [INCLUDE_DIRS dir ...])
#   Compiles each source with morv_compile into the build tree and compares
#   the result with "<source>.hex" beside the source. The bytes of a puzzle
#   fix its puzzle hash, so a difference fails the build: a change must be
#   made deliberately, by recompiling the committed file with morv_compile.
#   The target puzzles_NAME is part of the default build.
#
# Run as a script (cmake -DCOMPILED=... -DCOMMITTED=... -P MorvPuzzles.cmake)
# it performs one comparison.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${COMPILED}" compiled)
  if(NOT EXISTS "${COMMITTED}")
    message(FATAL_ERROR "${COMMITTED} is missing; create it with morv_compile")
  endif()
  file(READ "${COMMITTED}" committed)
  string(STRIP "${compiled}" compiled)
  string(STRIP "${committed}" committed)
  if(NOT compiled STREQUAL committed)
    message(FATAL_ERROR "The compiled puzzle differs from ${COMMITTED}.\n"
                        "A puzzle's bytes fix its puzzle hash. If the change is deliberate, "
                        "rewrite the file with morv_compile.\n"
                        "compiled:  ${compiled}\ncommitted: ${committed}")
  endif()
  return()
endif()

function(morv_add_puzzles name)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDE_DIRS" ${ARGN})
  set(include_args)
  set(include_files)
  foreach(dir IN LISTS A_INCLUDE_DIRS)
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND include_args -I ${dir})
    file(GLOB files CONFIGURE_DEPENDS ${dir}/*.vrax)
    list(APPEND include_files ${files})
  endforeach()
  set(outputs)
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src ${src} ABSOLUTE)
    get_filename_component(src_dir ${src} DIRECTORY)
    get_filename_component(file_name ${src} NAME)
    file(GLOB siblings CONFIGURE_DEPENDS ${src_dir}/*.vrax)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/puzzles/${file_name}.hex)
    # Written under a temporary name first, so that a failed check leaves no
    # output behind and the next build checks again.
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/puzzles
      COMMAND morv_compile ${src} -o ${out}.new ${include_args}
      COMMAND ${CMAKE_COMMAND} -DCOMPILED=${out}.new -DCOMMITTED=${src}.hex -P ${PROJECT_SOURCE_DIR}/cmake/MorvPuzzles.cmake
      COMMAND ${CMAKE_COMMAND} -E rename ${out}.new ${out}
      DEPENDS morv_compile ${src} ${src}.hex ${siblings} ${include_files}
      COMMENT "Compiling puzzle ${file_name}"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(puzzles_${name} ALL DEPENDS ${outputs})
endfunction()
