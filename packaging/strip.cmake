# Run by CPack on the staged files before the .deb is made: every ELF file
# is stripped as Debian strips its packages' files, the symbol table and the
# .comment and .note sections removed from programs, everything no
# relocation needs from shared objects. Whatever programs or plug-ins the
# install holds, all of them are found here.
if(NOT CPACK_VAULT_STRIP)
  message(FATAL_ERROR "strip.cmake: no strip program was found at configure time")
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file ${staged})
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" head LIMIT 18 HEX)
  if(NOT head MATCHES "^7f454c46")
    continue()
  endif()
  # e_type, little-endian, at byte 16: 2 a program, 3 a shared object (a
  # position-independent program is one too; --strip-unneeded keeps what
  # either needs).
  string(SUBSTRING "${head}" 32 4 type)
  if(type STREQUAL "0200")
    set(mode --strip-all)
  else()
    set(mode --strip-unneeded)
  endif()
  execute_process(
    COMMAND "${CPACK_VAULT_STRIP}" ${mode} --remove-section=.comment --remove-section=.note
            "${file}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip.cmake: could not strip ${file}")
  endif()
endforeach()
