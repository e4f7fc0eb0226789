# Single-file operations, and the process and clean-up operations around the transaction.
updater_test(file_ops_test file_ops_test.cpp LIBS engine_files)
updater_test(process_test process_test.cpp LIBS engine_process Threads::Threads)
