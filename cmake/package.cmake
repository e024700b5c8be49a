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
# The Maintainer field: whoever builds packages for others sets their own.
set(KVT_DERIV_PACKAGE_CONTACT "kvt deriv developers <maintainers@kvt-deriv.org>"
    CACHE STRING "The Debian packages' Maintainer field (name <address>)")
# The date in the packages' Debian changelog: the release's, so that the
# same sources give the same packages.
set(KVT_DERIV_RELEASE_DATE "Sun, 03 Jan 2027 12:00:00 +0000"
    CACHE STRING "The release date in the packages' changelog (RFC 5322)")
set(CPACK_PACKAGE_CONTACT "${KVT_DERIV_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "numerical derivatives with error estimates")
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
# Each package's description: its synopsis, then the long text (Debian's
# control format: CPack indents every line, "." stands for an empty one).
set(_kvt_about "kvt deriv computes derivatives of any order, gradients, Jacobians and
Hessians (dense and sparse) of C and C++ functions by finite differences,
with an error estimate beside every number and the same bits from any
compiler and flags.
.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${_kvt_about}
This package holds the shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${_kvt_about}
This package holds the C and C++ headers, the Eigen, Ceres, MPI and
journal faces, the CMake package and the pkg-config file.")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${CPACK_DEBIAN_RUNTIME_DESCRIPTION}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "${CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION}")

# What Debian asks of every binary package: a stripped library with its
# shlibs and an ldconfig trigger, and in /usr/share/doc/PACKAGE the
# copyright (machine-readable format) and a compressed changelog.  These
# files are installed only by a component install, which is what cpack
# does, so a plain `cmake --install` does not get them.
set(CPACK_STRIP_FILES ON)
# The shlibs file is written here rather than by CPack, whose own adds
# postinst/postrm scripts calling ldconfig where the trigger does the job.
configure_file(cmake/debian/shlibs.in "${PROJECT_BINARY_DIR}/debian/shlibs" @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/cmake/debian/triggers;${PROJECT_BINARY_DIR}/debian/shlibs")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(KVT_DERIV_GZIP gzip)
configure_file(cmake/debian/changelog.in "${PROJECT_BINARY_DIR}/debian/changelog" @ONLY)
set(_kvt_changelog "${PROJECT_BINARY_DIR}/debian/changelog")
if(KVT_DERIV_GZIP)
  # gzip -9n: best compression, no name or time stamp (reproducible).
  execute_process(COMMAND "${KVT_DERIV_GZIP}" -9nf "${PROJECT_BINARY_DIR}/debian/changelog")
  set(_kvt_changelog "${PROJECT_BINARY_DIR}/debian/changelog.gz")
endif()
foreach(_kvt_comp Runtime Development)
  string(TOUPPER "${_kvt_comp}" _kvt_up)
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/copyright" "${_kvt_changelog}"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_kvt_up}_PACKAGE_NAME}"
    COMPONENT ${_kvt_comp} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
