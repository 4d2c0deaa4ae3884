# What the Debian package carries beyond the library's own install rules: the
# desktop entry and icons of the program, and the emulated drive so that the
# program and vrlb-cli can be tried without a drive. `cpack` (after a build
# configured with -DCMAKE_INSTALL_PREFIX=/usr) makes the package.

if(TARGET vrlb-program)
  # The menu entry; inode/directory lets the file manager open folders with it.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/vrlb.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/vrlb.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/vrlb-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME vrlb.png)
  endforeach()
endif()

# The emulated drive sits in a folder of its own, off the loader's path and
# under its own name: it is bound only when VRLB_ASPI_LIBRARY names it, never
# in place of the machine's drives.
install(TARGETS vdrive LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/vrlb)
install(FILES ${PROJECT_SOURCE_DIR}/tools/vdrive/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME vdrive.md)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vrlb)
set(CPACK_PACKAGE_VENDOR "VRLB")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "A C++ library that finds the machine's optical drives, builds ISO 9660
images with Joliet names and El Torito boot images, writes them to CDs and
DVDs and erases rewritable discs; the command-line program vrlb-cli and the
desktop program vrlb over it, and an emulated drive to try them without
hardware.")
set(VRLB_PACKAGE_MAINTAINER "VRLB developers <vrlb@example.org>" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VRLB_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
# Depends from what the binaries really link (Qt, the C++ runtime); the
# package's own libraries are found in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/src/widgets)
# A shlibs file and the ldconfig trigger for libvrlb and libvrlb_widgets.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
