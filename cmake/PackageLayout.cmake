# Read by cpack before it builds each package (CPACK_PROJECT_CONFIG_FILE):
# installs into the package the components its distribution's layout wants,
# and keeps each package to the build it is meant for.

# A source package installs no components.
if(NOT CPACK_INSTALL_CMAKE_PROJECTS)
  return()
endif()

# Where in the package the install tree goes: its root, but for the tarball.
set(vorn_package_dir /)
if(CPACK_GENERATOR STREQUAL "DEB")
  # Debian policy wants the C library shared, so the package follows the
  # system's security updates; lintian rejects a static binary.
  if(CPACK_VORN_STATIC)
    message(FATAL_ERROR "The Debian package is built from a dynamic build: "
                        "configure a build directory without -DVORN_STATIC=ON for it")
  endif()
  set(vorn_components vorn ${CPACK_VORN_DEBIAN_ZSH} doc copyright)
elseif(CPACK_GENERATOR MATCHES "^(RPM|TGZ)$")
  # Linked against this machine's glibc, the binary would need its symbol
  # versions and not install or run on an older system.
  if(NOT CPACK_VORN_STATIC)
    message(FATAL_ERROR "The RPM and the tarball are built from a static build: "
                        "configure a build directory with -DVORN_STATIC=ON for them")
  endif()
  if(CPACK_GENERATOR STREQUAL "RPM")
    # The copyright file is Debian's; the RPM distributions want LICENSE.
    set(vorn_components vorn zsh doc license)
  else()
    set(vorn_components vorn zsh archive)
    set(CPACK_PACKAGE_FILE_NAME "vorn-${CPACK_PACKAGE_VERSION}-${CPACK_VORN_ARCH}-linux")
    # The top directory, named as the tarball, is installed into like any
    # other rather than added by cpack, which leaves out its own entry: tar
    # then lists it first, and each directory has an entry of its own.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    set(vorn_package_dir "/${CPACK_PACKAGE_FILE_NAME}")
  endif()
else()
  set(vorn_components vorn zsh doc copyright)
endif()

# One monolithic package, installed component by component.
set(CPACK_INSTALL_CMAKE_PROJECTS)
foreach(component IN LISTS vorn_components)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_VORN_BINARY_DIR}" vorn ${component} "${vorn_package_dir}")
endforeach()
