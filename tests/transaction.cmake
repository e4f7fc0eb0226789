updater_test(transaction_test transaction_test.cpp LIBS updater_engine)
# Runs an update in a child process as an ordinary user, to whom read-only files are read-only.
target_compile_definitions(transaction_test PRIVATE APPLY_DRIVER="$<TARGET_FILE:apply_driver>")
add_dependencies(transaction_test apply_driver)
