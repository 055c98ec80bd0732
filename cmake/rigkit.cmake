include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" RIGKIT_HAVE_RELR)
include(${CMAKE_CURRENT_LIST_DIR}/startup_order.cmake)
set(RIGKIT_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites.cmake)
# The end-to-end directories whose suite labs are reset between tests (the
# admin lab restores its registry, world and host directories; the others
# restart what a test stopped and give each test its own registry), so that
# a suite's tests may share one process and one lab.
set(RIGKIT_SHARED_LAB_DIRS e2e/admin e2e/cluster_ops e2e/pkg e2e/report e2e/rigkit_config)
# Files per batch of a target's unity build (RIGKIT_UNITY).
set(RIGKIT_UNITY_BATCH_SIZE 8 CACHE STRING "Files compiled together in a unity build")

# Most of an object's compile time goes into the templates and headers that
# the files of a target share (GoogleTest, fmt, nlohmann-json, CLI11,
# std::expected): compiled in batches, each batch generates them once. The
# libFuzzer build keeps one object per file. An optional second argument
# scales the batch size.
function(rigkit_unity target)
  if(RIGKIT_UNITY AND NOT RIGKIT_FUZZ)
    set(scale 1)
    if(ARGC GREATER 1)
      set(scale ${ARGV1})
    endif()
    math(EXPR batch "${RIGKIT_UNITY_BATCH_SIZE} * ${scale}")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()

# rigkit_library(NAME DIRS <src dirs relative to src/> [FILES <extra files>] [DEPS <targets>])
# One static library per subsystem, made of every .cpp directly in the given
# package directories, so a new file in a package needs no edit here.
function(rigkit_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;FILES;DEPS" ${ARGN})
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(f ${ARG_FILES})
    list(APPEND sources ${CMAKE_SOURCE_DIR}/src/${f})
  endforeach()
  if(NOT sources)
    file(WRITE ${CMAKE_BINARY_DIR}/empty_${name}.cpp "")
    set(sources ${CMAKE_BINARY_DIR}/empty_${name}.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  rigkit_unity(${name})
endfunction()

# rigkit_program(NAME DIR DEPS...): an executable from src/<DIR>/*.cpp.
function(rigkit_program name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN})
  if(NOT RIGKIT_SANITIZE)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
    if(RIGKIT_HAVE_RELR)
      # Packed relative relocations: the loader reads a few KB instead of
      # a hundred at every start.
      target_link_options(${name} PRIVATE -Wl,-z,pack-relative-relocs)
    endif()
    rigkit_startup_order(${name})
  endif()
  target_compile_definitions(${name} PRIVATE
    RIGKIT_VERSION="${PROJECT_VERSION}" RIGKIT_COMMIT="${RIGKIT_COMMIT}")
endfunction()

# rigkit_test_dir(DIR LABEL DEPS...): one GoogleTest executable from every
# *_test.cpp directly in tests/<DIR>.
function(rigkit_test_dir dir label)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" tname "test_${dir}")
  string(REPLACE "-" "_" tname "${tname}")
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  list(REMOVE_ITEM helpers ${sources})
  # Every program also checks that each test leaves the process's shared
  # state (mode mask, time zone, signal dispositions) as it found it; a file
  # of its own, so that no program's batches change with it.
  set(state_check ${CMAKE_SOURCE_DIR}/tests/support/checks/process_state_check.cpp)
  set_source_files_properties(${state_check} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  add_executable(${tname} ${sources} ${helpers} ${state_check})
  target_include_directories(${tname} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${tname} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${tname} PRIVATE
    RIGKIT_SOURCE_DIR="${CMAKE_SOURCE_DIR}" RIGKIT_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # A test file is mostly GoogleTest's templates and the fixtures' headers,
  # which a batch compiles once: test programs take batches twice as large.
  rigkit_unity(${tname} 2)
  # The support library's precompiled headers (tests/CMakeLists.txt).
  target_precompile_headers(${tname} REUSE_FROM rigkit_test_support)
  # No test reaches the release service's public address: a test that
  # needs the service points this at its own (tests/fakes/release_service).
  # DISCOVERY_TIMEOUT stands before PROPERTIES: after it, the rest would no
  # longer be read as properties.
  set(test_env "DRAVIN_RELEASE_URL=https://127.0.0.1:9")
  # Every test also has an entry of its own, for running one alone, and a
  # whole run runs them in fewer processes: each start of a sanitized test
  # program, and its leak check at exit, costs more than most unit tests.
  # - A unit directory's program runs as one entry, "<dir>:all", labelled
  #   unit-suite; its single tests are labelled unit-case.
  # - A suite of an end-to-end directory whose labs put themselves back
  #   before each test runs as one entry, "<dir>:<Suite>", labelled
  #   e2e-suite: its lab is made once for all its tests instead of once per
  #   test. Its single tests are labelled e2e-case.
  # (One label each: a list would not survive the discovery's properties.)
  # scripts/test.sh runs the shared entries for a whole run (or -L), and the
  # single tests for -R. A shared entry's cost puts it before the single
  # tests, so that the long ones do not start last.
  set(case_label ${label})
  set(shared_lab FALSE)
  if(label STREQUAL "e2e" AND dir IN_LIST RIGKIT_SHARED_LAB_DIRS)
    set(shared_lab TRUE)
    set(case_label e2e-case)
  elseif(label STREQUAL "unit")
    set(case_label unit-case)
  endif()
  # A slow test takes minutes by design, and more on a busy machine, past
  # the runner's default limit for one test.
  set(case_timeout)
  if(label STREQUAL "slow")
    set(case_timeout TIMEOUT 3600)
  endif()
  gtest_discover_tests(${tname} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${case_label} ENVIRONMENT "${test_env}" ${case_timeout})
  if(label STREQUAL "unit")
    string(REPLACE "/" "-" file_stem "${dir}")
    add_test(NAME "${dir}:all"
             COMMAND ${tname} "--gtest_output=xml:${CMAKE_BINARY_DIR}/unit-results/${file_stem}.xml")
    set_tests_properties("${dir}:all" PROPERTIES LABELS unit-suite ENVIRONMENT "${test_env}"
                         TIMEOUT 1800 COST 100)
  endif()
  if(shared_lab)
    set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${tname}_suites.cmake")
    add_custom_command(TARGET ${tname} POST_BUILD
      BYPRODUCTS "${suites_file}"
      COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${tname}>" -D "DIR_NAME=${dir}"
              -D "CTEST_FILE=${suites_file}" -D "RESULTS_DIR=${CMAKE_BINARY_DIR}/e2e-results"
              -D "TEST_LABEL=e2e-suite" -D "TEST_ENVIRONMENT=${test_env}" -D "CASE_TIMEOUT=600"
              -P "${RIGKIT_GTEST_SUITES_SCRIPT}"
      VERBATIM)
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${tname}_suites_include.cmake"
         "if(EXISTS \"${suites_file}\")\n  include(\"${suites_file}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
                 "${CMAKE_CURRENT_BINARY_DIR}/${tname}_suites_include.cmake")
  endif()
endfunction()
