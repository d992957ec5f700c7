# Build helpers shared by every area of the tree.

if(NOT DEFINED VEX_CCACHE_CHECKED)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  endif()
  set(VEX_CCACHE_CHECKED ON)
endif()

add_library(vex_options INTERFACE)
target_compile_options(vex_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_compile_definitions(vex_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE BOOST_BEAST_USE_STD_STRING_VIEW
  # toml++ hands NOMINMAX to every target that links it; defining it everywhere keeps the shared
  # precompiled headers valid for the targets that do not.
  NOMINMAX)
# Line tables only in the default build: backtraces and sanitizer reports keep their files and
# lines, compiles run faster, and objects shrink to about 40%. Every test program links its own
# copy of the service, and full debug information made the plain and sanitizer builds over
# 30 GB, enough to fill a CI machine's disk. A Debug build keeps full information.
target_compile_options(vex_options INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)
# The line tables are still most of every object and program: they are written compressed
# (tools read them as they are), which takes the plain and sanitizer builds from 16.5 GB to a
# fraction of it. A CI machine's free disk varies, and once ran out in the sanitizer build.
target_compile_options(vex_options INTERFACE -gz)
target_link_options(vex_options INTERFACE -gz)
# Thin static archives: a library lists its objects instead of copying them, so no object is on
# disk twice.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
if(VEXILO_SANITIZE)
  target_compile_options(vex_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  # Linked at a fixed address: the checks' static records hold millions of pointers, and in a
  # position-independent program each is a dynamic relocation, over 300 MB of every test
  # program.
  target_link_options(vex_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()

# Adds each listed folder that has a CMakeLists.txt; folders appear as their area lands.
macro(vex_add_areas)
  foreach(area ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/CMakeLists.txt)
      add_subdirectory(${area})
    endif()
  endforeach()
endmacro()

# Precompiled headers for the heavy header-only libraries. Each combination is compiled once,
# in a small host target of its own, and every target asking for it reuses that one file: a
# precompiled header is a few hundred megabytes, so one per target filled the disk.
#   vex_use_pch(target ASIO)   Boost.Asio with coroutines
#   vex_use_pch(target BEAST)  Asio plus Beast
#   vex_use_pch(target JSON)   nlohmann-json
# Kinds combine (ASIO JSON). Every user shares vex_options' flags, as reuse requires.
function(vex_pch_headers out kind)
  if(kind STREQUAL "ASIO")
    set(${out} <boost/asio.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
      <boost/asio/use_awaitable.hpp> <boost/asio/steady_timer.hpp> PARENT_SCOPE)
  elseif(kind STREQUAL "BEAST")
    set(${out} <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> PARENT_SCOPE)
  elseif(kind STREQUAL "JSON")
    set(${out} <nlohmann/json.hpp> PARENT_SCOPE)
  else()
    message(FATAL_ERROR "unknown precompiled header kind ${kind}")
  endif()
endfunction()

function(vex_use_pch target)
  set(kinds ${ARGN})
  list(SORT kinds)
  list(REMOVE_DUPLICATES kinds)
  string(JOIN "_" key ${kinds})
  string(TOLOWER "vex_pch_${key}" host)
  if(NOT TARGET ${host})
    set(headers)
    foreach(kind ${kinds})
      vex_pch_headers(h ${kind})
      list(APPEND headers ${h})
    endforeach()
    add_library(${host} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_host.cpp)
    target_link_libraries(${host} PRIVATE vex_options)
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# vex_library(name SOURCES a.cpp ... DEPS lib ... [PCH ASIO JSON])
# A static library of one area; its public include root is the source tree (src/ for the
# service), so includes read "core/hash.h".
function(vex_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH;INCLUDE" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(A_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_INCLUDE})
  else()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  endif()
  target_link_libraries(${name} PUBLIC vex_options ${A_DEPS})
  if(A_PCH)
    vex_use_pch(${name} ${A_PCH})
  endif()
endfunction()

# vex_test(name SOURCES a_test.cpp ... DEPS lib ... [PCH ...] [LABELS ...] [SERIAL])
# A GoogleTest executable; each test case is registered with CTest on its own. SERIAL runs
# each case with no other test beside it (cases that time their answers, or load the machine).
function(vex_test name)
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;DEPS;PCH;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE vex_options ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(A_PCH)
    vex_use_pch(${name} ${A_PCH})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(serial FALSE)
  if(A_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}" RUN_SERIAL ${serial})
endfunction()

# vex_bench(name SOURCES a_bench.cpp ... DEPS lib ...): built by the test command, run by hand.
function(vex_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE vex_options ${A_DEPS} benchmark::benchmark)
  if(A_PCH)
    vex_use_pch(${name} ${A_PCH})
  endif()
endfunction()
