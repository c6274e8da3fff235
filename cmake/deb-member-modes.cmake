# Run by CPack after it packs. A .deb is an ar archive whose members (debian-binary,
# control.tar.*, data.tar.*) carry the modes their files had on the builder's disk, which the
# umask decides; they are set to 0644, as dpkg-deb writes them, so that the package is the same
# under any umask.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE ${deb} size)
  set(offset 8)  # past "!<arch>\n"
  while(offset LESS size)
    # A member's header: name 16 bytes, date 12, owner 6, group 6, mode 8, size 10, "`\n".
    file(READ ${deb} header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: no ar member header at byte ${offset}")
    endif()
    math(EXPR mode_at "${offset} + 40")
    execute_process(
      COMMAND sh -c "printf '%-8s' 100644 | dd of=\"$0\" bs=1 seek=\"$1\" conv=notrunc status=none"
        ${deb} ${mode_at}
      COMMAND_ERROR_IS_FATAL ANY)
    # Members start at even offsets.
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
