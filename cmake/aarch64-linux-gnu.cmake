# Cross-compiles for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu
# against a sysroot of the distribution's arm64 packages, which
# scripts/arm64-sysroot.sh makes (pass it as SERVO_CAM_ARM64_SYSROOT, on the
# command line or in the environment). CTest and gtest_discover_tests run the
# test programs under qemu-user with the sysroot as its library prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${CMAKE_LIBRARY_ARCHITECTURE}-gcc)
set(CMAKE_CXX_COMPILER ${CMAKE_LIBRARY_ARCHITECTURE}-g++)

if(NOT SERVO_CAM_ARM64_SYSROOT AND DEFINED ENV{SERVO_CAM_ARM64_SYSROOT})
  set(SERVO_CAM_ARM64_SYSROOT $ENV{SERVO_CAM_ARM64_SYSROOT})
endif()
if(NOT IS_DIRECTORY "${SERVO_CAM_ARM64_SYSROOT}")
  message(FATAL_ERROR "SERVO_CAM_ARM64_SYSROOT must name the sysroot that "
    "scripts/arm64-sysroot.sh makes (given: '${SERVO_CAM_ARM64_SYSROOT}')")
endif()
# The try_compile projects CMake makes read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SERVO_CAM_ARM64_SYSROOT)
set(CMAKE_SYSROOT ${SERVO_CAM_ARM64_SYSROOT})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(SERVO_CAM_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64
  NO_CMAKE_FIND_ROOT_PATH)
if(SERVO_CAM_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SERVO_CAM_QEMU_AARCH64} -L ${CMAKE_SYSROOT})
endif()
