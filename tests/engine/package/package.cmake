# The path rules, the manifest rules and the resolution of the paths given on the command line.
updater_test(path_rules_test path_rules_test.cpp LIBS engine_paths)
updater_test(manifest_test manifest_test.cpp LIBS engine_paths)
updater_test(path_resolve_test path_resolve_test.cpp LIBS engine_core)
