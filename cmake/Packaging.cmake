# The Debian packages, made by scripts/package from a Release tree with CPack's DEB generator,
# one package per install component:
#   varum2mon   the headless monitor: the program, its service files, the logrotate file, the
#               manual page, the Wireshark dissector and the Prometheus rules. No Qt, no X11.
#   varum2test  the desktop program: the program, its menu entry, icons, AppStream metadata and
#               manual page. It depends on varum2mon (see CPACK_COMPONENT_VARUM2TEST_DEPENDS).
# A tree built without the desktop program (VARUM2_GUI=OFF, as for arm64) makes varum2mon only.
# Every install() rule names its component; one without would land in no package.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(VARUM2_PACKAGES varum2mon)
if(VARUM2_GUI)
    list(APPEND VARUM2_PACKAGES varum2test)
endif()
set(CPACK_COMPONENTS_ALL ${VARUM2_PACKAGES})

# What both packages share. The source package, whose name the changelog carries, is varum2test.
set(CPACK_PACKAGE_NAME varum2test)
set(CPACK_DEBIAN_PACKAGE_SOURCE varum2test)
set(CPACK_PACKAGE_VENDOR Orvanta)
set(CPACK_PACKAGE_CONTACT "Varum2Test maintainers <maintainers@users.noreply.c-seed-af9e1433.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
# Release 2 split the one package of release 1 in two.
set(CPACK_DEBIAN_PACKAGE_RELEASE 2)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # NAME_VERSION-RELEASE_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends from dpkg-shlibdeps, which reads the programs' libraries. scripts/package arm64 turns
# it off and passes varum2mon's Depends itself (VARUM2_DEB_DEPENDS): see there why.
set(VARUM2_DEB_SHLIBDEPS ON CACHE BOOL "Let dpkg-shlibdeps fill in the packages' Depends")
set(VARUM2_DEB_DEPENDS "" CACHE STRING "varum2mon's Depends, when dpkg-shlibdeps is off")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ${VARUM2_DEB_SHLIBDEPS})
if(NOT VARUM2_DEB_SHLIBDEPS)
    set(CPACK_DEBIAN_VARUM2MON_PACKAGE_DEPENDS "${VARUM2_DEB_DEPENDS}")
endif()

# Lines of at most 72 characters, as Debian's tools show them. The first line is the summary.
set(VARUM2_DEB_ABOUT
    "Listens to a Varum scoreboard's RS485 line through a serial port (a
USB-RS485 adapter, say) and never transmits. It cuts the bytes into
packets by the line's framing and appends a time-stamped traffic log:
one line for every byte received and, for every complete packet, its
length, bytes, header fields and text.")

set(CPACK_DEBIAN_VARUM2MON_PACKAGE_NAME varum2mon)
set(CPACK_DEBIAN_VARUM2MON_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_VARUM2MON_DESCRIPTION
    "headless monitor for the RS485 line of a Varum scoreboard
${VARUM2_DEB_ABOUT}

varum2mon is the monitor for a box without a display: a systemd
service per port, log rotation, pcap files for Wireshark with its
dissector, and metrics for Prometheus's node_exporter with alert
rules. It also replays captures, finds the line's speed and
counts line errors, and goes on monitoring when an adapter is
unplugged and plugged in again.")
# The postinst makes the group of the services' taps (res/service/varum2mon.sysusers).
set(CPACK_DEBIAN_VARUM2MON_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/varum2mon/postinst)
# Release 1 was one package, varum2test, that held varum2mon's files too.
set(CPACK_DEBIAN_VARUM2MON_PACKAGE_BREAKS "varum2test (<< 1.0.0.0-2)")
set(CPACK_DEBIAN_VARUM2MON_PACKAGE_REPLACES "varum2test (<< 1.0.0.0-2)")

set(CPACK_DEBIAN_VARUM2TEST_PACKAGE_NAME varum2test)
set(CPACK_DEBIAN_VARUM2TEST_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_VARUM2TEST_DESCRIPTION
    "passive monitor for the RS485 line of a Varum scoreboard (desktop)
${VARUM2_DEB_ABOUT}

Varum2Test is the desktop program: one small dialog picks the port and
speed, starts and stops, shows the counters and chooses the log file.
It comes with varum2mon, the monitor without a display, which writes
the same log and adds replay, speed finding and line diagnosis.")
# Qt's platform plugins are loaded at run time, out of dpkg-shlibdeps's sight, and without them
# the desktop program does not start. varum2mon comes along, in the same version: the desktop
# user gets the same log from both, and the tools for a line the dialog does not have (replay,
# speed finding, line errors, pcap and the dissector); upgrading from release 1, which held both
# programs, keeps both. It costs a desktop a 300 kB program and a service that runs only when
# an instance of it is enabled.
set(CPACK_DEBIAN_VARUM2TEST_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_VARUM2TEST_DEPENDS varum2mon)

# Every file installed under /etc is a conffile of its package: dpkg keeps the administrator's
# changes on upgrade and removes the files on purge. The lists are made from what was installed
# (CPack's DEB generator marks none by itself), so a new install() rule under /etc needs nothing
# more here.
set(CPACK_VARUM2_CONFFILES_DIR ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebConffiles.cmake)

# Each package's copyright file and the Debian changelog, where Debian's tools look for them.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in
               ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
                   COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
                           > ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
foreach(package IN LISTS VARUM2_PACKAGES)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
                  ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
endforeach()

include(CPack)
