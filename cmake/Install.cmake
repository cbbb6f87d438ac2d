# What `cmake --install` puts under the prefix: the shared library with its SONAME links, the
# headers, the korvel command, a pkg-config file, a CMake package exporting korvel::korvel, the
# licence and the policy authors' documentation.
# Only the shared library is installed; the static core libraries stay inside it.
include(CMakePackageConfigHelpers)

set(KORVEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/korvel)

install(TARGETS korvel EXPORT korvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The command finds the library beside it (../lib) wherever the tree is installed; under /usr
# the system's search path does, and Debian's packages carry no run path.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set_target_properties(korvel_cli PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS korvel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT korvelTargets NAMESPACE korvel:: DESTINATION ${KORVEL_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/korvelConfig.cmake INSTALL_DESTINATION ${KORVEL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvelConfig.cmake ${PROJECT_BINARY_DIR}/korvelConfigVersion.cmake
  DESTINATION ${KORVEL_INSTALL_CMAKEDIR})

# korvel.pc names the prefix the files are installed under, which is known only when
# installing (`cmake --install --prefix`, or the /usr of the Debian package), so it is written
# then. A prefix relative to the file's own place (${pcfiledir}/../..) would hand /usr installs
# flags like -I/usr/lib/<arch>/pkgconfig/../../../include, which pkg-config cannot recognise
# as the system directory and drop.
install(CODE "
  set(KORVEL_PC_TEMPLATE [[${CMAKE_CURRENT_LIST_DIR}/korvel.pc.in]])
  set(KORVEL_PC_OUTPUT [[${PROJECT_BINARY_DIR}/korvel.pc]])
  set(KORVEL_PC_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  set(KORVEL_PC_VERSION [[${PROJECT_VERSION}]])
  set(KORVEL_PC_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
  set(KORVEL_PC_INCLUDEDIR [[${CMAKE_INSTALL_INCLUDEDIR}]])
  include([[${CMAKE_CURRENT_LIST_DIR}/WritePkgConfig.cmake]])
")
install(FILES ${PROJECT_BINARY_DIR}/korvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The licence; the policy format and the Datalog rule language for those who write a host's
# policies; the audit trail's format for those who keep and verify exports.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/docs/policies.md
  ${PROJECT_SOURCE_DIR}/docs/datalog.md ${PROJECT_SOURCE_DIR}/docs/audit.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
