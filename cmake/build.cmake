# Build speed: shared precompiled headers, a faster linker, lean debug info.
include(CheckLinkerFlag)

option(QL_PCH "Share precompiled headers between targets" ON)
# Each target's sources compile as a few combined units: the heavy templates
# (Asio coroutines, Beast, GoogleTest) are instantiated once per unit rather
# than once per file. -DQL_UNITY=OFF compiles file by file.
option(QL_UNITY "Combine each target's sources into a few units" ON)
if(QL_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # A combined unit includes every source, so g++ takes a test fixture in a
  # source's anonymous namespace for one in a header.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# lld links the large test binaries several times faster than ld.bfd.
check_linker_flag(CXX "-fuse-ld=lld" QL_HAVE_LLD)
if(QL_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Compressed debug sections: every test binary links the whole core, and
# uncompressed line tables made the two builds outgrow a small CI disk.
check_linker_flag(CXX "-gz" QL_HAVE_GZ)
if(QL_HAVE_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# A precompiled header that a target was not built for is skipped silently
# by g++; make that visible. Every unit is compiled as threaded code (the
# GLib flags bring -pthread to some), so that one header fits all.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch> -pthread)

if(QL_PCH)
  add_library(ql_pch_common STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_link_libraries(ql_pch_common PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers Threads::Threads)
  target_precompile_headers(ql_pch_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pch_common.hpp)
  if(QL_BUILD_TESTS)
    add_library(ql_pch_test STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
    target_link_libraries(ql_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers Threads::Threads
      GTest::gtest)
    target_precompile_headers(ql_pch_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pch_test.hpp)
  endif()
endif()

# Gives every C++ target below `dir` its build settings:
# - the shared precompiled header: the test one to targets that link
#   GoogleTest. Targets named in QL_PCH_SKIP (small units that do not parse
#   these headers) keep none.
# - -O1 for the tests' own code in the optimized builds: it drives the program
#   rather than computing, and -O2 cost a third more compile time on the
#   template-heavy test units. The libraries they test stay at -O2.
function(ql_apply_build_settings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR t MATCHES "^ql_pch_")
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    if(links MATCHES "GTest::" OR t MATCHES "test_support$")
      target_compile_options(${t} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
    endif()
    if(NOT QL_PCH OR t IN_LIST QL_PCH_SKIP)
      continue()
    endif()
    if(links MATCHES "GTest::")
      target_precompile_headers(${t} REUSE_FROM ql_pch_test)
    else()
      target_precompile_headers(${t} REUSE_FROM ql_pch_common)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    ql_apply_build_settings(${d})
  endforeach()
endfunction()

# Names the targets that tests labelled nosan run, for `ql_nosan_tests`.
function(ql_nosan_needs)
  add_dependencies(ql_nosan_tests ${ARGN})
endfunction()
