# Shared build helpers for every module.
find_package(PkgConfig REQUIRED)

# g++ 12 at -O2/-O3 reports impossible overlaps and bounds inside libstdc++'s
# inlined string/vector/map code and on coroutine frames (GCC bugs 105329,
# 105651, 107852, 109224): -Wrestrict is
# off, and the flow-based bounds warnings stay visible but do not fail the build.
set(VELTHORNE_GCC_FALSE_POSITIVES
  -Wno-restrict -Wno-error=stringop-overread -Wno-error=stringop-overflow
  -Wno-error=array-bounds -Wno-error=maybe-uninitialized -Wno-error=mismatched-new-delete)
set(VELTHORNE_WARNINGS -Wall -Wextra -Wpedantic -Werror
  "$<$<CXX_COMPILER_ID:GNU>:${VELTHORNE_GCC_FALSE_POSITIVES}>")

# Project code only: third-party headers come in as SYSTEM so their
# warnings never fail our build.
function(velthorne_warnings target)
  target_compile_options(${target} PRIVATE ${VELTHORNE_WARNINGS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Asio cannot detect coroutines under clang + libstdc++ by itself.
    target_compile_definitions(${target} PUBLIC BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE)
  endif()
endfunction()

# lld links the large test executables several times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" VELTHORNE_HAVE_LLD)
if(VELTHORNE_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Release programs keep only the code something reaches, with the cold halves
# of functions (.text.unlikely) and the static initialisers (.text.startup)
# out of the way of the code that runs: a page of code that is touched is
# resident together with its neighbours (the kernel maps file pages around a
# fault), so sparse code costs memory in every process. Each function gets a
# section of its own, which also lets a program list its start-up functions
# to be placed together (velthorne_startup_order). ld.bfd groups the prefixed
# sections by itself.
add_compile_options("$<$<CONFIG:Release>:-ffunction-sections;-fdata-sections>")
add_link_options("$<$<CONFIG:Release>:LINKER:--gc-sections>")
if(VELTHORNE_HAVE_LLD)
  add_link_options("$<$<CONFIG:Release>:LINKER:-z,keep-text-section-prefix>")
endif()

# velthorne_startup_order(<target> <file>): lld places the functions named in
# <file> (mangled, one a line) first and together, so what a program runs at
# start and at rest shares a few pages instead of touching most of its code.
# A name that no longer exists is skipped: a stale list costs memory, never
# the build. scripts/startup-order writes the list.
function(velthorne_startup_order target file)
  if(VELTHORNE_HAVE_LLD AND EXISTS ${file})
    target_link_options(${target} PRIVATE
      "$<$<CONFIG:Release>:LINKER:--symbol-ordering-file=${file},--no-warn-symbol-ordering>")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
  endif()
endfunction()

# Precompiled headers. The third-party headers below cost seconds of parsing
# in every file that reads them (Boost.Asio and Beast, nlohmann-json,
# GoogleTest): a module parses them once for its library and once for its
# tests instead. Only third-party headers go in, so a change of ours never
# rebuilds a header image.
option(VELTHORNE_PCH "precompile the heavy third-party headers per module" ON)
set(VELTHORNE_PCH_STD <utility> <algorithm> <chrono> <cstdint> <functional> <map> <memory>
    <optional> <string> <string_view> <variant> <vector>)
set(VELTHORNE_PCH_base ${VELTHORNE_PCH_STD} <nlohmann/json.hpp> <spdlog/spdlog.h>)
set(VELTHORNE_PCH_protocol ${VELTHORNE_PCH_base})
set(VELTHORNE_PCH_desktop ${VELTHORNE_PCH_base})
# <utility> comes first: Boost 1.74's awaitable.hpp needs std::exchange.
set(VELTHORNE_PCH_p2p ${VELTHORNE_PCH_base} <boost/asio.hpp>)
set(VELTHORNE_PCH_network ${VELTHORNE_PCH_p2p})
set(VELTHORNE_PCH_agent ${VELTHORNE_PCH_p2p} <boost/beast/core.hpp> <boost/beast/http.hpp>)
set(VELTHORNE_PCH_TESTS <gtest/gtest.h> <gmock/gmock.h>)

# velthorne_pch(<target> <headers...>): C++ sources of <target> read <headers> precompiled.
function(velthorne_pch target)
  set(headers "")
  foreach(h IN LISTS ARGN)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# Unity builds: a target's sources compile in batches, so the headers they
# share (Asio, GoogleTest, our own cores) are parsed and their templates
# instantiated once per batch instead of once per file.
option(VELTHORNE_UNITY "compile each target's sources in batches" ON)
set(VELTHORNE_UNITY_BATCH 8 CACHE STRING "sources per unity batch")
function(velthorne_unity target)
  if(VELTHORNE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELTHORNE_UNITY_BATCH})
    # In a batch every source reads as a header, and GCC then flags the
    # frames of coroutines that use a type of an unnamed namespace.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Test code is compiled for build speed: it needs no -O3 (the libraries it
# links keep theirs). NDEBUG stays as the build type sets it, so headers read
# the same in tests and libraries.
set(VELTHORNE_TEST_OPT "$<$<CONFIG:Release>:-O1>")

# velthorne_test_code(<target> <module> [DEPS ...]): a target of test code
# (a test executable or a library of fakes) of <module>: test compile flags,
# and the module's test header image, made once by an object library that
# sees the same definitions the tests see.
function(velthorne_test_code target module)
  cmake_parse_arguments(C "" "" "DEPS" ${ARGN})
  target_compile_options(${target} PRIVATE ${VELTHORNE_TEST_OPT})
  if(NOT VELTHORNE_PCH OR NOT DEFINED VELTHORNE_PCH_${module})
    return()
  endif()
  set(pch velthorne_${module}_test_pch)
  if(NOT TARGET ${pch})
    set(src ${CMAKE_BINARY_DIR}/pch/${module}_test_pch.cpp)
    file(CONFIGURE OUTPUT ${src} CONTENT "// the ${module} tests' precompiled headers\n")
    add_library(${pch} OBJECT ${src})
    target_link_libraries(${pch} PRIVATE ${C_DEPS} GTest::gtest GTest::gmock)
    target_compile_options(${pch} PRIVATE ${VELTHORNE_TEST_OPT})
    velthorne_warnings(${pch})
    velthorne_pch(${pch} ${VELTHORNE_PCH_${module}} ${VELTHORNE_PCH_TESTS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/ModuleBoundaries.cmake)

# velthorne_bench_program(<target>): a program only the benchmarks run. Left
# out of the default build, which the tests use; scripts/bench builds it
# through the velthorne_benches target.
function(velthorne_bench_program target)
  set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  set_property(GLOBAL APPEND PROPERTY VELTHORNE_BENCH_PROGRAMS ${target})
endfunction()

# velthorne_include_root(<name> <folder> <out-var>): a folder holding only the
# link `<name>` -> <folder>, so headers read as "<name>/..." and nothing of
# the rest of the tree is reachable through it.
function(velthorne_include_root name folder out)
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${name})
    file(CREATE_LINK ${folder} ${root}/${name} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# velthorne_module(<name> SOURCES ... [DEPS ...])
# A static library `velthorne_<name>` whose public include path holds its own
# folder only, so headers read as "base/result.hpp", "p2p/noise/core.hpp" and
# a module reaches another's headers only by linking it. The configure step
# refuses a file of the module that includes a module it may not
# (ModuleBoundaries.cmake).
# The sanitizer tree compiles at -O0 for build time; the modules listed here
# (the encoders and parsers every test goes through) still get -O1, which
# makes their tests several times faster for little compile time.
set(VELTHORNE_OPTIMIZED_MODULES "" CACHE STRING "modules whose library compiles at -O1 in any build type")
function(velthorne_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  velthorne_wrong_includes(${CMAKE_SOURCE_DIR} ${name} wrong)
  if(wrong)
    list(JOIN wrong "\n  " text)
    message(FATAL_ERROR "wrong-direction includes:\n  ${text}")
  endif()
  add_library(velthorne_${name} STATIC ${M_SOURCES})
  add_library(velthorne::${name} ALIAS velthorne_${name})
  velthorne_include_root(${name} ${CMAKE_SOURCE_DIR}/${name} root)
  target_include_directories(velthorne_${name} PUBLIC ${root})
  target_link_libraries(velthorne_${name} PUBLIC ${M_DEPS})
  velthorne_warnings(velthorne_${name})
  if(VELTHORNE_PCH AND DEFINED VELTHORNE_PCH_${name})
    velthorne_pch(velthorne_${name} ${VELTHORNE_PCH_${name}})
  endif()
  velthorne_unity(velthorne_${name})
  if(name IN_LIST VELTHORNE_OPTIMIZED_MODULES)
    target_compile_options(velthorne_${name} PRIVATE -O1)
  endif()
endfunction()

# velthorne_test(<name> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest executable registered with CTest, test cases discovered.
function(velthorne_test name)
  if(NOT VELTHORNE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if("asan" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY VELTHORNE_ASAN_TESTS ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  velthorne_warnings(${name})
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  velthorne_test_code(${name} ${module} DEPS ${T_DEPS})
  velthorne_unity(${name})
  # A test file keeps its helpers in `namespace VELTHORNE_UNITY_ID { ... }`:
  # a namespace of its own in a batch (its helpers' names may repeat in
  # other files), the unnamed namespace otherwise.
  if(VELTHORNE_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD_UNIQUE_ID VELTHORNE_UNITY_ID)
  else()
    target_compile_definitions(${name} PRIVATE VELTHORNE_UNITY_ID=)
  endif()
  include(GoogleTest)
  # A GTEST_SKIP shows as skipped in ctest (and in scripts/test's summary),
  # not as passed.
  set(props ENVIRONMENT "VELTHORNE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
            SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  # An empty LABELS value would vanish from the argument list and shift the pairs.
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
