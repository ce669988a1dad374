# Helpers that make a package three lines:
#   qm_library(event DEPS qm_base)        -> static library qm_event from src/event/*.cc
#   qm_test(event DEPS qm_testing)        -> test executable qm_event_test from *_test.cc
# Sources default to the folder's files; pass SOURCES to choose them.

find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/qm_layers.cmake)

set(QM_WARNINGS -Wall -Wextra -Wpedantic)
if(QM_WERROR)
  # g++ 12 reports false positives from inlined std::string code at -O1 and above.
  list(APPEND QM_WARNINGS -Werror -Wno-error=array-bounds -Wno-error=stringop-overflow
       -Wno-error=restrict -Wno-error=stringop-overread -Wno-error=maybe-uninitialized)
endif()

add_library(qm_options INTERFACE)
target_compile_options(qm_options INTERFACE ${QM_WARNINGS})
target_include_directories(qm_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
# Every target sees the same flags and definitions, so one precompiled header serves all.
target_link_libraries(qm_options INTERFACE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
# Relative relocations packed as bitmaps (DT_RELR): a position-independent
# program keeps its address randomisation, and the loader reads kilobytes of
# them at start-up rather than hundreds.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QM_HAVE_PACKED_RELOCS)
if(QM_HAVE_PACKED_RELOCS)
  target_link_options(qm_options INTERFACE "-Wl,-z,pack-relative-relocs")
endif()
if(QM_FUZZ)
  # Every library is instrumented for coverage; the harnesses add the driver.
  target_compile_options(qm_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(qm_options INTERFACE -fsanitize=address,undefined)
endif()
if(QM_SANITIZE)
  target_compile_options(qm_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(qm_options INTERFACE -fsanitize=address,undefined)
  # Every program leaves a mark when a sanitizer ends it (scripts/asan-run).
  target_sources(qm_options INTERFACE
                 $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${PROJECT_SOURCE_DIR}/src/testing/sanitizer/sanitizer_mark.cc>)
endif()
if(QM_TSAN)
  target_compile_options(qm_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qm_options INTERFACE -fsanitize=thread)
endif()
# A sanitizer build runs every step several times slower, so a test that
# walks a large input (a whole source distribution) needs that much longer.
if(QM_SANITIZE OR QM_TSAN)
  set(QM_TEST_TIMEOUT 1200)
else()
  set(QM_TEST_TIMEOUT 300)
endif()

# One precompiled header shared by every target: the heavy headers the code leans on.
set(QM_PCH_HEADERS <string> <vector> <map> <memory> <optional> <functional> <expected>
    <fmt/format.h> <nlohmann/json.hpp>)

# Written once: rewriting it at every configure would rebuild its object each time.
if(NOT EXISTS ${PROJECT_BINARY_DIR}/qm_pch.cc)
  file(WRITE ${PROJECT_BINARY_DIR}/qm_pch.cc "")
endif()
add_library(qm_pch OBJECT ${PROJECT_BINARY_DIR}/qm_pch.cc)
target_link_libraries(qm_pch PUBLIC qm_options)
target_precompile_headers(qm_pch PRIVATE ${QM_PCH_HEADERS})

function(qm_pch_for target)
  if(NOT TARGET qm_pch)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM qm_pch)
endfunction()

# Test code builds unoptimised: it is most of a cold build, and its speed is
# that of the libraries it calls, which keep the build's optimisation. The
# tests share a header of their own with the test framework precompiled too
# (a test source parses gtest and gmock in seconds; loading them is a fraction).
set(QM_TEST_COMPILE_OPTIONS -O0)
if(QM_BUILD_TESTS)
  if(NOT EXISTS ${PROJECT_BINARY_DIR}/qm_test_pch.cc)
    file(WRITE ${PROJECT_BINARY_DIR}/qm_test_pch.cc "")
  endif()
  find_package(GTest REQUIRED)
  add_library(qm_test_pch OBJECT ${PROJECT_BINARY_DIR}/qm_test_pch.cc)
  target_link_libraries(qm_test_pch PUBLIC qm_options GTest::gmock GTest::gtest)
  target_compile_options(qm_test_pch PRIVATE ${QM_TEST_COMPILE_OPTIONS})
  target_precompile_headers(qm_test_pch PRIVATE ${QM_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

function(qm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(FILTER ARG_SOURCES EXCLUDE REGEX "_test\\.cc$")
  endif()
  add_library(qm_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(qm_${name} PUBLIC qm_options ${ARG_DEPS})
  set(absolute "")
  foreach(src IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    list(APPEND absolute ${abs})
  endforeach()
  # A section per function, so that the program's link can place the code a
  # server runs next to each other (qm_hot_text).
  target_compile_options(qm_${name} PRIVATE -ffunction-sections)
  qm_layer_member(qm_${name} ${absolute})
  qm_pch_for(qm_${name})
  if(QM_UNITY)
    # Fewer, larger translation units: the headers are parsed once per batch.
    set_target_properties(qm_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A batch includes .cc files, so gcc treats their anonymous namespaces as
    # if a header declared them and warns about types that use them.
    target_compile_options(qm_${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(qm_test name)
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(qm_${name}_test ${ARG_SOURCES})
  target_link_libraries(qm_${name}_test PRIVATE qm_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(qm_${name}_test PRIVATE ${QM_TEST_COMPILE_OPTIONS})
  target_precompile_headers(qm_${name}_test REUSE_FROM qm_test_pch)
  if(QM_UNITY)
    # Tests are most of a cold build: batching them parses the package's own
    # headers once per batch rather than once per file.
    set_target_properties(qm_${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(qm_${name}_test PRIVATE -Wno-subobject-linkage)
  endif()
  if(QM_SANITIZE)
    # ctest runs the test through it, so a report of any of its child
    # processes (a served program, a crash round's child) fails it too.
    set_target_properties(qm_${name}_test PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/asan-run)
  elseif(QM_TSAN)
    # The same for ThreadSanitizer's reports.
    set_target_properties(qm_${name}_test PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/tsan-run)
  endif()
  # The program keeps its sockets (the single instance, the sandboxes') in
  # the user's runtime folder, else in /tmp: a test's stay in the build tree.
  gtest_discover_tests(qm_${name}_test DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT ${QM_TEST_TIMEOUT}
                       ENVIRONMENT "XDG_RUNTIME_DIR=${CMAKE_BINARY_DIR}/test-runtime")
endfunction()

# Benchmarks are left out of the default build (the tests need none of them):
# the target qm_benchmarks builds them all, and scripts/bench builds and runs them
# from the list bench/benchmarks.txt in the build folder ("name path" a line).
function(qm_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(qm_${name}_bench EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(qm_${name}_bench PRIVATE qm_options ${ARG_DEPS} benchmark::benchmark_main)
  qm_pch_for(qm_${name}_bench)
  if(NOT TARGET qm_benchmarks)
    add_custom_target(qm_benchmarks)
  endif()
  add_dependencies(qm_benchmarks qm_${name}_bench)
  set_property(GLOBAL APPEND PROPERTY QM_BENCHMARKS "${name} $<TARGET_FILE:qm_${name}_bench>")
endfunction()

function(qm_bench_list)
  get_property(lines GLOBAL PROPERTY QM_BENCHMARKS)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/bench/benchmarks.txt CONTENT "${text}\n")
endfunction()

# qm_check_links_none(<target> <forbidden>...): a test, <target>_links_none,
# fails when anything in the target's link closure (its own libraries and,
# through them, every library they pass on, LINK_ONLY ones included) is one
# of the forbidden names, and says by which chain. The walk runs once every
# package has been added, so it sees targets defined after the caller's.
function(qm_check_links_none target)
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL qm_links_none_walk [[${target}]] ${ARGN})")
endfunction()

function(qm_links_none_walk target)
  set(forbidden ${ARGN})
  # seen and chains run in parallel: how each library was reached.
  set(queue ${target})
  set(seen ${target})
  set(chains ${target})
  set(found "")
  while(queue)
    list(POP_FRONT queue cur)
    list(FIND seen ${cur} at)
    list(GET chains ${at} via)
    set(items "")
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(value ${cur} ${property})
      if(value)
        list(APPEND items ${value})
      endif()
    endforeach()
    foreach(item IN LISTS items)
      # $<LINK_ONLY:x> is how a static library passes on its private libraries.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(item IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${item})
      list(APPEND chains "${via} -> ${item}")
      if(item IN_LIST forbidden)
        list(APPEND found "${via} -> ${item}")
      elseif(TARGET ${item})
        list(APPEND queue ${item})
      endif()
    endforeach()
  endwhile()
  set(script ${PROJECT_BINARY_DIR}/${target}_links_none.cmake)
  if(found)
    list(JOIN found "\n  " text)
    file(WRITE ${script} "message(FATAL_ERROR [[${target} links what it must not:\n  ${text}]])\n")
  else()
    file(WRITE ${script} "message(STATUS [[${target} links none of: ${forbidden}]])\n")
  endif()
  add_test(NAME ${target}_links_none COMMAND ${CMAKE_COMMAND} -P ${script})
endfunction()

# qm_check_needed_none(<target> <soname-regex>...): a test, <target>_needed_none,
# fails when the built file names a matching shared library as NEEDED, i.e. the
# loader would map it at every start whatever the run does.
function(qm_check_needed_none target)
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  find_program(QM_OBJDUMP NAMES objdump REQUIRED)
  list(JOIN ARGN "|" pattern)
  add_test(NAME ${target}_needed_none
           COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> -DOBJDUMP=${QM_OBJDUMP} "-DPATTERN=${pattern}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_needed_none.cmake)
endfunction()

# qm_embed_files(<output.cc> <include> <namespace> <function> <file=name>...):
# writes a source whose <namespace>::<function>() returns a std::vector<File>
# of {name, content} for every file, File being declared by <include>. A
# change to one of the files reruns the configure step.
function(qm_embed_files output include ns func)
  set(_entries "")
  set(_arrays "")
  set(_index 0)
  foreach(_pair IN LISTS ARGN)
    string(REPLACE "=" ";" _parts "${_pair}")
    list(GET _parts 0 _file)
    list(GET _parts 1 _name)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_file}")
    file(READ "${_file}" _hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
    string(APPEND _arrays "constexpr char kEmbedded${_index}[] = {${_bytes}};\n")
    string(APPEND _entries
           "    {\"${_name}\", std::string_view(kEmbedded${_index}, sizeof kEmbedded${_index})},\n")
    math(EXPR _index "${_index} + 1")
  endforeach()
  file(CONFIGURE OUTPUT "${output}" CONTENT "// Generated from the embedded sources; do not edit.
#include \"@include@\"

namespace @ns@ {
namespace {
@_arrays@}  // namespace

std::vector<File> @func@() {
  return {
@_entries@  };
}

}  // namespace @ns@
" @ONLY)
endfunction()

# qm_hot_text(<target> <list>): links the functions named in <list> (one
# symbol a line, # for comments) together ahead of the rest of the target's
# code, in the list's order. The kernel maps a program's code 64 KiB around
# each page it first runs, so a few megabytes run at start-up and in a turn,
# left scattered through the whole binary, make nearly all of it resident.
# Every library is built with a section per function for this; names the
# objects lack are ignored. Only for ELF links whose linker takes INSERT.
function(qm_hot_text target list)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list}")
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
  endif()
  file(STRINGS "${list}" names REGEX "^[^#]")
  set(inputs "    *(.text.hot .text.hot.*)\n")
  foreach(name IN LISTS names)
    string(APPEND inputs "    *(.text.${name})\n")
  endforeach()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_hot_text.ld")
  file(CONFIGURE OUTPUT "${script}" CONTENT "/* Generated from @list@; do not edit. */
SECTIONS
{
  .text.hot :
  {
@inputs@  }
}
INSERT BEFORE .text;
" @ONLY)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-T,${script}" QM_HAVE_HOT_TEXT_SCRIPT)
  if(NOT QM_HAVE_HOT_TEXT_SCRIPT)
    return()
  endif()
  target_compile_options(${target} PRIVATE -ffunction-sections)
  target_link_options(${target} PRIVATE "-Wl,-T,${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
  if(QM_BUILD_TESTS)
    add_test(NAME ${target}_hot_text COMMAND ${PROJECT_SOURCE_DIR}/cmake/check_hot_text.sh
                                             $<TARGET_FILE:${target}> ${list})
  endif()
endfunction()
