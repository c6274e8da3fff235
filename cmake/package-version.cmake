# The version the programs and the package carry. Built from a git checkout it is the
# project's version followed by the commit's UTC time and short hash,
# 0.2.0+git20261226.093012.1234567: a later commit sorts higher for dpkg, so that a rebuild
# upgrades, and one commit always gives the same. Sources without git (a tarball, or a copy
# unpacked inside some other repository) keep the plain version.
#
# servo_cam_package_version(BASE SOURCE_DIR VERSION_VAR COMMIT_VAR EPOCH_VAR DATE_VAR) sets
# VERSION_VAR, and, from git, COMMIT_VAR to the short hash, EPOCH_VAR to the commit's time in
# seconds since 1970 and DATE_VAR to that time as a Debian changelog writes it; without git
# those three are empty. Also usable from `cmake -P` (the tests do).
function(servo_cam_package_version base source_dir version_var commit_var epoch_var date_var)
  set(${version_var} ${base} PARENT_SCOPE)
  set(${commit_var} "" PARENT_SCOPE)
  set(${epoch_var} "" PARENT_SCOPE)
  set(${date_var} "" PARENT_SCOPE)
  find_program(SERVO_CAM_GIT git)
  if(NOT SERVO_CAM_GIT)
    return()
  endif()
  file(REAL_PATH ${source_dir} source_dir)
  # safe.directory: a checkout of another user's (root building it) is still read.
  set(git ${CMAKE_COMMAND} -E env TZ=UTC0 LC_ALL=C ${SERVO_CAM_GIT} -c safe.directory=${source_dir}
    -C ${source_dir})
  execute_process(COMMAND ${git} rev-parse --show-toplevel
    OUTPUT_VARIABLE toplevel RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0)
    return()
  endif()
  file(REAL_PATH ${toplevel} toplevel)
  if(NOT toplevel STREQUAL source_dir)
    return()
  endif()
  # The committer's time: a commit made later, a merge among them, has a later one.
  execute_process(COMMAND ${git} log -1 --no-show-signature
    "--date=format-local:%Y%m%d.%H%M%S|%a, %d %b %Y %H:%M:%S +0000" "--format=%ct|%H|%cd"
    OUTPUT_VARIABLE fields RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT fields MATCHES "^([0-9]+)\\|([0-9a-f]+)\\|([0-9.]+)\\|(.+)$")
    return()  # a repository without a commit yet
  endif()
  set(epoch ${CMAKE_MATCH_1})
  # Seven digits whatever git's own abbreviation is set to, so that every clone agrees.
  string(SUBSTRING ${CMAKE_MATCH_2} 0 7 commit)
  set(${version_var} "${base}+git${CMAKE_MATCH_3}.${commit}" PARENT_SCOPE)
  set(${commit_var} ${commit} PARENT_SCOPE)
  set(${epoch_var} ${epoch} PARENT_SCOPE)
  set(${date_var} "${CMAKE_MATCH_4}" PARENT_SCOPE)

  # A new commit or checkout configures the build again, so that its version follows.
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    execute_process(COMMAND ${git} rev-parse --path-format=absolute --git-path logs/HEAD
      --git-path HEAD OUTPUT_VARIABLE watched OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "\n" ";" watched "${watched}")
    foreach(file IN LISTS watched)
      if(EXISTS ${file})
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
          ${file})
      endif()
    endforeach()
  endif()
endfunction()
