# The BSDIFF40 patch applier. The test builds its patches with libbz2 itself.
updater_test(bsdiff_apply_test bsdiff_apply_test.cpp LIBS engine_patch BZip2::BZip2)
updater_test(byte_buffer_test byte_buffer_test.cpp LIBS engine_patch)
