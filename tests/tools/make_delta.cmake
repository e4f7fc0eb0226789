# make-delta, the publisher's package builder (tools/make_delta).
if(NOT UPDATER_BUILD_TOOLS)
  return()
endif()
# Links and deep paths in release folders: on Linux, and under Wine on Windows, where the listing
# goes through the system's own calls.
updater_test(make_delta_links_test make_delta_links_test.cpp LIBS make_delta_lib updater_engine)
if(WIN32)
  # The rest drive make-delta from Linux tools (python3, bspatch, time zones): make-delta.exe
  # itself is run under Wine by scripts/windows/make_delta.sh.
  return()
endif()
updater_test(make_delta_bsdiff_test make_delta_bsdiff_test.cpp
  LIBS make_delta_diff engine_patch BZip2::BZip2)
updater_test(make_delta_large_diff_test make_delta_large_diff_test.cpp
  LIBS make_delta_diff engine_patch)
updater_test(make_delta_filter_test make_delta_filter_test.cpp LIBS make_delta_lib)
updater_test(make_delta_package_test make_delta_package_test.cpp
  LIBS make_delta_lib updater_engine)
updater_test(make_delta_cli_test make_delta_cli_test.cpp LIBS make_delta_lib)
target_compile_definitions(make_delta_cli_test PRIVATE MAKE_DELTA_EXE="$<TARGET_FILE:make-delta>")
add_dependencies(make_delta_cli_test make-delta)
# keygen, sign and verify.
updater_test(make_delta_signing_test make_delta_signing_test.cpp LIBS make_delta_lib)
target_compile_definitions(make_delta_signing_test PRIVATE MAKE_DELTA_EXE="$<TARGET_FILE:make-delta>")
add_dependencies(make_delta_signing_test make-delta)
