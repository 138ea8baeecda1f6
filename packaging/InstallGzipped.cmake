# tarnwick_install_gzipped(DESTINATION FILE...): installs each file gzipped
# as FILE.gz (-9, no name or time in the header, so the same file always
# gives the same bytes), the way Debian wants man pages and changelogs.
function(tarnwick_install_gzipped destination)
  foreach(source IN LISTS ARGN)
    get_filename_component(name "${source}" NAME)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    install(CODE "
      set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}.gz\")
      message(STATUS \"Installing: \${target}\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
      execute_process(COMMAND gzip -9nc \"${source}\" OUTPUT_FILE \"\${target}\" COMMAND_ERROR_IS_FATAL ANY)
      file(CHMOD \"\${target}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${target}\")")
  endforeach()
endfunction()
