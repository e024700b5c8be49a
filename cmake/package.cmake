# SPDX-License-Identifier: MIT
# Debian packages: `cpack -G DEB` in a build directory configured with
# -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr gives
#   libkvt-deriv<SOVERSION>  the shared library under its soname, the licence
#   libkvt-deriv-dev         headers, the link-time symlink, the CMake package
#                            and pkg-config files; depends on the one above
# (Debian names a library package after its soname; a name ending in a digit
# takes a hyphen, but kvt-deriv does not.)  A static build gives the -dev
# package alone, with the archive.
set(CPACK_PACKAGE_NAME kvt-deriv)
set(CPACK_PACKAGE_VENDOR "the kvt deriv developers")
set(CPACK_PACKAGE_CONTACT "the kvt deriv developers <kvt-deriv@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_FILE_NAME_PREFIX "")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_LICENSE MIT)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libkvt-deriv${KVT_DERIV_SOVERSION}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The library needs libc and libm alone (the symbol test checks it).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libkvt-deriv-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
get_target_property(_kvt_pkg_type kvt_deriv TYPE)
if(_kvt_pkg_type STREQUAL "SHARED_LIBRARY")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
      "libkvt-deriv${KVT_DERIV_SOVERSION} (= ${PROJECT_VERSION})")
else()
  # A static build: nothing to run, the archive lives in -dev.
  set(CPACK_COMPONENTS_ALL Development)
endif()
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "kvt deriv: numerical derivatives with error estimates (shared library)")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "kvt deriv: headers, CMake package and pkg-config files")

include(CPack)
