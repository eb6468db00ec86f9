# Target helpers: a folder's CMakeLists.txt is a few lines of these.
#
#   q_library([SOURCES a.cc ...] [DEPS lib ...] [PUBLIC_DEPS ...])
#       The folder's library. Without SOURCES every .cc of the folder that is not
#       a test (_test.cc), benchmark (_bench.cc) or fuzz target (_fuzz.cc).
#       The target is named after the folder path: lib/base -> lib_base.
#       SUFFIX x names a second library of the folder: <target>_x.
#   q_test([SOURCES ...] [DEPS ...])
#       The folder's one test binary (<target>_test), from its *_test.cc files.
#   q_program(NAME [SOURCES ...] [DEPS ...])
#   q_benchmark(NAME SOURCES ... [DEPS ...])
#   q_fuzz(NAME SOURCES ... [DEPS ...])

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

find_program(CCACHE_PROGRAM ccache)
set(_launcher)
if(CCACHE_PROGRAM AND QUILLORA_PCH)
  # ccache caches the units that use a precompiled header only with this
  # sloppiness; the header's own hash still decides a hit.
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
                ${CCACHE_PROGRAM})
elseif(CCACHE_PROGRAM)
  set(_launcher ${CCACHE_PROGRAM})
endif()
# scripts/build-cost times each step through this (ccache, when present,
# stays behind it with its cache off).
if(QUILLORA_STEP_LAUNCHER)
  list(PREPEND _launcher ${QUILLORA_STEP_LAUNCHER})
  set(CMAKE_CXX_LINKER_LAUNCHER ${QUILLORA_STEP_LAUNCHER})
endif()
if(_launcher)
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

# mold links the large test executables several times faster than ld.bfd;
# --no-fork keeps the link one process, so its cost is counted where it runs.
find_program(MOLD_PROGRAM mold)
if(QUILLORA_MOLD AND MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold -Wl,--no-fork)
endif()

# A test tree's executables are mostly debug information: compressed as
# they are linked, a tree takes about half the disk (objects, and so the
# compile cache, are unchanged). Libraries are thin archives that refer to
# their objects instead of holding a second copy of them.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
foreach(_lang C CXX)
  set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(QUILLORA_WERROR)
  # g++ 12 reports these families falsely across inlined standard-library
  # code (std::regex, std::function, memcpy of variable size); they stay
  # visible as warnings.
  add_compile_options(-Werror -Wno-error=maybe-uninitialized -Wno-error=restrict
                      -Wno-error=stringop-overflow -Wno-error=array-bounds)
endif()
if(QUILLORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers keep a record (file, line, type) for every check they
  # insert, and in a position-independent executable each of the record's
  # addresses is a relocation the loader applies: a third of every test
  # executable. Linked at a fixed address, the linker resolves them instead.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(QUILLORA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(QUILLORA_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QUILLORA_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Precompiled headers: the standard library headers most units include, {fmt}
# and, for the test executables, GoogleTest. Two small targets compile them
# once; every library, program and test reuses theirs. Reuse needs the same
# flags and the same macros that the headers see, so the macros that a linked
# package defines (FMT_SHARED, GTEST_HAS_PTHREAD) are set for every unit or
# for every test. Only system headers belong in these lists: a project header
# here would rebuild every unit whenever it changes.
set(Q_PCH_COMMON
  <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <condition_variable>
  <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <expected>
  <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
  <optional> <random> <set> <shared_mutex> <span> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)
if(QUILLORA_PCH)
  # -pthread (which some packages' flags add) defines _REENTRANT.
  add_compile_definitions(FMT_SHARED)
  add_compile_options(-pthread)
  find_package(fmt REQUIRED)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/q_pch.cc CONTENT "// Compiles the precompiled headers.\n")
  add_library(q_pch_common STATIC ${CMAKE_BINARY_DIR}/q_pch.cc)
  target_link_libraries(q_pch_common PRIVATE fmt::fmt)
  target_precompile_headers(q_pch_common PRIVATE ${Q_PCH_COMMON})
  if(QUILLORA_TESTS)
    add_library(q_pch_test STATIC ${CMAKE_BINARY_DIR}/q_pch.cc)
    target_link_libraries(q_pch_test PRIVATE fmt::fmt GTest::gtest)
    target_precompile_headers(q_pch_test PRIVATE ${Q_PCH_COMMON} <gtest/gtest.h>)
  endif()
endif()

# q_use_pch(<target> common|test)
function(q_use_pch target kind)
  if(QUILLORA_PCH)
    target_precompile_headers(${target} REUSE_FROM q_pch_${kind})
  endif()
endfunction()

# Unity builds: each library and test compiles its sources in batches of
# QUILLORA_UNITY_BATCH, one unit per batch, so the headers and the template
# instances the files share are compiled once per batch. Files that cannot
# share a unit with their neighbours (two helpers of one name in anonymous
# namespaces, a macro of their own) are listed in cmake/unity-skip.txt and
# compiled alone.
function(q_unity target)
  if(QUILLORA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${QUILLORA_UNITY_BATCH})
  endif()
endfunction()

function(q_apply_unity_skips)
  if(NOT QUILLORA_UNITY)
    return()
  endif()
  set(_list ${CMAKE_SOURCE_DIR}/cmake/unity-skip.txt)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_list})
  file(STRINGS ${_list} _skips REGEX "^[^#]")
  foreach(_s IN LISTS _skips)
    string(STRIP "${_s}" _s)
    get_filename_component(_dir ${CMAKE_SOURCE_DIR}/${_s} DIRECTORY)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${_s} AND EXISTS ${_dir}/CMakeLists.txt)
      set_source_files_properties(${CMAKE_SOURCE_DIR}/${_s} DIRECTORY ${_dir}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(q_target_name out)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _name "${_rel}")
  set(${out} ${_name} PARENT_SCOPE)
endfunction()

function(q_library)
  cmake_parse_arguments(A "" "SUFFIX" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  q_target_name(_name)
  if(A_SUFFIX)
    set(_name ${_name}_${A_SUFFIX})
  endif()
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(FILTER A_SOURCES EXCLUDE REGEX "_(test|bench|fuzz)\\.cc$")
  endif()
  if(NOT A_SOURCES)
    message(STATUS "${_name}: no sources yet, skipped")
    return()
  endif()
  add_library(${_name} STATIC ${A_SOURCES})
  target_include_directories(${_name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${_name} PUBLIC ${A_PUBLIC_DEPS} ${A_DEPS} Threads::Threads)
  q_use_pch(${_name} common)
  q_unity(${_name})
endfunction()

function(q_test)
  if(NOT QUILLORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  q_target_name(_name)
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  if(NOT A_SOURCES)
    message(STATUS "${_name}_test: no tests yet, skipped")
    return()
  endif()
  set(_test ${_name}_test)
  add_executable(${_test} ${A_SOURCES})
  set(_libs ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(TARGET ${_name})
    list(PREPEND _libs ${_name})
  endif()
  target_link_libraries(${_test} PRIVATE ${_libs})
  target_include_directories(${_test} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  q_use_pch(${_test} test)
  q_unity(${_test})
  gtest_discover_tests(${_test} DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 600
                       ENVIRONMENT "QUILLORA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

function(q_program name)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    set(A_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  q_use_pch(${name} common)
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

function(q_benchmark name)
  if(NOT QUILLORA_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  q_use_pch(${name} common)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

function(q_fuzz name)
  if(NOT QUILLORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

if(QUILLORA_FUZZ)
  # Coverage for every library; the fuzz targets add the libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  # clang before 19 reports an older concepts level, which hides
  # std::expected in libstdc++ 12; the features it needs are there.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
  add_link_options(-fsanitize=address,undefined)
endif()

# q_proto(<target> PROTOS a.proto ... NAMESPACE ns [PROTO_PATH dir] [OPTIONS k=v ...])
#   Generates the wire records of the schema files with protoc and our plugin
#   protoc-gen-qpb (tools/protogen) into the build tree (a.qpb.h, a.qpb.cc
#   under the same relative folder as the schema's PROTO_PATH) and adds them
#   to <target>. PROTO_PATH defaults to the current folder; the schema files
#   are named relative to it, as their imports name them. OPTIONS are extra
#   plugin parameters (for example unknown=drop).
function(q_proto target)
  cmake_parse_arguments(A "" "NAMESPACE;PROTO_PATH" "PROTOS;OPTIONS" ${ARGN})
  if(NOT A_PROTO_PATH)
    set(A_PROTO_PATH ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  find_program(Q_PROTOC protoc REQUIRED)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${A_PROTO_PATH})
  set(_out ${CMAKE_BINARY_DIR}/${_rel})
  set(_params "namespace=${A_NAMESPACE},include_prefix=${_rel}/")
  foreach(_o IN LISTS A_OPTIONS)
    string(APPEND _params ",${_o}")
  endforeach()
  set(_srcs)
  set(_deps)
  foreach(_p IN LISTS A_PROTOS)
    list(APPEND _deps ${A_PROTO_PATH}/${_p})
  endforeach()
  foreach(_p IN LISTS A_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" _base ${_p})
    list(APPEND _srcs ${_out}/${_base}.qpb.cc)
    add_custom_command(
      OUTPUT ${_out}/${_base}.qpb.h ${_out}/${_base}.qpb.cc
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${Q_PROTOC} --plugin=protoc-gen-qpb=$<TARGET_FILE:protoc-gen-qpb>
              --qpb_out=${_out} --qpb_opt=${_params} -I${A_PROTO_PATH} ${_p}
      DEPENDS ${_deps} protoc-gen-qpb
      WORKING_DIRECTORY ${A_PROTO_PATH}
      COMMENT "protoc-gen-qpb ${_p}"
      VERBATIM)
  endforeach()
  target_sources(${target} PRIVATE ${_srcs})
  # Each generated file keeps its descriptor table under one name.
  set_source_files_properties(${_srcs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

