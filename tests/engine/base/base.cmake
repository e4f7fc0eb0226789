# The updater's own files inside the install directory: the failure record.
updater_test(failure_record_test failure_record_test.cpp LIBS engine_core)
