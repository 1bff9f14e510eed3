# Installs the manual page, the bash, zsh and fish completions, the copyright
# file and the changelog next to the binary, and describes the packages that
# cpack builds from the install tree: the Debian package (`cpack -G DEB`,
# from a dynamic build), the RPM (`cpack -G RPM`) and the release tarball
# (`cpack -G TGZ`), both from a VORN_STATIC build.
# Included from the top-level CMakeLists.txt after the vorn target is defined.
#
# Install components, so that each package takes its distribution's layout
# from one install tree (cmake/PackageLayout.cmake picks them per package):
#   vorn        the binary, the manual page, the bash and fish completions
#   zsh         _vorn in VORN_ZSH_COMPLETION_DIR
#   zsh-debian  _vorn where Debian's zsh reads packaged completions
#   doc         the changelog
#   copyright   the copyright file, in Debian's format, beside the changelog
#   license     LICENSE where the RPM distributions keep licences
#   archive     LICENSE and README.md at the top of the tarball
# A plain `cmake --install` installs vorn, zsh, doc and copyright.

include(GNUInstallDirs)

# Debian ships manual pages and changelogs gzip-compressed. -n leaves the
# file name and time stamp out of the header, so the same sources give the
# same bytes.
find_program(VORN_GZIP gzip REQUIRED)
set(vorn_doc_dir ${PROJECT_BINARY_DIR}/doc)
set(vorn_compressed)
foreach(source vorn.1 changelog)
  add_custom_command(
    OUTPUT ${vorn_doc_dir}/${source}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vorn_doc_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/${source} ${vorn_doc_dir}/${source}
    COMMAND ${VORN_GZIP} -9nf ${vorn_doc_dir}/${source}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/${source}
    VERBATIM)
  list(APPEND vorn_compressed ${vorn_doc_dir}/${source}.gz)
endforeach()
add_custom_target(vorn_docs ALL DEPENDS ${vorn_compressed})

# How to report a problem: the only channel the project has. Said in the
# package description and in the copyright file's contact field.
set(VORN_CONTACT "the vorn issue tracker: open an issue with the command line, the tree (or a script that builds it), the output and the exit status")

# The copyright file in Debian's machine-readable format, with the licence
# text taken from LICENSE so that the two cannot drift apart.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE vorn_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" vorn_match "${vorn_license}")
set(VORN_COPYRIGHT "${CMAKE_MATCH_1}")
# The licence body starts after the copyright line. In the format, each line
# is indented by one space and an empty line is written as " .".
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n+" "" vorn_license "${vorn_license}")
string(STRIP "${vorn_license}" vorn_license)
string(REPLACE "\n\n" "\n.\n" vorn_license "${vorn_license}")
string(REPLACE "\n" "\n " vorn_license "${vorn_license}")
set(VORN_LICENSE_TEXT " ${vorn_license}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${vorn_doc_dir}/copyright @ONLY)

install(FILES ${vorn_doc_dir}/vorn.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${vorn_doc_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
install(FILES ${vorn_doc_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT copyright)
# The RPM distributions keep each package's licence in a directory of its
# own below /usr/share/licenses, whatever the data directory: the RPM's file
# list names it there.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION share/licenses/vorn
        COMPONENT license EXCLUDE_FROM_ALL)
# bash-completion loads completions/<command> on demand, so the file must
# carry the command's bare name.
install(FILES ${PROJECT_SOURCE_DIR}/completion/vorn.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME vorn)
# zsh's own default, site-functions, is what zsh reads below its own prefix,
# Fedora's and the others' below /usr, and Debian's below /usr/local; only
# Debian's zsh reads packaged completions from vendor-completions instead.
# Set, the variable holds for every install and every package.
set(VORN_ZSH_COMPLETION_DIR ""
    CACHE STRING "Install directory of the zsh completion _vorn (empty: share/zsh/site-functions, and share/zsh/vendor-completions in the Debian package)")
if(VORN_ZSH_COMPLETION_DIR)
  set(vorn_zsh_dir ${VORN_ZSH_COMPLETION_DIR})
  set(CPACK_VORN_DEBIAN_ZSH zsh)
else()
  set(vorn_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  set(CPACK_VORN_DEBIAN_ZSH zsh-debian)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/completion/_vorn DESTINATION ${vorn_zsh_dir} COMPONENT zsh)
install(FILES ${PROJECT_SOURCE_DIR}/completion/_vorn
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
        COMPONENT zsh-debian EXCLUDE_FROM_ALL)
# fish loads vendor_completions.d/<command>.fish on first use.
install(FILES ${PROJECT_SOURCE_DIR}/completion/vorn.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The tarball carries the licence and the README beside bin/ and share/.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md DESTINATION .
        COMPONENT archive EXCLUDE_FROM_ALL)

# Removes what the last install put down (install_manifest.txt), then the
# directories that left empty.
add_custom_target(
  uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt -P
          ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  VERBATIM)

set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VENDOR "the vorn developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "move media")
# Kept to short lines: CPack copies each line into the control file as it is.
set(CPACK_PACKAGE_DESCRIPTION
    "vorn walks a directory tree of media depth first, in byte order of
names, and reports the media files it finds, skipping hidden entries and
symbolic links. With --verbose it also traces every path and each new
media context. It only reads the file system: nothing is created, moved
or changed.

Report problems on the vorn issue tracker, with the command line, the
tree (or a script that builds it), the output and the exit status.")
# Debian requires a mail address here. The project's address takes no mail
# (it is the one its commits carry); problems go to the issue tracker, as
# the description and the copyright file say.
set(CPACK_PACKAGE_CONTACT "vorn developers <maintainers@users.noreply.c-seed-02958a06.example>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME vorn)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Fills Depends from the libraries the binary links against (needs dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# name_version-revision_arch.deb, as Debian tools expect.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# `cpack -G RPM` (needs rpmbuild) builds the same install tree as an RPM.
set(CPACK_RPM_PACKAGE_NAME vorn)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/File")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Only vorn's own files: no /usr/lib/.build-id links beside them. The
# packager macro fills the package's Packager tag.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none
%define packager ${CPACK_PACKAGE_CONTACT}")
# name-version-release.arch.rpm, as RPM tools expect.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# LICENSE marked as the licence, which rpm installs even where it leaves
# documentation out.
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/vorn/LICENSE")
# The package owns its files, its doc directory and its licence directory,
# not the directories that the shells' own packages (or the file system
# layout) own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/licenses /usr/share/man /usr/share/man/man1
    /usr/share/bash-completion /usr/share/bash-completion/completions
    /usr/share/zsh /usr/share/zsh/vendor-completions /usr/share/zsh/site-functions
    /usr/share/fish /usr/share/fish/vendor_completions.d)

# The tarball: one top directory vorn-VERSION-ARCH-linux/ (named in
# cmake/PackageLayout.cmake) holding the install tree below the prefix.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" CPACK_VORN_ARCH)

# Which components, and so which layout, each package takes; and that the
# RPM and the tarball come from a static build, the .deb from a dynamic one.
set(CPACK_VORN_BINARY_DIR ${PROJECT_BINARY_DIR})
set(CPACK_VORN_STATIC ${VORN_STATIC})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackageLayout.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")

include(CPack)
