# Single-file operations: digests, copies, atomic replacement, backups and restores.
updater_test(file_ops_test file_ops_test.cpp LIBS engine_files)
