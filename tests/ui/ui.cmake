# Tests of the progress window, the command line and the whole updater program.
if(NOT UPDATER_BUILD_UI)
  return()
endif()

add_library(ui_gui_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/ui_gui_fixture.cpp)
target_link_libraries(ui_gui_fixture PUBLIC updater_ui GTest::gtest)

# The window with scripted engine calls.
updater_test(ui_window_test ui_window_test.cpp LIBS ui_gui_fixture LABELS window)
# The window with the real engine's calls behind it.
updater_test(ui_engine_test ui_engine_test.cpp LIBS ui_gui_fixture LABELS window)
if(WIN32)
  add_dependencies(ui_engine_test sleeper)  # the parent process to wait for
endif()
updater_test(ui_command_line_test ui_command_line_test.cpp LIBS updater_cli)

# The whole program under X11; the Windows build has an end-to-end script of its own.
if(WIN32)
  return()
endif()
updater_test(updater_e2e_test updater_e2e_test.cpp LIBS engine_base LABELS window)
# The fault-injection library (engine/transaction/fault_injection.cmake) fails the lock file's open.
add_dependencies(updater_e2e_test updater updater_with_test_key make-delta fault_inject)
target_include_directories(updater_e2e_test PRIVATE ${fault_dir})
target_compile_definitions(updater_e2e_test PRIVATE UPDATER_BINARY="$<TARGET_FILE:updater>"
  FAULT_INJECT_LIBRARY="$<TARGET_FILE:fault_inject>"
  UPDATER_HAS_TRUSTED_KEYS=$<BOOL:${UPDATER_TRUSTED_KEYS}>
  KEYED_UPDATER_BINARY="$<TARGET_FILE:updater_with_test_key>"
  EMBEDDED_TEST_KEY="${CMAKE_CURRENT_BINARY_DIR}/embedded-test-key"
  MAKE_DELTA_EXE="$<TARGET_FILE:make-delta>"
  MAKE_DELTA_BINARY="$<TARGET_FILE:make-delta>")
find_package(X11 REQUIRED)
target_link_libraries(updater_e2e_test PRIVATE X11::X11 Threads::Threads)
