# Manual pages: docs/man/NAME.1.in with the version, the date and the log's format (shared by
# both pages) filled in, compressed as Debian wants them and installed into man1.
set(VARUM2_MAN_SOURCE_DIR ${CMAKE_SOURCE_DIR}/docs/man)
set(VARUM2_MAN_DIR ${CMAKE_BINARY_DIR}/man)
# The month of this version's release.
set(VARUM2_MAN_DATE "December 2026")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${VARUM2_MAN_SOURCE_DIR}/log-format.roff)

# varum2_man_page(NAME COMPONENT): the page NAME.1, installed with the package COMPONENT.
function(varum2_man_page name component)
    file(READ ${VARUM2_MAN_SOURCE_DIR}/log-format.roff VARUM2_MAN_LOG_FORMAT)
    string(STRIP "${VARUM2_MAN_LOG_FORMAT}" VARUM2_MAN_LOG_FORMAT)
    set(page ${VARUM2_MAN_DIR}/${name}.1)
    configure_file(${VARUM2_MAN_SOURCE_DIR}/${name}.1.in ${page} @ONLY)
    add_custom_command(OUTPUT ${page}.gz
                       COMMAND gzip -9nc ${page} > ${page}.gz
                       DEPENDS ${page}
                       COMMENT "Compressing the manual page ${name}.1")
    add_custom_target(${name}_man ALL DEPENDS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
