# Installs the manual page and the bash completion next to the binary, and
# describes the Debian package that `cpack -G DEB` builds from the install tree.
# Included from the top-level CMakeLists.txt after the vorn target is defined.

include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/doc/vorn.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads completions/<command> on demand, so the file must
# carry the command's bare name.
install(FILES ${PROJECT_SOURCE_DIR}/completion/vorn.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME vorn)

set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VENDOR "vorn maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "move media")
# Kept to short lines: CPack copies each line into the control file as it is.
set(CPACK_PACKAGE_DESCRIPTION
    "vorn walks a directory tree of media depth first, in byte order of
names, and reports the media files it finds, skipping hidden entries and
symbolic links. With --verbose it also traces every path and each new
media context. It only reads the file system: nothing is created, moved
or changed.")
set(CPACK_PACKAGE_CONTACT "vorn maintainers <maintainers@users.noreply.c-seed-02958a06.example>")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME vorn)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Fills Depends from the libraries the binary links against (needs dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# name_version-revision_arch.deb, as Debian tools expect.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")

include(CPack)
