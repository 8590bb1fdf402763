# Small helpers shared by the folders' CMakeLists.

# velmora_test(NAME LABEL SOURCES... [LIBS libs...] [PG] [TIMEOUT seconds])
# Builds a GoogleTest program and registers it with CTest under one label
# (unit, integration or gui). PG marks a program that needs the private
# PostgreSQL cluster; it then runs inside the sandbox fixture. The program's
# watchdog (tests/support/test_main.cpp) learns the time limit.
function(velmora_test name label)
  cmake_parse_arguments(T "PG" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} velmora_test_main GTest::gtest GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VELMORA_TEST_TIMEOUT=${T_TIMEOUT}")
  if(T_PG)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED pg_sandbox)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "VELMORA_PG_ENV=${VELMORA_BINARY_DIR}/pg-sandbox/env")
  endif()
endfunction()

# velmora_add_sanitizer_hooks(DIR)
# Links platform/sanitizer_hooks.cpp into every executable of DIR and the
# folders below it: the leak check's suppressions for system libraries and a
# dlclose that keeps modules mapped. Both must be visible to the dynamic
# linker, hence the exported symbols.
function(velmora_add_sanitizer_hooks dir)
  if(NOT TARGET velmora_sanitizer_hooks)
    add_library(velmora_sanitizer_hooks OBJECT ${VELMORA_SOURCE_DIR}/platform/sanitizer_hooks.cpp)
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE velmora_sanitizer_hooks)
      target_link_options(${target} PRIVATE
        LINKER:--export-dynamic-symbol=dlclose
        LINKER:--export-dynamic-symbol=__lsan_default_suppressions
        LINKER:--export-dynamic-symbol=__lsan_default_options)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    velmora_add_sanitizer_hooks(${subdir})
  endforeach()
endfunction()
