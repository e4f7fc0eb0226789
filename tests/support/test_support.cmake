#The shared test support itself, where a fault would pass unnoticed through the other tests.
updater_test(
    zip_fixture_writer_test zip_fixture_writer_test.cpp LIBS engine_package LibArchive::LibArchive)
