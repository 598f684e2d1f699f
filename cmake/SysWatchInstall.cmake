# What `cmake --install` puts where, and the CMake and pkg-config packages
# through which a host builds against the installed files.
include(CMakePackageConfigHelpers)

# Modes that do not depend on the installer's umask: folders 0755, files
# 0644 and programs 0755 (install()'s own defaults for files).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(syswatch_includedir ${CMAKE_INSTALL_INCLUDEDIR}/syswatch)
set(syswatch_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/SysWatch)

# The manual page, compressed as Debian installs manual pages.
if(SYSWATCH_BUILD_HOST)
  set(manpage ${PROJECT_BINARY_DIR}/syswatch-host.1)
  configure_file(docs/syswatch-host.1.in ${manpage} @ONLY)
  add_custom_command(OUTPUT ${manpage}.gz
    COMMAND gzip -9 -n -k -f ${manpage}
    DEPENDS ${manpage}
    VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${manpage}.gz)
endif()

# Checks that everything is built before the first file is copied: an
# install that stops half-way leaves a tree that looks whole but is not.
set(built $<TARGET_FILE:ModuleSysWatch> $<TARGET_FILE:qelhost>)
if(SYSWATCH_EXPORTER)
  list(APPEND built $<TARGET_FILE:syswatch_exporter>)
endif()
if(SYSWATCH_HOTTHREADS)
  list(APPEND built $<TARGET_FILE:syswatch_hotthreads>)
endif()
if(SYSWATCH_BUILD_HOST)
  list(APPEND built $<TARGET_FILE:syswatch-host> ${manpage}.gz)
  if(SYSWATCH_EXPORTER)
    list(APPEND built $<TARGET_FILE:syswatch_host_metrics_plugin>)
  endif()
  if(SYSWATCH_HOTTHREADS)
    list(APPEND built $<TARGET_FILE:syswatch_host_hot_plugin>)
  endif()
endif()
foreach(file IN LISTS built)
  install(CODE "if(NOT EXISTS [[${file}]])
    message(FATAL_ERROR [[${file} is not built: run cmake --build first; nothing installed]])
  endif()")
endforeach()

install(TARGETS ModuleSysWatch LIBRARY DESTINATION ${SYSWATCH_MODULE_DIR})
install(TARGETS qelhost syswatch_headers EXPORT SysWatchTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY host/ DESTINATION ${syswatch_includedir}/host
  DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS}
  FILES_MATCHING PATTERN "*.h")
install(FILES module/ModuleBase.h module/ProtocolHandler.h module/Singleton.h module/SysIntf.h
  DESTINATION ${syswatch_includedir}/module)
# The reference host library's own interface: its log sink, transmitter
# and throttle (with the stop flag it holds), what it sees of the module's
# thread, the lock and call counts that the transmitter holds, and the shares
# of the descriptor limit.
install(FILES hostsvc/CallCount.h hostsvc/DescriptorBudget.h hostsvc/Log.h hostsvc/ModulePass.h
  hostsvc/MsgTransmit.h
  hostsvc/Mutex.h hostsvc/StopFlag.h hostsvc/Throttle.h
  DESTINATION ${syswatch_includedir}/hostsvc)
if(SYSWATCH_BUILD_HOST)
  # The installed program finds libqelhost relative to itself; the built one
  # in the build folder. CMake's own rewrite at install would end the built
  # program's run path with an empty element, the working folder, from which
  # the loader then takes any library it looks for. So the program is built
  # with the build folder, padded with "/." to the length of the installed
  # path, and the install rewrites that in place.
  file(RELATIVE_PATH libdir_from_bindir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(installed_rpath "$ORIGIN/${libdir_from_bindir}")
  set(built_rpath ${PROJECT_BINARY_DIR})
  string(LENGTH "${installed_rpath}" installed_length)
  string(LENGTH "${built_rpath}" built_length)
  while(built_length LESS installed_length)
    string(APPEND built_rpath "/.")
    math(EXPR built_length "${built_length} + 2")
  endwhile()
  set_target_properties(syswatch-host PROPERTIES BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${built_rpath}")
  install(TARGETS syswatch-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(CODE "file(RPATH_CHANGE
    FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/syswatch-host\"
    OLD_RPATH [[${built_rpath}]] NEW_RPATH [[${installed_rpath}]])")
  install(FILES ${manpage}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Its metrics plug-in, beside the module, where it finds it as it finds
  # the module; it finds the exporter in the folder above.
  if(SYSWATCH_EXPORTER)
    install(TARGETS syswatch_host_metrics_plugin LIBRARY DESTINATION ${SYSWATCH_MODULE_DIR})
  endif()
  # Its hot-threads plug-in likewise, which finds the sampler above it.
  if(SYSWATCH_HOTTHREADS)
    install(TARGETS syswatch_host_hot_plugin LIBRARY DESTINATION ${SYSWATCH_MODULE_DIR})
  endif()
endif()

# The exporter, its declarations, and the alert rules on its series.
if(SYSWATCH_EXPORTER)
  install(TARGETS syswatch_exporter EXPORT SysWatchExporterTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES exporter/Endpoint.h exporter/Families.h exporter/ListenAddress.h
    exporter/OpenMetrics.h exporter/PerThread.h exporter/ServerLimits.h exporter/Snapshot.h
    exporter/ProfileSource.h exporter/State.h exporter/WebConfig.h
    DESTINATION ${syswatch_includedir}/exporter)
  # The table's types and its poller, which the exporter holds, and the
  # module's notices, which it counts.
  install(FILES reading/MonitorQuery.h reading/Poller.h reading/Table.h
    DESTINATION ${syswatch_includedir}/reading)
  install(FILES syswatch/Notices.h DESTINATION ${syswatch_includedir}/syswatch)
  install(FILES exporter/syswatch-rules.yml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/syswatch/prometheus)
  install(EXPORT SysWatchExporterTargets NAMESPACE SysWatch:: DESTINATION ${syswatch_cmakedir})
endif()

# The hot-threads sampler and its declarations.
if(SYSWATCH_HOTTHREADS)
  install(TARGETS syswatch_hotthreads EXPORT SysWatchHotThreadsTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES hotthreads/Folded.h hotthreads/HotThreadsRequest.h hotthreads/Pprof.h
    hotthreads/Sampler.h
    DESTINATION ${syswatch_includedir}/hotthreads)
  install(EXPORT SysWatchHotThreadsTargets NAMESPACE SysWatch:: DESTINATION ${syswatch_cmakedir})
endif()

# CMake package: SysWatch::qelhost, SysWatch::headers and SysWatch_MODULE.
install(EXPORT SysWatchTargets NAMESPACE SysWatch:: DESTINATION ${syswatch_cmakedir})
configure_package_config_file(cmake/SysWatchConfig.cmake.in
  ${PROJECT_BINARY_DIR}/SysWatchConfig.cmake
  INSTALL_DESTINATION ${syswatch_cmakedir}
  PATH_VARS SYSWATCH_MODULE_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SysWatchConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/SysWatchConfig.cmake
  ${PROJECT_BINARY_DIR}/SysWatchConfigVersion.cmake
  DESTINATION ${syswatch_cmakedir})

# pkg-config file, written when it is installed: its paths are absolute and
# plain, from the prefix of that install (cmake --install --prefix, or the
# package's /usr), since pkg-config cannot tidy a path relative to its own
# folder ("lib/pkgconfig/../.."), and such a path would reach a host's
# compiler and its dlopen errors. A tree moved after its install is found
# with pkg-config --define-variable=prefix=NEW; the CMake package and
# syswatch-host follow a move by themselves.
set(pkgconfigdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(exporter_pc "")
if(SYSWATCH_EXPORTER)
  set(exporter_pc syswatch-exporter)
endif()
set(hotthreads_pc "")
if(SYSWATCH_HOTTHREADS)
  set(hotthreads_pc syswatch-hotthreads)
endif()
install(CODE "
  get_filename_component(prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  string(REGEX REPLACE \"/$\" \"\" pc_prefix \"\${prefix}\")
  foreach(dir [[${CMAKE_INSTALL_LIBDIR}]] [[${CMAKE_INSTALL_INCLUDEDIR}]] [[${SYSWATCH_MODULE_DIR}]])
    if(IS_ABSOLUTE \"\${dir}\")
      list(APPEND pc_dirs \"\${dir}\")
    else()
      list(APPEND pc_dirs \"\\\${prefix}/\${dir}\")
    endif()
  endforeach()
  list(GET pc_dirs 0 pc_libdir)
  list(GET pc_dirs 1 pc_includedir)
  list(GET pc_dirs 2 pc_moduledir)
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  foreach(pc syswatch ${exporter_pc} ${hotthreads_pc})
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/\${pc}.pc.in\"
      \"${PROJECT_BINARY_DIR}/pkgconfig/\${pc}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${pkgconfigdir}\" TYPE FILE
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      FILES \"${PROJECT_BINARY_DIR}/pkgconfig/\${pc}.pc\")
  endforeach()
")
