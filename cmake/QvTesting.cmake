# Helpers for the test binaries.  Every test binary is a GoogleTest program;
# each of its cases becomes one CTest test.
include(GoogleTest)

# Test code sees QV_SANITIZED_BUILD (1 in the sanitizer build, where every run
# is a few times slower and the slowest loops take fewer rounds, else 0).

# qv_add_unit_test(<name> SOURCES <files...> LIBS <libs...>)
# A unit test links the libraries directly and runs on the host as it is.
function(qv_add_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_test_support
                        GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QV_SANITIZED_BUILD=$<BOOL:${QV_SANITIZE}>
    QV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  # The bound only catches a hang: the slowest case tables make a file
  # system per case and take four minutes on a busy two-core machine.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600)
endfunction()

# qv_add_sandboxed_test(<name> SOURCES <files...> LIBS <libs...>)
# A test that runs the shipped program at its fixed paths: each case runs
# inside a private mount namespace with a tmpfs at /opt/quarvel and the
# stand-ins in place (scripts/sandbox.sh), so the machine's own /opt/quarvel
# is never touched.
function(qv_add_sandboxed_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QV_SANITIZED_BUILD=$<BOOL:${QV_SANITIZE}>
    QV_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    QV_PROGRAM="${PROJECT_BINARY_DIR}/qv_btrfs")
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/scripts/sandbox.sh")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600 ENVIRONMENT
                       "QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
