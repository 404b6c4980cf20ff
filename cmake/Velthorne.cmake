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
  if(VELTHORNE_FUZZ)
    # Asio cannot detect coroutines under clang + libstdc++ by itself.
    target_compile_definitions(${target} PUBLIC BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE)
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/ModuleBoundaries.cmake)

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
  include(GoogleTest)
  # An empty LABELS value would vanish from the argument list and shift the pairs.
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}"
                         ENVIRONMENT "VELTHORNE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES
                         ENVIRONMENT "VELTHORNE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
