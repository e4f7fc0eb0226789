# The BSDIFF40 patch applier. The test builds its patches with libbz2 itself.
updater_test(bsdiff_apply_test bsdiff_apply_test.cpp LIBS engine_bsdiff BZip2::BZip2)
if(UPDATER_SANITIZE)
  # The test sets AddressSanitizer's defaults in __asan_default_options (an allocation too large
  # to serve must throw std::bad_alloc there too); the runtime only sees it when it is exported.
  target_link_options(bsdiff_apply_test PRIVATE -Wl,--export-dynamic-symbol=__asan_default_options)
endif()
