# How the tests are built and registered.
#
# Test sources are compiled into a few executables, one per kind of run:
#   veltra_unit_tests             label unit, QCoreApplication
#   veltra_integration_tests      label integration, QCoreApplication
#   veltra_gui_tests              label gui, QApplication (offscreen)
#   veltra_gui_integration_tests  label integration, QApplication
# A test that needs a launcher (a private session bus, say) keeps an
# executable of its own. Every link of Qt, the test framework and the product
# libraries costs seconds, and one per test source cost minutes.
#
# Each veltra_add_test() call stays a group of its own inside its executable:
# its test suites are found in its sources, and only they are registered for
# it with ctest, carrying the group's label and time-out, under the same
# names (Suite.Test) as when each group was a program of its own.
#
# Nothing on a test's compile line names this checkout (paths come from
# test_paths.h), so another checkout's compiler cache serves test sources too.

# veltra_add_test(NAME name SOURCES ... LIBS ... LABEL unit|integration|gui
#                 [TIMEOUT s] [GUI] [LAUNCHER cmd args...])
# GUI: a widget test under another label (a window against real components).
# Afterwards veltra_test_target(<var> name) gives the executable that holds
# the group and veltra_test_filter(<var> name) its --gtest_filter.
function(veltra_add_test)
  cmake_parse_arguments(T "GUI" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;LAUNCHER" ${ARGN})
  if(NOT VELTRA_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_gui OFF)
  if(T_LABEL STREQUAL "gui" OR T_GUI)
    set(_gui ON)
  endif()
  if(T_LAUNCHER)
    set(_exe ${T_NAME})
    _veltra_test_executable(${_exe} ${_gui})
    set_target_properties(${_exe} PROPERTIES CROSSCOMPILING_EMULATOR "${T_LAUNCHER}")
  else()
    if(_gui AND T_LABEL STREQUAL "gui")
      set(_exe veltra_gui_tests)
    elseif(_gui)
      set(_exe veltra_gui_integration_tests)
    else()
      set(_exe veltra_${T_LABEL}_tests)
    endif()
    if(NOT TARGET ${_exe})
      _veltra_test_executable(${_exe} ${_gui})
    endif()
  endif()
  foreach(_src ${T_SOURCES})
    _veltra_test_batchable(_batch ${_src})
    if(_batch AND NOT T_LAUNCHER)
      set_property(GLOBAL APPEND PROPERTY VELTRA_TEST_BATCH_SOURCES_${_exe} ${_src})
      set_property(GLOBAL APPEND PROPERTY VELTRA_TEST_BATCH_EXECUTABLES ${_exe})
    else()
      target_sources(${_exe} PRIVATE ${_src})
    endif()
  endforeach()
  if(T_LIBS)
    target_link_libraries(${_exe} PRIVATE ${T_LIBS})
  endif()
  # A group's header may sit beside its sources.
  foreach(_src ${T_SOURCES})
    get_filename_component(_dir ${_src} DIRECTORY)
    target_include_directories(${_exe} PRIVATE ${_dir})
  endforeach()

  _veltra_test_suites(_suites ${T_NAME} ${T_SOURCES})
  if(NOT _suites)
    message(FATAL_ERROR "veltra_add_test(${T_NAME}): no TEST/TEST_F/TEST_P found in ${T_SOURCES}")
  endif()
  set(_filter "")
  foreach(_suite ${_suites})
    # Value-parameterised suites are named Prefix/Suite.
    list(APPEND _filter "${_suite}.*" "*/${_suite}.*")
  endforeach()
  list(JOIN _filter ":" _filter)
  set_property(GLOBAL PROPERTY VELTRA_TEST_TARGET_${T_NAME} ${_exe})
  set_property(GLOBAL PROPERTY VELTRA_TEST_FILTER_${T_NAME} "${_filter}")
  # Without timings of an earlier run (a fresh clone), ctest starts the tests
  # in order of cost: the long tests against real components go first, and
  # the short ones fill the time around them instead of leaving a long test
  # to run on alone at the end.
  set(_cost 1)
  if(T_LABEL STREQUAL "integration")
    set(_cost 100)
  elseif(T_LABEL STREQUAL "gui")
    set(_cost 10)
  endif()
  gtest_discover_tests(${_exe}
    TEST_FILTER "${_filter}"
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} COST ${_cost}
    DISCOVERY_TIMEOUT 60)
endfunction()

function(veltra_test_target var name)
  get_property(_exe GLOBAL PROPERTY VELTRA_TEST_TARGET_${name})
  set(${var} ${_exe} PARENT_SCOPE)
endfunction()

function(veltra_test_filter var name)
  get_property(_filter GLOBAL PROPERTY VELTRA_TEST_FILTER_${name})
  set(${var} "${_filter}" PARENT_SCOPE)
endfunction()

# The test suites a group's sources define (TEST, TEST_F, TEST_P). Two groups
# may not share a suite: the same Suite.Test would then be registered twice.
function(_veltra_test_suites var group)
  set(_suites "")
  foreach(_src ${ARGN})
    file(READ ${_src} _text)
    string(REGEX MATCHALL "(^|\n)[ \t]*TEST(_F|_P)?\\([ \t\n]*[A-Za-z_0-9]+" _found "${_text}")
    foreach(_m ${_found})
      string(REGEX REPLACE ".*\\([ \t\n]*" "" _suite "${_m}")
      list(APPEND _suites ${_suite})
    endforeach()
    # Suites named by a define on the source (the fuzz replay tests).
    get_source_file_property(_suite_def ${_src} VELTRA_TEST_SUITE)
    if(_suite_def)
      list(APPEND _suites ${_suite_def})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _suites)
  foreach(_suite ${_suites})
    get_property(_owner GLOBAL PROPERTY VELTRA_TEST_SUITE_OWNER_${_suite})
    if(_owner)
      message(FATAL_ERROR "test suite ${_suite} is defined by two test groups (${_owner} and ${group})")
    endif()
    set_property(GLOBAL PROPERTY VELTRA_TEST_SUITE_OWNER_${_suite} "${group}")
  endforeach()
  set(${var} ${_suites} PARENT_SCOPE)
endfunction()

function(_veltra_test_executable exe gui)
  add_executable(${exe})
  set(_main veltra_test_main)
  if(gui)
    set(_main veltra_test_main_gui)
  endif()
  target_link_libraries(${exe} PRIVATE veltra_test_support ${_main} GTest::gmock)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The heavy headers almost every test source includes, parsed once per
  # executable. Only with gcc: the compiler cache cannot serve clang's
  # precompiled headers to another checkout, and in the sanitizer build
  # (clang) code generation, not parsing, takes most of each compile.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_precompile_headers(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_pch.h)
    if(gui)
      target_precompile_headers(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_pch_gui.h)
    endif()
  endif()
  veltra_test_code_options(${exe})
endfunction()

# veltra_add_fuzzer(NAME name BED class HEADER file LIBS ... CORPUS dir)
# A fuzz bed: a class (in HEADER) built on a scratch folder, whose
# violation(input) says what broke ("" when every invariant holds), with a
# static tokens() (pieces of the format) and MUTATIONS. It runs two ways:
# - <name>_fuzz_replay, label unit, in every build: the seed corpus in the repo
#   (where inputs a fuzzer broke are kept) and MUTATIONS seeded mutations;
# - with VELTRA_FUZZ, the libFuzzer executable <name>_fuzzer and a ctest entry
#   of that name, label fuzz, running VELTRA_FUZZ_SECONDS over the corpus; new
#   inputs go to a folder in the build tree, crashes to <build>/fuzz-artifacts/.
# HEADER and CORPUS are paths in the checkout; the compile lines name them
# relative to it.
function(veltra_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;BED;HEADER;CORPUS" "LIBS" ${ARGN})
  string(REGEX REPLACE ".*::" "" _suite ${F_BED})
  file(RELATIVE_PATH _header ${PROJECT_SOURCE_DIR}/tests ${F_HEADER})
  file(RELATIVE_PATH _corpus ${PROJECT_SOURCE_DIR} ${F_CORPUS})
  # One small source per bed: the replay test is the same for each.
  set(_replay ${CMAKE_BINARY_DIR}/tests/fuzz_replay/${F_NAME}_fuzz_replay_test.cc)
  file(CONFIGURE OUTPUT ${_replay} CONTENT
"// Generated: the replay test of the ${F_NAME} fuzz bed.
#include \"${_header}\"
#define FUZZ_BED ${F_BED}
#define FUZZ_SUITE ${_suite}
#define FUZZ_CORPUS \"${_corpus}\"
#include \"support/fuzz_replay_test.inc\"
")
  # Thousands of mutated inputs through the bed: unlike other test code this one
  # computes, so it is optimised, and so it cannot use the executable's
  # precompiled header (made without optimisation).
  set_source_files_properties(${_replay} PROPERTIES VELTRA_TEST_SUITE ${_suite}
    COMPILE_OPTIONS -O1 SKIP_PRECOMPILE_HEADERS ON)
  veltra_add_test(NAME ${F_NAME}_fuzz_replay LABEL unit SOURCES ${_replay} LIBS ${F_LIBS})
  if(NOT VELTRA_FUZZ)
    return()
  endif()
  add_executable(${F_NAME}_fuzzer ${PROJECT_SOURCE_DIR}/tests/support/fuzz_target.cc)
  target_include_directories(${F_NAME}_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${F_NAME}_fuzzer PRIVATE FUZZ_BED_HEADER="${_header}"
    FUZZ_BED=${F_BED} FUZZ_NAME="${F_NAME}-fuzz")
  target_link_libraries(${F_NAME}_fuzzer PRIVATE ${F_LIBS})
  target_link_options(${F_NAME}_fuzzer PRIVATE -fsanitize=fuzzer)
  set(_work ${CMAKE_BINARY_DIR}/fuzz-work/${F_NAME})
  set(_artifacts ${CMAKE_BINARY_DIR}/fuzz-artifacts)
  file(MAKE_DIRECTORY ${_work} ${_artifacts})
  add_test(NAME ${F_NAME}_fuzzer
    COMMAND ${F_NAME}_fuzzer -max_total_time=${VELTRA_FUZZ_SECONDS} -rss_limit_mb=1024 -timeout=10
            -print_final_stats=1 -artifact_prefix=${_artifacts}/${F_NAME}- ${_work} ${F_CORPUS})
  math(EXPR _timeout "${VELTRA_FUZZ_SECONDS} + 120")
  set_tests_properties(${F_NAME}_fuzzer PROPERTIES LABELS fuzz TIMEOUT ${_timeout})
endfunction()

# Test sources compile in batches: a generated source per few test sources
# that includes them, so that the headers and the templates they share
# (product headers, the JSON library, the test framework's) are compiled once
# per batch instead of once per source; that halves the tests' compile time.
# The batch files include the sources by their path under tests/, so their
# compile lines and contents are the same in every checkout and the compiler
# cache serves them across checkouts. A source stays a compile of its own when
# it carries its own compile options or skips the precompiled header.
set(VELTRA_TEST_BATCH_SIZE 5 CACHE STRING "Test sources compiled together in one translation unit")

function(_veltra_test_batchable var src)
  get_source_file_property(_opts ${src} COMPILE_OPTIONS)
  get_source_file_property(_skip ${src} SKIP_PRECOMPILE_HEADERS)
  get_source_file_property(_own ${src} VELTRA_TEST_OWN_UNIT)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/tests ${src})
  if(_opts OR _skip OR _own OR _rel MATCHES "^\\.\\.")
    set(${var} OFF PARENT_SCOPE)
  else()
    set(${var} ON PARENT_SCOPE)
  endif()
endfunction()

# Writes each test executable's batch sources: called once every test group is known.
function(veltra_generate_test_batches)
  get_property(_exes GLOBAL PROPERTY VELTRA_TEST_BATCH_EXECUTABLES)
  if(NOT _exes)
    return()
  endif()
  list(REMOVE_DUPLICATES _exes)
  foreach(_exe ${_exes})
    get_property(_srcs GLOBAL PROPERTY VELTRA_TEST_BATCH_SOURCES_${_exe})
    set(_n 0)
    set(_i 0)
    set(_text "")
    set(_batches "")
    foreach(_src ${_srcs} "")
      if(_src)
        file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/tests ${_src})
        string(APPEND _text "#include \"${_rel}\"\n")
        math(EXPR _n "${_n} + 1")
      endif()
      if(_n GREATER 0 AND (_n EQUAL VELTRA_TEST_BATCH_SIZE OR NOT _src))
        set(_out ${CMAKE_BINARY_DIR}/tests/batches/${_exe}_${_i}.cc)
        file(CONFIGURE OUTPUT ${_out} CONTENT "// Generated: test sources compiled together.\n${_text}")
        list(APPEND _batches ${_out})
        math(EXPR _i "${_i} + 1")
        set(_n 0)
        set(_text "")
      endif()
    endforeach()
    target_sources(${_exe} PRIVATE ${_batches})
  endforeach()
endfunction()

# Writes test_paths.cc for this build: called once every target exists.
function(veltra_generate_test_paths)
  if(NOT TARGET veltra_test_paths)
    return()
  endif()
  set(_table "")
  foreach(_t veltra veltra-setup notify upnp DDNS veltra-server veltra-desktop
             veltra-backend-sim agent_handover_helper)
    if(TARGET ${_t})
      string(APPEND _table "      {\"${_t}\", \"$<TARGET_FILE:${_t}>\"},\n")
    endif()
  endforeach()
  set(VELTRA_TEST_BUILT_TABLE "${_table}")
  configure_file(${PROJECT_SOURCE_DIR}/tests/support/test_paths.cc.in
                 ${CMAKE_BINARY_DIR}/tests/support/test_paths.cc.gen @ONLY)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tests/support/test_paths.cc
                INPUT ${CMAKE_BINARY_DIR}/tests/support/test_paths.cc.gen)
endfunction()

# Test code itself is compiled without optimisation: the product libraries it
# drives keep the build's optimisation (and, in the sanitizer build, its
# instrumentation, which the tests' own code keeps too), and the tests' own
# code compiles in about half the time.
function(veltra_test_code_options target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# The group's executable is built after these targets (programs it runs).
function(veltra_test_depends name)
  veltra_test_target(_exe ${name})
  if(_exe)
    add_dependencies(${_exe} ${ARGN})
  endif()
endfunction()

# Header folders a group's sources use besides their own.
function(veltra_test_include_directories name)
  veltra_test_target(_exe ${name})
  if(_exe)
    target_include_directories(${_exe} PRIVATE ${ARGN})
  endif()
endfunction()

# A second run of a whole group under another environment (say, a scale
# factor): a ctest entry named NAME running the group's tests in one process.
function(veltra_add_test_rerun name group)
  cmake_parse_arguments(R "" "LABEL;TIMEOUT" "ENVIRONMENT" ${ARGN})
  veltra_test_target(_exe ${group})
  if(NOT _exe)
    return()
  endif()
  veltra_test_filter(_filter ${group})
  add_test(NAME ${name} COMMAND ${_exe} --gtest_filter=${_filter})
  set_tests_properties(${name} PROPERTIES LABELS ${R_LABEL} TIMEOUT ${R_TIMEOUT}
    ENVIRONMENT "${R_ENVIRONMENT}")
endfunction()
