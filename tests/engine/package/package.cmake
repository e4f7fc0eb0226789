# The path rules and the manifest rules.
updater_test(path_rules_test path_rules_test.cpp LIBS engine_package)
updater_test(manifest_test manifest_test.cpp LIBS engine_package)
