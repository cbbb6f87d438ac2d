# The Debian package: `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/package does both). One binary package with everything `cmake --install` installs.
# Its run-time dependencies come from dpkg-shlibdeps: libyaml-0-2, libsimdjson14, libpcre2-8-0
# and libvectorscan5, plus the C and C++ run-time libraries, each with its minimum version
# (the korvel command needs libsimdjson14 as well, and the library it ships beside).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VENDOR "The Korvel developers")
set(CPACK_PACKAGE_CONTACT "The Korvel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "Korvel records what enters an AI agent's context in a hash-linked provenance graph and
decides allow, deny or escalate for every tool call the agent proposes. This package holds
the shared library libkorvel.so, its C headers, a pkg-config file, a CMake package and the
korvel command, which checks and tests policies.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# The install rules run with the final prefix (/usr) and a staging DESTDIR, so that korvel.pc
# names /usr rather than the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Any later release with the same SONAME serves a program built against this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

include(CPack)
