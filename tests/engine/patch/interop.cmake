# The patch applier against patches written by Debian's bsdiff, a Linux program.
if(NOT WIN32)
  updater_test(bsdiff_interop_test bsdiff_interop_test.cpp LIBS engine_patch)
endif()
