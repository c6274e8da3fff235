# `cpack -G DEB` in the build folder: servo-cam and servo-cam-monitor in one
# package, its dependencies read off the binaries.
set(CPACK_PACKAGE_NAME servo-cam)
set(CPACK_PACKAGE_VENDOR "The servo-cam authors")
set(CPACK_PACKAGE_CONTACT "The servo-cam authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Camera picture in a window, and two sliders that steer a device on a serial port")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
