# The Debian architecture being built for (amd64, arm64, ...), when
# dpkg-architecture knows the compiler's target; the package takes it.
find_program(SERVO_CAM_DPKG_ARCHITECTURE dpkg-architecture)
find_program(SERVO_CAM_DPKG_BUILDFLAGS dpkg-buildflags)
set(SERVO_CAM_DEB_HOST_ARCH "")
if(SERVO_CAM_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(
    COMMAND ${SERVO_CAM_DPKG_ARCHITECTURE} -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE SERVO_CAM_DEB_HOST_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# ON: compile and link with the distribution's flags as dpkg-buildflags gives
# them for that architecture, every hardening feature on (fortify, stack
# protector, format checks, RELRO and BIND_NOW; the compiler makes PIE by
# default), as a Debian packager's build does. Off for development builds,
# whose debug and sanitizer flags these would fight.
option(SERVO_CAM_DEBIAN_BUILDFLAGS "Compile and link with dpkg-buildflags' hardened flags" OFF)
if(SERVO_CAM_DEBIAN_BUILDFLAGS)
  if(NOT SERVO_CAM_DPKG_BUILDFLAGS OR NOT SERVO_CAM_DEB_HOST_ARCH)
    message(FATAL_ERROR "SERVO_CAM_DEBIAN_BUILDFLAGS needs dpkg-buildflags and dpkg-architecture "
      "(package dpkg-dev) and a compiler target they know")
  endif()
  # Run in the source folder: the file prefix map they give is made from it.
  foreach(flags CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND env DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=${SERVO_CAM_DEB_HOST_ARCH}
        ${SERVO_CAM_DPKG_BUILDFLAGS} --get ${flags}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE debian_${flags} OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  string(APPEND CMAKE_CXX_FLAGS " ${debian_CPPFLAGS} ${debian_CXXFLAGS}")
  # Their map takes the source folder out of the binaries; the build folder,
  # the compiler's working folder, goes too (the later map is tried first), so
  # that builds in other folders give the same bytes.
  string(APPEND CMAKE_CXX_FLAGS " -ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${debian_LDFLAGS}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${debian_LDFLAGS}")
  message(STATUS "Debian build flags for ${SERVO_CAM_DEB_HOST_ARCH}: "
    "${debian_CPPFLAGS} ${debian_CXXFLAGS} | ${debian_LDFLAGS}")
endif()
