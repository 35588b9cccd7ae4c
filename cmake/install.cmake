# Install rules.
include(GNUInstallDirs)

install(TARGETS velkorn RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The emulated facility and its launcher are private to velkorn.
set(velkorn_private_dir ${CMAKE_INSTALL_LIBDIR}/velkorn)
install(TARGETS dravelune_emu LIBRARY DESTINATION ${velkorn_private_dir}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RELATIVE_PATH sbin_from_launcher /${velkorn_private_dir} /${CMAKE_INSTALL_SBINDIR})
configure_file(emu/velkorn-emulated.in velkorn-emulated @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/velkorn-emulated DESTINATION ${velkorn_private_dir})

# Manual pages go compressed without a timestamp, as Debian ships them.
function(velkorn_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND sh -c "gzip -9n -c '${source}' > '${output}'"
                     DEPENDS ${source} VERBATIM)
endfunction()
set(VELKORN_MAINTAINER "velkorn developers <velkorn@users.noreply.invalid>"
    CACHE STRING "who maintains this build of velkorn, named in its manual pages")
set(VELKORN_FORWARDS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/velkorn/forwards)
configure_file(doc/velkorn-forwards.5.in velkorn-forwards.5 @ONLY)

velkorn_gzip(${CMAKE_CURRENT_SOURCE_DIR}/doc/velkorn.8 ${CMAKE_CURRENT_BINARY_DIR}/velkorn.8.gz)
velkorn_gzip(${CMAKE_CURRENT_BINARY_DIR}/velkorn-forwards.5 ${CMAKE_CURRENT_BINARY_DIR}/velkorn-forwards.5.gz)
add_custom_target(velkorn_docs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/velkorn.8.gz
                                           ${CMAKE_CURRENT_BINARY_DIR}/velkorn-forwards.5.gz)

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkorn.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkorn-forwards.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES completion/velkorn DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# The forwards restored at boot, shipped without entries.
install(FILES conf/forwards DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/velkorn)
