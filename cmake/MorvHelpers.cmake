# Helpers that keep each area's CMakeLists.txt to a few lines.

# Adds every directory below `root` that holds a CMakeLists.txt, parents first.
function(morv_add_subdirectories root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
       RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
  endforeach()
endfunction()

# morv_add_library(NAME [RECURSE] [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# A static library `morv_NAME` from the .cpp files of the current directory
# (and its subdirectories with RECURSE), program entry points (main_*.cpp)
# excepted.
function(morv_add_library name)
  cmake_parse_arguments(A "RECURSE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  list(FILTER srcs EXCLUDE REGEX "/main_[^/]*\\.cpp$")
  add_library(morv_${name} STATIC ${srcs} ${A_SOURCES})
  target_link_libraries(morv_${name} PUBLIC morv_build_flags ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# morv_add_program(NAME SOURCES ... DEPS ...): a program's thin entry point.
function(morv_add_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE morv_build_flags ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# morv_add_test(NAME DEPS ... [SOURCES ...]): one GoogleTest program `test_NAME`
# from the *_test.cpp files of the current directory, registered with ctest.
function(morv_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(test_${name} ${srcs} ${A_SOURCES})
  target_link_libraries(test_${name} PRIVATE morv_build_flags ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(test_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND test_${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "MORV_TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# morv_add_bench(NAME DEPS ...): one Google Benchmark program `bench_NAME` from
# the *_bench.cpp files of the current directory. Not run by ctest.
function(morv_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  add_executable(bench_${name} ${srcs} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE morv_build_flags ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
