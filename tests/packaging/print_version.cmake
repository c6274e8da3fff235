# cmake -DSOURCE=DIR -DBASE=VERSION -P print_version.cmake: the version a build of DIR gets,
# then the commit's time in seconds and its changelog date, one per line, on stderr.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/package-version.cmake)
servo_cam_package_version(${BASE} ${SOURCE} version commit epoch date)
message(NOTICE "${version}\n${epoch}\n${date}")
