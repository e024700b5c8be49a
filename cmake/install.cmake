# SPDX-License-Identifier: MIT
# Install rules: headers at the include root, the library, a CMake package
# (find_package(kvt_deriv CONFIG) -> kvt::deriv) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(KVT_DERIV_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kvt_deriv"
    CACHE STRING "Where the CMake package files are installed, below the prefix")
set(KVT_DERIV_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    CACHE STRING "Where kvt_deriv.pc is installed, below the prefix")

# The shared and the static library can both be installed into one prefix
# (two builds, two installs): each exports its own target, kvt::deriv_shared
# or kvt::deriv_static, in its own file, and the package's kvt::deriv picks
# one (kvt_deriv-config.cmake says which).
get_target_property(_kvt_type kvt_deriv TYPE)
if(_kvt_type STREQUAL "SHARED_LIBRARY")
  set(_kvt_kind shared)
else()
  set(_kvt_kind static)
endif()
set_target_properties(kvt_deriv PROPERTIES EXPORT_NAME deriv_${_kvt_kind})

# Two components, which the Debian package splits into the run-time package
# (the shared library under its soname, the licence) and the -dev package
# (everything a build needs: headers, the soname-less link, the archive, the
# CMake package, the .pc files).
install(TARGETS kvt_deriv EXPORT kvt_deriv-${_kvt_kind}-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES deriv/kvt_deriv.h deriv/kvt_deriv.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT Development)
# Header-only faces over the library: Eigen, Ceres, the evaluation journal, and
# evaluations over MPI ranks.  Each needs its package only where it is included;
# the library itself knows nothing of them.
install(FILES deriv/kvt_deriv_eigen.hpp deriv/kvt_deriv_ceres.hpp deriv/kvt_deriv_journal.hpp deriv/kvt_deriv_mpi.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
# The licence and the changes beside an install; the Debian packages carry
# them as Debian asks instead (cmake/package.cmake), so this component is
# not packaged.
install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Documentation)

install(EXPORT kvt_deriv-${_kvt_kind}-targets NAMESPACE kvt:: DESTINATION ${KVT_DERIV_CMAKEDIR}
  COMPONENT Development)
configure_package_config_file(cmake/kvt_deriv-config.cmake.in
  "${PROJECT_BINARY_DIR}/kvt_deriv-config.cmake"
  INSTALL_DESTINATION ${KVT_DERIV_CMAKEDIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/kvt_deriv-config-version.cmake"
  COMPATIBILITY ${KVT_DERIV_COMPATIBILITY})
install(FILES "${PROJECT_BINARY_DIR}/kvt_deriv-config.cmake"
              "${PROJECT_BINARY_DIR}/kvt_deriv-config-version.cmake"
        DESTINATION ${KVT_DERIV_CMAKEDIR} COMPONENT Development)

# pkg-config: a static link needs libm, a shared one does not.  The prefix is
# found from the .pc file's own place, so an install moved with --prefix or
# DESTDIR still describes itself.
if(IS_ABSOLUTE "${KVT_DERIV_PKGCONFIGDIR}")
  set(KVT_DERIV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _kvt_up "/p/${KVT_DERIV_PKGCONFIGDIR}" "/p")
  string(REGEX REPLACE "/$" "" _kvt_up "${_kvt_up}")
  set(KVT_DERIV_PC_PREFIX "\${pcfiledir}/${_kvt_up}")
endif()
foreach(_kvt_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_kvt_dir}}")
    set(KVT_DERIV_PC_${_kvt_dir} "${CMAKE_INSTALL_${_kvt_dir}}")
  else()
    set(KVT_DERIV_PC_${_kvt_dir} "\${prefix}/${CMAKE_INSTALL_${_kvt_dir}}")
  endif()
endforeach()
set(KVT_DERIV_PC_LIBS_PRIVATE "")
if(KVT_DERIV_LIBM)
  set(KVT_DERIV_PC_LIBS_PRIVATE "-lm")
endif()
# kvt_deriv.pc is the same file from either install: -lkvt_deriv, which
# the linker resolves to the shared library when both are there.  A static
# install adds kvt_deriv-static.pc, which names the archive itself.
set(KVT_DERIV_PC_NAME kvt_deriv)
set(KVT_DERIV_PC_LIBS "-L\${libdir} -lkvt_deriv")
configure_file(cmake/kvt_deriv.pc.in "${PROJECT_BINARY_DIR}/kvt_deriv.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kvt_deriv.pc" DESTINATION ${KVT_DERIV_PKGCONFIGDIR} COMPONENT Development)
if(_kvt_kind STREQUAL "static")
  set(KVT_DERIV_PC_NAME kvt_deriv-static)
  set(KVT_DERIV_PC_LIBS "\${libdir}/${CMAKE_STATIC_LIBRARY_PREFIX}kvt_deriv${CMAKE_STATIC_LIBRARY_SUFFIX} ${KVT_DERIV_PC_LIBS_PRIVATE}")
  configure_file(cmake/kvt_deriv.pc.in "${PROJECT_BINARY_DIR}/kvt_deriv-static.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/kvt_deriv-static.pc" DESTINATION ${KVT_DERIV_PKGCONFIGDIR}
    COMPONENT Development)
endif()
