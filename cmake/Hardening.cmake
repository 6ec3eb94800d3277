# Debian's hardening flags, as dpkg-buildflags gives them to a package build: fortified functions
# (_FORTIFY_SOURCE), the stack protector, format checks, and a read-only GOT bound at start
# (relro, now). Executables stay position independent (the compiler's default on Debian).
# The optimisation and debug flags stay the build type's; the paths in the debug information
# stay absolute, so that the compiler cache is shared between checkouts and a debugger finds
# the sources.
option(VARUM2_HARDENING "Build with Debian's hardening flags from dpkg-buildflags" OFF)
if(NOT VARUM2_HARDENING)
    return()
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    message(FATAL_ERROR "VARUM2_HARDENING needs an optimised build: _FORTIFY_SOURCE checks nothing at -O0")
endif()
if(WIN32)
    message(FATAL_ERROR "VARUM2_HARDENING is for Debian's builds")
endif()
find_program(VARUM2_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
# The flags of the architecture built for: a cross build asks for the target's.
set(host_arch "")
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(host_arch "DEB_HOST_ARCH=arm64")
elseif(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "VARUM2_HARDENING: no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}")
endif()

function(varum2_buildflags out name)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env ${host_arch}
                "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
                "DEB_${name}_MAINT_STRIP=-g -O2"
                ${VARUM2_DPKG_BUILDFLAGS} --get ${name}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${out} "${flags}" PARENT_SCOPE)
endfunction()

varum2_buildflags(cppflags CPPFLAGS)
varum2_buildflags(cxxflags CXXFLAGS)
varum2_buildflags(ldflags LDFLAGS)
message(STATUS "Hardening: ${cppflags} ${cxxflags} ${ldflags}")
string(APPEND CMAKE_CXX_FLAGS " ${cppflags} ${cxxflags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${ldflags}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${ldflags}")
