# The Debian package, made by scripts/package from a Release tree with CPack's DEB generator.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varum2test)
set(CPACK_PACKAGE_VENDOR Orvanta)
set(CPACK_PACKAGE_CONTACT "Varum2Test maintainers <maintainers@users.noreply.c-seed-af9e1433.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # varum2test_VERSION-RELEASE_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "passive monitor for the RS485 line of a Varum scoreboard")
# Lines of at most 72 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "Listens to a Varum scoreboard's RS485 line through a serial port (a
USB-RS485 adapter, say) and never transmits. It cuts the bytes into
packets by the line's framing and appends a time-stamped traffic log:
one line for every byte received and, for every complete packet, its
length, bytes, header fields and text.

Varum2Test is the desktop program: one small dialog picks the port and
speed, starts and stops, shows the counters and chooses the log file.
varum2mon is the monitor for a box without a display; it also replays
captures, finds the line's speed and counts line errors. Both go on
monitoring when an adapter is unplugged and plugged in again.")

# Depends from dpkg-shlibdeps; Qt's platform plugins are loaded at run time, out of its sight,
# and without them the desktop program does not start.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Every file installed under /etc is a conffile: dpkg keeps the administrator's changes on
# upgrade and removes the files on purge. The list is made from what was installed (CPack's DEB
# generator marks none by itself), so a new install() rule under /etc needs nothing more here.
set(CPACK_VARUM2_CONFFILES ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebConffiles.cmake)

# The copyright file and the Debian changelog, where Debian's tools look for them.
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in
               ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
                   COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
                           > ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${doc_dir})

include(CPack)
