# Install rules and the Debian package.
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
configure_file(emu/velkorn-emulated.in velkorn-emulated @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/velkorn-emulated DESTINATION ${velkorn_private_dir})

# The netfilter launcher is for administrators, so it sits beside velkorn.
file(RELATIVE_PATH private_from_sbin /${CMAKE_INSTALL_SBINDIR} /${velkorn_private_dir})
configure_file(emu/velkorn-netfilter.in velkorn-netfilter @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/velkorn-netfilter DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Compressed without a timestamp, as Debian ships manual pages and changelogs.
function(velkorn_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND sh -c "gzip -9n -c '${source}' > '${output}'"
                     DEPENDS ${source} VERBATIM)
endfunction()
set(velkorn_pages velkorn velkorn-save velkorn-restore)
set(velkorn_page_files "")
foreach(page ${velkorn_pages})
  velkorn_gzip(${CMAKE_CURRENT_SOURCE_DIR}/doc/${page}.8 ${CMAKE_CURRENT_BINARY_DIR}/${page}.8.gz)
  list(APPEND velkorn_page_files ${CMAKE_CURRENT_BINARY_DIR}/${page}.8.gz)
endforeach()
velkorn_gzip(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_target(velkorn_docs ALL DEPENDS ${velkorn_page_files} ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)

install(FILES ${velkorn_page_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES completion/velkorn completion/velkorn-save completion/velkorn-restore
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# bash-completion loads a completion by the command's name, so the launcher's name links to the tool's.
file(CREATE_LINK velkorn ${CMAKE_CURRENT_BINARY_DIR}/velkorn-emulated.completion SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkorn-emulated.completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME velkorn-emulated)
install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkorn)
set(CPACK_PACKAGE_VENDOR "velkorn developers")
set(CPACK_PACKAGE_CONTACT "velkorn developers <velkorn@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "administer the kernel's IPv4 port-forwarding table")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "velkorn adds, deletes, clears and lists the entries of the IPv4
port-forwarding table of a Linux kernel that carries a port-forwarding
facility: TCP or UDP packets arriving at a local address and port are
forwarded to a remote address and port. Each run does one command and
tells the outcome through its exit status.
.
An emulated facility, preloaded by the velkorn-emulated launcher, lets the
tool be tried on kernels without the real one.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
