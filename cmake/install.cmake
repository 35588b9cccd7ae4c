# SPDX-License-Identifier: GPL-2.0-or-later
# Install rules.
include(GNUInstallDirs)

# The tool's own binary is private: administrators run it through the launcher of its name, which
# gives it the netfilter facility.
set(velkorn_libexec_dir ${CMAKE_INSTALL_LIBEXECDIR}/velkorn)
install(TARGETS velkorn RUNTIME DESTINATION ${velkorn_libexec_dir})
install(TARGETS velkorn_save velkorn_restore velkornd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The preload libraries of the facilities, and the netfilter store's module that the netfilter
# facility, velkorn-save and velkorn-restore load through their run paths when no keeper answers.
set(velkorn_private_dir ${CMAKE_INSTALL_LIBDIR}/velkorn)
install(TARGETS dravelune_emu dravelune_nft dravelune_nft_direct
        LIBRARY DESTINATION ${velkorn_private_dir} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The launchers find the tool and the libraries by these relative paths, so they are configured
# where nothing runs them, and made executable only where they are installed.
file(RELATIVE_PATH sbin_to_private /${CMAKE_INSTALL_SBINDIR} /${velkorn_private_dir})
file(RELATIVE_PATH sbin_to_libexec /${CMAKE_INSTALL_SBINDIR} /${velkorn_libexec_dir})
file(RELATIVE_PATH libexec_to_private /${velkorn_libexec_dir} /${velkorn_private_dir})
set(velkorn_staged ${CMAKE_CURRENT_BINARY_DIR}/installed-only)
configure_file(launchers/velkorn-emulated.in ${velkorn_staged}/velkorn-emulated @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The installed velkorn is compiled: a script's interpreter would cost more than the tool's own run.
# It uses the C library alone, which --as-needed keeps the only library it loads.
add_executable(velkorn_launcher launchers/velkorn.cpp)
set_target_properties(velkorn_launcher PROPERTIES OUTPUT_NAME velkorn RUNTIME_OUTPUT_DIRECTORY ${velkorn_staged})
target_compile_definitions(velkorn_launcher PRIVATE VELKORN_TOOL_FROM_LAUNCHER="${sbin_to_libexec}/velkorn"
                                                    VELKORN_FACILITY_FROM_LAUNCHER="${sbin_to_private}/libdravelune-nft.so")
target_link_options(velkorn_launcher PRIVATE -Wl,--as-needed)
target_link_libraries(velkorn_launcher PRIVATE velkorn_warnings)
install(TARGETS velkorn_launcher RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The emulated facility is for trying velkorn, not for running a system, so it stays off PATH.
install(PROGRAMS ${velkorn_staged}/velkorn-emulated DESTINATION ${velkorn_libexec_dir})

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

# Every page carries the project's one version.
set(velkorn_pages velkorn velkorn-save velkorn-restore velkornd)
set(velkorn_page_files "")
foreach(page ${velkorn_pages})
  configure_file(doc/${page}.8 ${page}.8 @ONLY)
  velkorn_gzip(${CMAKE_CURRENT_BINARY_DIR}/${page}.8 ${CMAKE_CURRENT_BINARY_DIR}/${page}.8.gz)
  list(APPEND velkorn_page_files ${CMAKE_CURRENT_BINARY_DIR}/${page}.8.gz)
endforeach()
velkorn_gzip(${CMAKE_CURRENT_BINARY_DIR}/velkorn-forwards.5 ${CMAKE_CURRENT_BINARY_DIR}/velkorn-forwards.5.gz)
add_custom_target(velkorn_docs ALL DEPENDS ${velkorn_page_files} ${CMAKE_CURRENT_BINARY_DIR}/velkorn-forwards.5.gz)

install(FILES ${velkorn_page_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkorn-forwards.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES completion/velkorn completion/velkorn-restore
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# bash-completion loads a completion by the command's name, so each other name links to the file
# that completes it.
file(CREATE_LINK velkorn ${CMAKE_CURRENT_BINARY_DIR}/velkorn-emulated.completion SYMBOLIC)
file(CREATE_LINK velkorn-restore ${CMAKE_CURRENT_BINARY_DIR}/velkorn-save.completion SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkorn-emulated.completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME velkorn-emulated)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkorn-save.completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME velkorn-save)

# The forwards restored at boot, shipped without entries; the package keeps its copy under the data
# directory and makes the file in /etc only where there is none.
install(FILES conf/forwards DESTINATION ${CMAKE_INSTALL_DATADIR}/velkorn)
# The directory is decided when installing, so that cmake --install --prefix X puts the file under X
# too, in X/etc unless X is /usr, where GNUInstallDirs puts it in /etc.
install(CODE "set(velkorn_sysconfdir [[${CMAKE_INSTALL_SYSCONFDIR}]])
set(velkorn_forwards_source [[${CMAKE_CURRENT_SOURCE_DIR}/conf/forwards]])")
install(CODE [[
if(IS_ABSOLUTE "${velkorn_sysconfdir}")
  set(velkorn_etc "${velkorn_sysconfdir}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(velkorn_etc /etc)
else()
  set(velkorn_etc "${CMAKE_INSTALL_PREFIX}/${velkorn_sysconfdir}")
endif()
file(INSTALL DESTINATION "${velkorn_etc}/velkorn" TYPE FILE FILES "${velkorn_forwards_source}")
]])
