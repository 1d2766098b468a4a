# kt_test(NAME [ABI] SOURCES... LIBS ...): one GoogleTest binary per area,
# each test case registered with CTest (label NAME) so a single case can be
# run by name. ABI marks a binary whose cases check what the 32-bit target ABI
# can break (structure layouts and sizes, pointer arithmetic, alignment,
# 32-bit code paths): only those are built and run in the i386 build (label
# "abi:NAME"). GoogleTest and GoogleMock come precompiled into every test binary
# (a test file compiles in half the time or less) where its files compile one
# by one.
#
# ABI_TESTS names the test files (without .cpp) of an ABI binary that the
# i386 build compiles: the ones whose cases touch what 32 bits change. The
# binary's other sources (fixtures, rigs) are always compiled; without
# ABI_TESTS every test file is.
#
# COST, for a binary that runs long, is its run time in seconds under ASan
# as CTest's first guess where a build has none of its own measurements (a
# fresh clone in CI): CTest starts the costliest tests first, so a long
# binary does not start last and run on alone.
function(kt_test name)
  cmake_parse_arguments(T "ABI" "COST" "SOURCES;LIBS;ABI_TESTS" ${ARGN})
  if(KT_I386 AND T_ABI AND T_ABI_TESTS)
    set(kept "")
    foreach(src ${T_SOURCES})
      get_filename_component(stem ${src} NAME_WE)
      if(NOT stem MATCHES "_test$" OR stem IN_LIST T_ABI_TESTS)
        list(APPEND kept ${src})
      endif()
    endforeach()
    set(T_SOURCES ${kept})
  endif()
  add_executable(${name} ${T_SOURCES})
  # CI's builds (KT_UNITY) compile each test binary as one unity source: the
  # binary's files are compiled once instead of one by one, each starting on
  # the framework's headers and the code's again. Names private to a test
  # file must then be unique within its binary; a clash shows as a
  # redefinition or an ambiguous call that names both files.
  if(KT_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock kt_test_main Threads::Threads)
  # One unity source reads the framework's headers once anyway: a
  # precompiled header there would cost as much again as the source.
  if(KT_UNITY)
    target_compile_options(${name} PRIVATE "SHELL:-include gtest/gtest.h" "SHELL:-include gmock/gmock.h")
  else()
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  # In optimised builds the test sources themselves compile without
  # optimisation: the code under test keeps the build's (it is linked from
  # its libraries), speed is measured by the benchmarks, and a test file
  # compiles about three times faster. (GCC 12's optimiser also reports false
  # array-bounds faults inside std::string once the framework is precompiled.)
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0>)
  # Discovered tests take their properties as one flat list, so a test can
  # carry only one label: "abi:NAME" for ABI binaries, NAME otherwise. Label
  # filters are regular expressions, so -L NAME still selects either form.
  if(T_ABI)
    set(label abi:${name})
  else()
    set(label ${name})
  endif()
  if(KT_TEST_PER_BINARY OR (KT_I386 AND T_ABI))
    # One process per binary instead of one per case. Under ASan a process
    # start and the framework's set-up cost more than most cases do (the
    # kernel's 203 cases: about 97 s one by one, 37 s of CPU in one process),
    # and under the i386 user-mode emulator a start costs about a second (the
    # driver core's 613 cases: 51 s instead of 590 s of CPU). CI builds use
    # this; a developer's build keeps one CTest case per test.
    add_test(NAME ${label} COMMAND ${name})
    set_tests_properties(${label} PROPERTIES LABELS ${label})
    if(T_COST)
      set_tests_properties(${label} PROPERTIES COST ${T_COST})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label})
  endif()
  set_property(GLOBAL APPEND PROPERTY KT_TEST_TARGETS ${name})
  if(T_ABI)
    set_property(GLOBAL APPEND PROPERTY KT_ABI_TEST_TARGETS ${name})
  endif()
endfunction()

# Aggregate targets: `tests_abi` builds the ABI binaries (the i386 build's
# suite), `tests_platform` the platform's (the ThreadSanitizer build's suite,
# label "platform_").
function(kt_test_groups)
  get_property(all GLOBAL PROPERTY KT_TEST_TARGETS)
  get_property(abi GLOBAL PROPERTY KT_ABI_TEST_TARGETS)
  add_custom_target(tests_abi)
  add_custom_target(tests_platform)
  foreach(t ${abi})
    add_dependencies(tests_abi ${t})
  endforeach()
  foreach(t ${all})
    if(t MATCHES "^platform_")
      add_dependencies(tests_platform ${t})
    endif()
  endforeach()
endfunction()

# kt_bench(NAME SOURCES... LIBS ... [INCLUDES ...]): a benchmark, only where KT_BENCH is on.
function(kt_bench name)
  if(NOT KT_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${B_INCLUDES})
endfunction()

# kt_driver_host(TARGET): TARGET loads the driver module (libkt540.so) at run
# time, as the system loads a driver, through PnpManager::LoadDriverModule.
# It carries the whole platform and exports what the module takes from it
# (driver/ModuleImports.cmake lists it from the module), so that the module's
# calls bind to this program's one platform instance; KT540_DRIVER_MODULE
# names the module built alongside. Exporting every symbol instead put four
# thousand of them into the program's dynamic symbol table, for the loader
# to map and search at every start.
function(kt_driver_host target)
  set(libs "")
  set(archives "")
  foreach(lib kt_pnp kt_portcls kt_ks kt_usb kt_dsp kt_kernel)
    if(TARGET ${lib})
      list(APPEND libs ${lib})
      list(APPEND archives $<TARGET_FILE:${lib}>)
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${libs} ${CMAKE_DL_LIBS})
  target_link_options(${target} PRIVATE LINKER:--whole-archive ${archives} LINKER:--no-whole-archive)
  set(imports ${CMAKE_BINARY_DIR}/driver/kt540-imports.rsp)
  # Read by the compiler, not the linker: clang expands a response file even
  # where it is handed on to the linker.
  target_link_options(${target} PRIVATE @${imports})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${imports})
  add_dependencies(${target} kt540_module kt540_module_imports)
  target_compile_definitions(${target} PRIVATE KT540_DRIVER_MODULE="$<TARGET_FILE:kt540_module>")
endfunction()
