# Installing on Linux, and the Debian package (CPack's DEB generator):
#
#   cmake --build --preset native --target package   ->  build/native/qz-helper-service_<version>_<arch>.deb
#
# Debian's places: the daemon in /usr/sbin (administrators and the service
# manager start it, users do not), its supervisor in /usr/bin (anyone may run
# the service in the foreground with it), and the unit where Debian 12's
# packages put theirs. The unit's ExecStart names /usr/sbin/qz-helper-service.
#
# The package is built from the installed tree, so the prefix must be /usr
# for it whatever a plain `cmake --install` is given.
#
# An install stays inside its prefix: the unit goes to lib/systemd/system
# under it (`cmake --install build --prefix /opt/qz` writes
# /opt/qz/lib/systemd/system/...), except for the prefix /usr, the
# package's, whose units Debian 12 keeps in /lib/systemd/system (where
# systemd's own packages put theirs). QZ_SYSTEMD_UNIT_DIR overrides both.

set(QZ_SYSTEMD_UNIT_DIR "" CACHE PATH
    "Where the systemd unit is installed; empty: lib/systemd/system in the prefix (/lib/systemd/system for /usr)")
set(QZ_PACKAGE_MAINTAINER "qzHelperService maintainers <maintainers@qz-helper-service.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

install(TARGETS qz-helper-service RUNTIME DESTINATION sbin)
install(TARGETS qz-supervise RUNTIME DESTINATION bin)
if(QZ_SYSTEMD_UNIT_DIR)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/qz-helper-service.service
          DESTINATION ${QZ_SYSTEMD_UNIT_DIR})
else()
  # The prefix is only known when installing (cmake --install --prefix, or
  # CPack's /usr), so the destination is chosen then.
  install(CODE "
    set(qz_unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(qz_unit_dir /lib/systemd/system)
    endif()
    file(INSTALL DESTINATION \"\${qz_unit_dir}\" TYPE FILE
         FILES \"${PROJECT_SOURCE_DIR}/packaging/qz-helper-service.service\")")
endif()

# The journal's explanations of the service's events (journalctl -x), in
# the catalog directory under the prefix; the package's install makes the
# journal rebuild its catalog database from it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/qz-helper-service.catalog
        DESTINATION lib/systemd/catalog)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME qz-helper-service)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Runs one permitted program for local clients\n"
    "A service that lets local clients run one permitted program, fixed by the\n"
    "SHA-256 digest of its file when the service was built, and read what it\n"
    "writes to standard error, through a plain HTTP API on 127.0.0.1:47890\n"
    "(HTTP/1.0, HTTP/1.1 and HTTP/2 with prior knowledge). It runs under systemd\n"
    "(Type=notify) or under the bundled supervisor, qz-supervise.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QZ_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
