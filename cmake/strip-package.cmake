# Run by CPack on the staged files before it packs them: strips the programs
# as Debian's dh_strip does, with the compiler's .comment and .note sections,
# and dates the package as the changelog does, so that the same sources give
# the same package.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
if(NOT programs)
  message(FATAL_ERROR "no programs staged under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin")
endif()
foreach(program IN LISTS programs)
  file(READ ${program} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()  # a script
  endif()
  execute_process(
    COMMAND ${CPACK_SERVO_CAM_STRIP} --remove-section=.comment --remove-section=.note
      --strip-unneeded ${program}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_SERVO_CAM_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_SERVO_CAM_SOURCE_DATE_EPOCH})
endif()
