# Fault injection: a preload library that fails chosen file-system calls under one folder, its own
# test, and the sweep that proves the update transaction puts everything back whatever call fails.
# The library is preloaded with LD_PRELOAD, which only the dynamic loader of Linux knows.
if(WIN32)
  return()
endif()

set(fault_dir ${CMAKE_CURRENT_LIST_DIR}/fault_injection)

# preload_library(NAME SOURCE): a C library for LD_PRELOAD.
function(preload_library name source)
  add_library(${name} SHARED ${source})
  set_target_properties(${name} PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF
                                           POSITION_INDEPENDENT_CODE ON)
  # The library defines open(), write() and friends itself: fortified inline versions of them
  # would clash with those definitions.
  target_compile_options(${name} PRIVATE -U_FORTIFY_SOURCE)
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  # A sanitiser runtime must come first in a process; a preloaded library built with one would not.
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${name} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "sanitize")
      set_target_properties(${name} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()

preload_library(fault_inject ${fault_dir}/fault_inject.c)

# Runs single file-system operations, each the way the engine makes it, and prints their results.
add_executable(fs_probe ${fault_dir}/fs_probe.cpp)

# fault_test(NAME TARGET...): a test program that runs the given programs under the fault-injection
# library; each target's path reaches it as a definition named like the target in capitals
# (apply_driver: APPLY_DRIVER), the library's as FAULT_INJECT_LIBRARY.
function(fault_test name)
  updater_test(${name} ${name}.cpp)
  target_include_directories(${name} PRIVATE ${fault_dir})
  target_compile_definitions(${name} PRIVATE FAULT_INJECT_LIBRARY="$<TARGET_FILE:fault_inject>")
  foreach(program IN LISTS ARGN)
    string(TOUPPER ${program} definition)
    target_compile_definitions(${name} PRIVATE ${definition}="$<TARGET_FILE:${program}>")
  endforeach()
  add_dependencies(${name} fault_inject ${ARGN})
endfunction()

fault_test(fault_injection_test fs_probe)

# Child programs that run one engine operation, so that the library can be preloaded into them.
add_executable(apply_driver ${fault_dir}/apply_driver.cpp)
target_link_libraries(apply_driver PRIVATE updater_engine)
add_executable(run_driver ${fault_dir}/run_driver.cpp)
target_link_libraries(run_driver PRIVATE updater_engine)
add_executable(replace_driver ${fault_dir}/replace_driver.cpp)
target_link_libraries(replace_driver PRIVATE engine_files)

fault_test(rollback_sweep_test apply_driver run_driver replace_driver)
fault_test(backup_space_test apply_driver)

# A preload library that renames another file over the package (or its signature) at a chosen
# moment, and the tests that the package is read through its first opening only and that a FIFO
# in either place makes nothing wait. The packages are signed with make-delta's signing code.
preload_library(swap_on_open ${fault_dir}/swap_on_open.c)
if(UPDATER_BUILD_TOOLS)
  updater_test(package_swap_test package_swap_test.cpp LIBS updater_engine make_delta_lib)
  target_compile_definitions(package_swap_test PRIVATE
    SWAP_LIBRARY="$<TARGET_FILE:swap_on_open>"
    APPLY_DRIVER="$<TARGET_FILE:apply_driver>"
    MAKE_DELTA="$<TARGET_FILE:make-delta>")
  add_dependencies(package_swap_test swap_on_open apply_driver make-delta)
endif()
