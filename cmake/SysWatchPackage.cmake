# The Debian package (cpack -G DEB): one package with the module, the host
# library, the declarations, the CMake and pkg-config files and, when built,
# syswatch-host and its manual page. Configure with -DCMAKE_INSTALL_PREFIX=/usr
# for Debian's paths.
set(CPACK_PACKAGE_NAME syswatch)
set(CPACK_PACKAGE_CONTACT "SysWatch maintainers <syswatch@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "module that watches and restrains its host process's CPU use")
set(CPACK_PACKAGE_DESCRIPTION
  "libModuleSysWatch.so is loaded by a host process with dlopen. It measures the
process and its threads from /proc, regulates the sleep ratio of the host's
throttled thread and answers the host's monitor and thread_info requests.
The package holds the module, the reference host library libqelhost.so.1,
the declarations and CMake and pkg-config files to build a host against, and
the reference host program syswatch-host.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Installs with the package's own prefix into a staging DESTDIR, so that the
# paths written at install time (syswatch.pc) are the installed ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file names libqelhost, the one library that programs link. It is
# written here rather than generated: the generator would look at the module
# too and warn that it has no soname, which it has none of on purpose, since
# hosts load it by its path with dlopen and never link it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(syswatch_shlibs ${PROJECT_BINARY_DIR}/debian/shlibs)
file(WRITE ${syswatch_shlibs}
  "libqelhost ${PROJECT_VERSION_MAJOR} ${CPACK_PACKAGE_NAME} (= ${PROJECT_VERSION})\n")
if(SYSWATCH_EXPORTER)
  file(APPEND ${syswatch_shlibs}
    "libsyswatch_exporter ${PROJECT_VERSION_MAJOR} ${CPACK_PACKAGE_NAME} (= ${PROJECT_VERSION})\n")
endif()
if(SYSWATCH_HOTTHREADS)
  file(APPEND ${syswatch_shlibs}
    "libsyswatch_hotthreads ${PROJECT_VERSION_MAJOR} ${CPACK_PACKAGE_NAME} (= ${PROJECT_VERSION})\n")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${syswatch_shlibs})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
