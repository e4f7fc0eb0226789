# The patch applier against patches written by Debian's bsdiff.
updater_test(bsdiff_interop_test bsdiff_interop_test.cpp LIBS engine_bsdiff)
