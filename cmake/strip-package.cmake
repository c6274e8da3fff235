# Run by CPack on the staged files before it packs them: strips the programs
# as Debian's dh_strip does, with the compiler's .comment and .note sections,
# sets every folder to 0755, and dates the package as the changelog does, so
# that the same sources give the same package.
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

# Folders made by the install take the builder's umask whatever CMake is told (it hands the
# mode to mkdir, which masks it); files get their modes from install() itself.
file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY ${folder} AND NOT IS_SYMLINK ${folder})
    file(CHMOD ${folder} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_SERVO_CAM_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_SERVO_CAM_SOURCE_DATE_EPOCH})
endif()
