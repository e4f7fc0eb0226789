# Package signatures: the signature file and trusted keys, whole updates with a trust set, and
# programs built with an embedded key. They need make-delta, which is built on the publisher's
# machine only. On Windows, make-delta.exe's own keygen, sign and verify are tested end to end
# (scripts/windows/make_delta.sh); these tests drive openssl and a shell, which Wine cannot start.
if(NOT UPDATER_BUILD_TOOLS OR WIN32)
  return()
endif()
updater_test(package_signature_test package_signature_test.cpp LIBS updater_engine make_delta_lib)

# A key pair made at build time by make-delta keygen and embedded exactly as UPDATER_TRUSTED_KEYS
# is, so that the embedding itself is tested. Its private key never leaves the build folder.
set(embedded_test_key ${CMAKE_CURRENT_BINARY_DIR}/embedded-test-key)
add_custom_command(OUTPUT ${embedded_test_key}.key ${embedded_test_key}.pub
  COMMAND ${CMAKE_COMMAND} -E rm -f ${embedded_test_key}.key ${embedded_test_key}.pub
  COMMAND make-delta keygen --out ${embedded_test_key}
  DEPENDS make-delta
  COMMENT "Generating the key pair that the keyed test programs embed"
  VERBATIM)
updater_trusted_keys_library(embedded_test_keys ${embedded_test_key}.pub)

updater_test(builtin_keys_test builtin_keys_test.cpp
  LIBS updater_engine make_delta_lib embedded_test_keys)
target_compile_definitions(builtin_keys_test PRIVATE EMBEDDED_TEST_KEY="${embedded_test_key}")

# The embedding refuses a key file that holds a private key, or no public key.
foreach(refused IN ITEMS key:${embedded_test_key}.key empty:${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt)
  string(REPLACE ":" ";" refused "${refused}")
  list(GET refused 0 what)
  list(GET refused 1 file)
  add_test(NAME EmbedTrustedKeys.Refuses_${what}
    COMMAND ${CMAKE_COMMAND} -DPEM=${file} -DOUT=${CMAKE_CURRENT_BINARY_DIR}/refused_${what}.cpp
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_trusted_keys.cmake)
  set_tests_properties(EmbedTrustedKeys.Refuses_${what} PROPERTIES WILL_FAIL TRUE)
endforeach()

# The updater program built with the test key (tests/ui/updater_e2e_test.cpp runs it).
if(UPDATER_BUILD_UI)
  add_executable(updater_with_test_key ${PROJECT_SOURCE_DIR}/src/updater/main.cpp)
  target_link_libraries(updater_with_test_key
    PRIVATE updater_cli updater_ui updater_engine embedded_test_keys)
endif()
