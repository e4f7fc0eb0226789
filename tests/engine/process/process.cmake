# The process and clean-up operations around the transaction. What every platform shares is in
# process_wait_test.cpp and cleanup_test.cpp; each platform's own file adds its ways and defines
# the processes that the shared tests use (process_test_support.h).
if(WIN32)
  # Real processes and files held open by them: the helpers of win_helpers.cmake.
  updater_test(process_win_test process_win_test.cpp process_wait_test.cpp cleanup_test.cpp
    LIBS updater_engine)
  add_dependencies(process_win_test sleeper file_holder launch_marker)
else()
  updater_test(process_test process_test.cpp process_wait_test.cpp cleanup_test.cpp
    LIBS engine_process Threads::Threads)
endif()
