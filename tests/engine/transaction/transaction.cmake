updater_test(transaction_test transaction_test.cpp LIBS updater_engine)
# Runs an update in a child process as an ordinary user, to whom read-only files are read-only
# (POSIX only: the driver is built with the fault-injection programs).
if(TARGET apply_driver)
  target_compile_definitions(transaction_test PRIVATE APPLY_DRIVER="$<TARGET_FILE:apply_driver>")
  add_dependencies(transaction_test apply_driver)
endif()

updater_test(ordered_work_pool_test ordered_work_pool_test.cpp LIBS engine_transaction)

updater_test(update_space_test update_space_test.cpp LIBS engine_transaction)
updater_test(recovery_test recovery_test.cpp LIBS engine_transaction)
