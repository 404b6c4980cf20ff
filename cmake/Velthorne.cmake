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

# velthorne_module(<name> SOURCES ... [DEPS ...])
# A static library `velthorne_<name>` with the repository root on its include path,
# so headers read as "base/result.hpp", "p2p/noise/core.hpp".
function(velthorne_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velthorne_${name} STATIC ${M_SOURCES})
  add_library(velthorne::${name} ALIAS velthorne_${name})
  target_include_directories(velthorne_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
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
