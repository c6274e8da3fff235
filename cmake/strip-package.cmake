# Run by CPack on the staged files before it packs them: strips the programs
# as Debian's dh_strip does, with the compiler's .comment and .note sections.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
if(NOT programs)
  message(FATAL_ERROR "no programs staged under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin")
endif()
foreach(program IN LISTS programs)
  execute_process(
    COMMAND ${CPACK_SERVO_CAM_STRIP} --remove-section=.comment --remove-section=.note
      --strip-unneeded ${program}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
