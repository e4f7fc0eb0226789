# The trusted keys built into a program.
#
# updater_trusted_keys_library(NAME PEM_FILE) makes the static library NAME that defines
# updater::builtin_trusted_keys() (src/engine/package/trusted_keys.h) for the program that links it: the
# keys of PEM_FILE, embedded at build time as a generated source file (no file is read at run
# time), or no keys at all when PEM_FILE is empty. PEM_FILE may be the output of a custom command
# of the same folder. A program links exactly one such library.

function(updater_trusted_keys_library name pem_file)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_trusted_keys.cmake)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name}_keys.cpp)
  set(depends ${script})
  if(NOT pem_file STREQUAL "")
    list(APPEND depends ${pem_file})
  endif()
  add_custom_command(OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -DPEM=${pem_file} -DOUT=${generated} -P ${script}
    DEPENDS ${depends}
    COMMENT "Embedding the trusted keys of ${name}: ${pem_file}"
    VERBATIM)
  add_library(${name} STATIC ${generated}
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/engine/package/builtin_trusted_keys.cpp)
  target_link_libraries(${name} PUBLIC engine_package)
endfunction()
