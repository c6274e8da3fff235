# `cpack -G DEB` in the build folder: servo-cam and servo-cam-monitor in one
# package for the architecture built for, with their manual pages, the
# copyright, the changelog and the udev example, laid out as Debian policy
# asks. Its dependencies are read off the binaries, or, where the build's
# libraries are not the machine's own packages (a cross build),
# SERVO_CAM_PACKAGE_DEPENDS gives them.
include(GNUInstallDirs)

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(package_docdir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})

# The changelog's newest entry names the version and who made it; the
# package's version and maintainer are taken from it.
file(STRINGS ${packaging_dir}/changelog changelog_head LIMIT_COUNT 1)
file(STRINGS ${packaging_dir}/changelog changelog_trailers REGEX "^ -- ")
list(GET changelog_trailers 0 changelog_trailer)
string(REGEX REPLACE "^[^ ]+ \\(([^)]+)\\).*" "\\1" changelog_version "${changelog_head}")
string(REGEX REPLACE "^ -- (.+>)  .*" "\\1" changelog_maintainer "${changelog_trailer}")
if(NOT changelog_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog's newest entry is for ${changelog_version}, "
    "the project is ${PROJECT_VERSION}: add an entry")
endif()

if(NOT WIN32)
  # Manual pages and the changelog go in compressed with gzip -9n (no name,
  # no time stamp, so the same sources give the same bytes).
  find_program(SERVO_CAM_GZIP gzip REQUIRED)
  set(compressed_docs)
  foreach(source docs/servo-cam.1 docs/servo-cam-monitor.1 packaging/changelog)
    get_filename_component(name ${source} NAME)
    set(compressed ${CMAKE_CURRENT_BINARY_DIR}/package-docs/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${SERVO_CAM_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${source} > ${compressed}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source}
      COMMENT "Compressing ${source}" VERBATIM)
    list(APPEND compressed_docs ${compressed})
  endforeach()
  add_custom_target(package_docs ALL DEPENDS ${compressed_docs})
  list(FILTER compressed_docs INCLUDE REGEX "\\.1\\.gz$")
  install(FILES ${compressed_docs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Native packages (no Debian revision) ship their Debian changelog as changelog.gz.
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package-docs/changelog.gz DESTINATION ${package_docdir})

  # The copyright file in Debian's machine-readable form, made from LICENSE.
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
  set(copyright_holder "")
  set(license_text "")
  foreach(line IN LISTS license_lines)
    if(line MATCHES "^Copyright \\(c\\) (.+)$")
      set(copyright_holder ${CMAKE_MATCH_1})
    elseif(copyright_holder AND line STREQUAL "")
      string(APPEND license_text " .\n")
    elseif(copyright_holder)
      string(APPEND license_text " ${line}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "^ \\.\n" "" license_text "${license_text}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/package-docs/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: ${PROJECT_NAME}\n"
    "\n"
    "Files: *\n"
    "Copyright: ${copyright_holder}\n"
    "License: Expat\n"
    "${license_text}")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package-docs/copyright DESTINATION ${package_docdir})
  install(FILES ${packaging_dir}/99-servo-cam.rules DESTINATION ${package_docdir}/examples)
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The servo-cam authors")
set(CPACK_PACKAGE_CONTACT "${changelog_maintainer}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${changelog_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "camera picture in a window, with sliders that steer a serial device")
set(CPACK_PACKAGE_DESCRIPTION
  "servo-cam shows the live picture of camera 0 in a window, turned a quarter
turn anticlockwise, with two sliders, A and F (0 to 180), under it. Every
move of a slider sends the new position as a three-byte channel frame over
the serial port /dev/ttyS18 at 9600 baud, 8N1, to a device such as a board
that drives two servos. Escape ends the program.

servo-cam-monitor prints every channel frame arriving on a serial line, or
on a pseudo-terminal of its own, as the device would receive it.

It needs a desktop session (X11, or Wayland with XWayland).")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
if(SERVO_CAM_DEB_HOST_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${SERVO_CAM_DEB_HOST_ARCH})
endif()
set(SERVO_CAM_PACKAGE_DEPENDS "" CACHE STRING
  "The package's Depends, for builds whose libraries dpkg-shlibdeps cannot map to packages")
if(SERVO_CAM_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${SERVO_CAM_PACKAGE_DEPENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# Stripped as dh_strip does, the compiler's .comment notes too.
set(CPACK_STRIP_FILES OFF)
set(CPACK_SERVO_CAM_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip-package.cmake)
include(CPack)
