# `cpack -G DEB` in the build folder: servo-cam and servo-cam-monitor in one
# package for the architecture built for, with their manual pages, the
# desktop entry and its icon, the README, the copyright, the changelog and the
# udev example, laid out as Debian policy asks; with SERVO_CAM_FIRMWARE the
# board's firmware and servo-cam-flash too. Its dependencies are read off the
# binaries, or, where the build's libraries are not the machine's own packages
# (a cross build), SERVO_CAM_PACKAGE_DEPENDS gives them. Two builds of the same
# sources give the same bytes: every date in the package is the changelog's.
include(GNUInstallDirs)

option(SERVO_CAM_FIRMWARE
  "Build the board's firmware (AVR tool chain) and install it with servo-cam-flash" OFF)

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
# The changelog as packaged: built from a commit, an entry for its version comes first,
# dated as the commit, so that the package's version, its changelog and the programs'
# --version agree.
set(package_changelog ${packaging_dir}/changelog)
if(SERVO_CAM_COMMIT)
  set(package_changelog ${CMAKE_CURRENT_BINARY_DIR}/package-docs/changelog)
  file(READ ${packaging_dir}/changelog released)
  file(WRITE ${package_changelog}.new
    "${PROJECT_NAME} (${SERVO_CAM_VERSION}) unstable; urgency=medium\n"
    "\n"
    "  * Built from commit ${SERVO_CAM_COMMIT}: ${PROJECT_VERSION} and the changes after it.\n"
    "\n"
    " -- ${changelog_maintainer}  ${SERVO_CAM_COMMIT_DATE}\n"
    "\n"
    "${released}")
  # Rewritten only when it changes, so that the compressed copy is not made anew each time.
  configure_file(${package_changelog}.new ${package_changelog} COPYONLY)
  file(REMOVE ${package_changelog}.new)
endif()
# The newest entry's date, for every time stamp in the package, as Debian's package builds
# take it (an exported SOURCE_DATE_EPOCH still wins): the commit's, when built from one.
set(CPACK_SERVO_CAM_SOURCE_DATE_EPOCH "${SERVO_CAM_COMMIT_EPOCH}")
if(CMAKE_HOST_UNIX)
  string(REGEX REPLACE "^ -- .+>  (.+)$" "\\1" changelog_date "${changelog_trailer}")
  execute_process(COMMAND date -u -d "${changelog_date}" +%s
    OUTPUT_VARIABLE changelog_epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND date -u -d "@${changelog_epoch}" +%F
    OUTPUT_VARIABLE changelog_day OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT SERVO_CAM_COMMIT)
    set(CPACK_SERVO_CAM_SOURCE_DATE_EPOCH ${changelog_epoch})
  endif()
endif()

if(NOT WIN32)
  # Manual pages and the changelog go in compressed with gzip -9n (no name,
  # no time stamp, so the same sources give the same bytes).
  find_program(SERVO_CAM_GZIP gzip REQUIRED)
  set(compressed_docs)
  set(manual_pages docs/servo-cam.1 docs/servo-cam-monitor.1)
  if(SERVO_CAM_FIRMWARE)
    list(APPEND manual_pages docs/servo-cam-flash.1)
  endif()
  list(TRANSFORM manual_pages PREPEND ${PROJECT_SOURCE_DIR}/)
  foreach(source ${manual_pages} ${package_changelog} ${PROJECT_SOURCE_DIR}/README.md)
    get_filename_component(name ${source} NAME)
    set(compressed ${CMAKE_CURRENT_BINARY_DIR}/package-docs/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${SERVO_CAM_GZIP} -9n -c ${source} > ${compressed}
      DEPENDS ${source}
      COMMENT "Compressing ${source}" VERBATIM)
    list(APPEND compressed_docs ${compressed})
  endforeach()
  add_custom_target(package_docs ALL DEPENDS ${compressed_docs})
  list(FILTER compressed_docs INCLUDE REGEX "\\.1\\.gz$")
  install(FILES ${compressed_docs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Native packages (no Debian revision) ship their Debian changelog as changelog.gz.
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package-docs/changelog.gz
    ${CMAKE_CURRENT_BINARY_DIR}/package-docs/README.md.gz DESTINATION ${package_docdir})

  # The menu entry, and its icon drawn once as SVG, with a 48 px PNG made from it.
  find_program(SERVO_CAM_RSVG_CONVERT rsvg-convert REQUIRED)
  set(icon_png ${CMAKE_CURRENT_BINARY_DIR}/package-docs/servo-cam.png)
  add_custom_command(OUTPUT ${icon_png}
    COMMAND ${SERVO_CAM_RSVG_CONVERT} -w 48 -h 48 -o ${icon_png} ${packaging_dir}/servo-cam.svg
    DEPENDS ${packaging_dir}/servo-cam.svg
    COMMENT "Drawing the 48 px icon" VERBATIM)
  add_custom_target(package_icon ALL DEPENDS ${icon_png})
  install(FILES ${packaging_dir}/servo-cam.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${packaging_dir}/servo-cam.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${icon_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps)
  # The entry software centres list, its release the changelog's newest.
  set(metainfo example.servo_cam.ServoCam.metainfo.xml)
  configure_file(${packaging_dir}/${metainfo}.in ${CMAKE_CURRENT_BINARY_DIR}/package-docs/${metainfo}
    @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package-docs/${metainfo}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

  # Both firmwares, built by the script a developer builds them with, and the
  # command that writes one to a board.
  if(SERVO_CAM_FIRMWARE)
    set(firmware_dir ${CMAKE_CURRENT_BINARY_DIR}/firmware)
    file(GLOB firmware_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/device/*.cpp
      ${PROJECT_SOURCE_DIR}/device/*.h)
    list(APPEND firmware_sources ${PROJECT_SOURCE_DIR}/src/wire_format/wire_format.h
      ${PROJECT_SOURCE_DIR}/scripts/build-device.sh)
    set(firmware_files)
    # One after the other: a build-device.sh that finds the tool chain missing installs it.
    foreach(range wide narrow)
      if(range STREQUAL narrow)
        set(name servo-cam-device-narrow)
        set(range_option --narrow)
      else()
        set(name servo-cam-device)
        set(range_option)
      endif()
      add_custom_command(OUTPUT ${firmware_dir}/${name}.hex
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-device.sh ${range_option} ${firmware_dir}
        DEPENDS ${firmware_sources} ${firmware_files}
        COMMENT "Building the firmware ${name}.hex" VERBATIM)
      list(APPEND firmware_files ${firmware_dir}/${name}.hex)
    endforeach()
    add_custom_target(firmware ALL DEPENDS ${firmware_files})
    install(FILES ${firmware_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME})
    # With its version written in.
    configure_file(${PROJECT_SOURCE_DIR}/device/servo-cam-flash
      ${CMAKE_CURRENT_BINARY_DIR}/package-docs/servo-cam-flash @ONLY)
    install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/package-docs/servo-cam-flash TYPE BIN)
  endif()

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
set(CPACK_PACKAGE_VERSION ${SERVO_CAM_VERSION})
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
if(SERVO_CAM_FIRMWARE)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "

The firmware for the board (an ATmega328P: Arduino Uno, Nano, Pro Mini
5 V) comes with it, and servo-cam-flash writes it to the board with avrdude.")
endif()
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# v4l-utils for the camera checks in the README, avrdude for servo-cam-flash.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "v4l-utils")
if(SERVO_CAM_FIRMWARE)
  string(APPEND CPACK_DEBIAN_PACKAGE_SUGGESTS ", avrdude")
endif()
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
# Stripped as dh_strip does, the compiler's .comment notes too; the dates set.
set(CPACK_STRIP_FILES OFF)
set(CPACK_SERVO_CAM_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip-package.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-member-modes.cmake)
include(CPack)
