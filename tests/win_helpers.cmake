# Small console programs that the Windows tests start as real processes: a process to wait for,
# a process that holds a file open, and an application to relaunch. They land beside the test
# programs, where test_support::helper_program finds them.
if(NOT WIN32)
  return()
endif()

foreach(helper sleeper file_holder launch_marker)
  add_executable(${helper} ${CMAKE_CURRENT_LIST_DIR}/win_helpers/${helper}.cpp)
  # wmain: arguments and paths arrive as UTF-16, whatever the code page.
  target_link_options(${helper} PRIVATE -municode)
endforeach()
