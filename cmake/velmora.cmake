# Small helpers shared by the folders' CMakeLists.

# velmora_test(NAME LABEL SOURCES... [LIBS libs...] [PG])
# Builds a GoogleTest program and registers it with CTest under one label
# (unit, integration or gui). PG marks a program that needs the private
# PostgreSQL cluster; it then runs inside the sandbox fixture.
function(velmora_test name label)
  cmake_parse_arguments(T "PG" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT})
  if(T_PG)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED pg_sandbox
      ENVIRONMENT "VELMORA_PG_ENV=${VELMORA_BINARY_DIR}/pg-sandbox/env")
  endif()
endfunction()
