# SPDX-License-Identifier: GPL-2.0-or-later
# Install rules.
include(GNUInstallDirs)

install(TARGETS velkorn velkorn_save velkorn_restore RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The emulated and the netfilter facilities and the launcher are private to velkorn.
set(velkorn_private_dir ${CMAKE_INSTALL_LIBDIR}/velkorn)
install(TARGETS dravelune_emu dravelune_nft LIBRARY DESTINATION ${velkorn_private_dir}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The store modules that velkorn-save and velkorn-restore load through their run path.
install(TARGETS velkorn_store_file velkorn_store_nft LIBRARY DESTINATION ${velkorn_private_dir}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RELATIVE_PATH sbin_from_launcher /${velkorn_private_dir} /${CMAKE_INSTALL_SBINDIR})
configure_file(launchers/velkorn-emulated.in velkorn-emulated @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/velkorn-emulated DESTINATION ${velkorn_private_dir})

# The netfilter launcher is for administrators, so it sits beside velkorn.
file(RELATIVE_PATH private_from_sbin /${CMAKE_INSTALL_SBINDIR} /${velkorn_private_dir})
configure_file(launchers/velkorn-netfilter.in velkorn-netfilter @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/velkorn-netfilter DESTINATION ${CMAKE_INSTALL_SBINDIR})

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

set(velkorn_pages velkorn velkorn-save velkorn-restore)
set(velkorn_page_files "")
foreach(page ${velkorn_pages})
  velkorn_gzip(${CMAKE_CURRENT_SOURCE_DIR}/doc/${page}.8 ${CMAKE_CURRENT_BINARY_DIR}/${page}.8.gz)
  list(APPEND velkorn_page_files ${CMAKE_CURRENT_BINARY_DIR}/${page}.8.gz)
endforeach()
velkorn_gzip(${CMAKE_CURRENT_BINARY_DIR}/velkorn-forwards.5 ${CMAKE_CURRENT_BINARY_DIR}/velkorn-forwards.5.gz)
add_custom_target(velkorn_docs ALL DEPENDS ${velkorn_page_files} ${CMAKE_CURRENT_BINARY_DIR}/velkorn-forwards.5.gz)

install(FILES ${velkorn_page_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkorn-forwards.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES completion/velkorn completion/velkorn-save completion/velkorn-restore
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# bash-completion loads a completion by the command's name, so the launcher's name links to the tool's.
file(CREATE_LINK velkorn ${CMAKE_CURRENT_BINARY_DIR}/velkorn-emulated.completion SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkorn-emulated.completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME velkorn-emulated)
# The forwards restored at boot, shipped without entries.
install(FILES conf/forwards DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/velkorn)
# The netfilter launcher is described in the tool's manual page.
file(CREATE_LINK velkorn.8.gz ${CMAKE_CURRENT_BINARY_DIR}/velkorn-netfilter.8.gz SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkorn-netfilter.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
