# What every part uses: progress reports, the resolution of the paths given on the command line,
# the updater's own files inside the install directory (the failure record and its text), and the
# volumes that a flush of whole volumes reaches.
updater_test(progress_test progress_test.cpp LIBS engine_base)
updater_test(path_resolve_test path_resolve_test.cpp LIBS engine_base)
updater_test(failure_record_test failure_record_test.cpp LIBS engine_base)
updater_test(failure_text_test failure_text_test.cpp LIBS engine_base)
updater_test(volume_paths_test volume_paths_test.cpp LIBS engine_base)
