# Run by CPack after the install step, before the package is made: lists every file installed
# under /etc as a conffile of the package.
file(GLOB_RECURSE etc_files LIST_DIRECTORIES false RELATIVE "${CPACK_TEMPORARY_DIRECTORY}"
     "${CPACK_TEMPORARY_DIRECTORY}/etc/*")
if(etc_files)
    list(SORT etc_files)
    list(TRANSFORM etc_files PREPEND /)
    list(JOIN etc_files "\n" text)
    file(WRITE "${CPACK_VARUM2_CONFFILES}" "${text}\n")
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CPACK_VARUM2_CONFFILES}")
    message(STATUS "conffiles: ${etc_files}")
endif()
