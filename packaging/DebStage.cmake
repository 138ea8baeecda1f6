# Run by CPack once the package's files are staged and before the .deb is
# made, doing what Debian's own packaging tools do there: man pages and the
# changelog gzipped (-9, no name or time in the header, so the same files
# give the same package), and the compiler's .comment and .note sections
# taken out of the programs CPack has stripped. A plain `cmake --install`
# keeps its files as they are.
find_program(STRIP strip REQUIRED)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_SYMLINK "${path}")
    continue()
  endif()
  set(command)
  if(path MATCHES "/share/man/man[^/]+/[^/]+$|/share/doc/tarnwick/changelog$" AND NOT path MATCHES "\\.gz$")
    set(command gzip -9nf "${path}")
  elseif(path MATCHES "/bin/[^/]+$")
    file(READ "${path}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      set(command ${STRIP} --remove-section=.comment --remove-section=.note "${path}")
    endif()
  endif()
  if(command)
    execute_process(COMMAND ${command} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${command} failed")
    endif()
  endif()
endforeach()
