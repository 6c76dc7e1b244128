# Helpers shared by every directory's CMakeLists.txt.

# The headers most library sources read (library_headers.h), parsed once for
# all libraries of the sanitizer build, where, unoptimised, parsing them is a
# large part of a library source's compile time. Not in the release build:
# at -O2, g++ 12 reports false array-bounds and stringop warnings inside
# std::string in code built on precompiled headers, and the programs' code
# keeps those warnings. g++ takes a precompiled header only into code compiled
# as it was made, so position-independent libraries share one of their own.
if(BRIVANTELO_SANITIZE)
  foreach(holder brivantelo_library_headers brivantelo_library_headers_pic)
    add_library(${holder} OBJECT ${CMAKE_CURRENT_LIST_DIR}/library_headers.cpp)
    target_compile_options(${holder} PRIVATE ${BRIVANTELO_WARNINGS})
    target_link_libraries(${holder} PRIVATE fmt::fmt)
    target_precompile_headers(${holder} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/library_headers.h)
  endforeach()
  set_target_properties(brivantelo_library_headers_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()

# brivantelo_library(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [PIC] [OWN_HEADERS])
# One static library per directory; C libraries are linked PRIVATE so that the
# linker enforces the layering. PIC: position-independent code, for a library
# that a loadable module links. OWN_HEADERS: compiled without the shared
# precompiled headers, for a library whose flags they were not made with
# (OpenMP).
function(brivantelo_library name)
  cmake_parse_arguments(ARG "PIC;OWN_HEADERS" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BRIVANTELO_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_PIC)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    set(headers brivantelo_library_headers_pic)
  else()
    set(headers brivantelo_library_headers)
  endif()
  if(BRIVANTELO_SANITIZE AND NOT ARG_OWN_HEADERS)
    # fmt::fmt too: the precompiled headers were made with its definitions.
    target_link_libraries(${name} PRIVATE fmt::fmt)
    target_precompile_headers(${name} REUSE_FROM ${headers})
  endif()
endfunction()

# The headers nearly every test program reads, parsed once for all of them:
# most test programs are one source file, and these headers are a third to a
# half of such a file's compile time. Tests are not checked by clang-tidy,
# which cannot read g++'s precompiled headers.
add_library(brivantelo_test_headers OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_headers.cpp)
target_compile_options(brivantelo_test_headers PRIVATE ${BRIVANTELO_WARNINGS})
target_link_libraries(brivantelo_test_headers PRIVATE GTest::gtest GTest::gmock fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(brivantelo_test_headers PRIVATE ${CMAKE_CURRENT_LIST_DIR}/test_headers.h)

# brivantelo_test(name SOURCES ... DEPS ... [LABELS ...])
# LABELS: "unit" for tests that need no other process (run under the sanitizers
# in CI); "integration" for tests that start servers or programs.
function(brivantelo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # g++ 12 reports std::string copies in tests built on the precompiled headers
  # as out of bounds: known false positives of these three at -O2.
  target_compile_options(${name} PRIVATE ${BRIVANTELO_WARNINGS}
    -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  # fmt::fmt too: the precompiled headers were made with its definitions.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock fmt::fmt)
  target_precompile_headers(${name} REUSE_FROM brivantelo_test_headers)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # One CTest entry per test program: servers started in a suite's set-up are
  # then started once, not once per case.
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# brivantelo_layer(name DEPS ...): a library made of every .cpp of the current
# directory that is not a test, and one unit-test program per *_test.cpp. Used
# by the layers that several engineers add files to (services, handlers,
# repositories), so that adding a file needs no edit here.
function(brivantelo_layer name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(NOT sources)
    return()
  endif()
  brivantelo_library(${name} SOURCES ${sources}
    PUBLIC_DEPS ${ARG_PUBLIC_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  foreach(test IN LISTS tests)
    get_filename_component(test_name ${test} NAME_WE)
    brivantelo_test(${test_name} SOURCES ${test} DEPS ${name} ${ARG_TEST_DEPS})
  endforeach()
endfunction()
