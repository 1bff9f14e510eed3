# Removes the files that the last install listed in MANIFEST, then each
# directory that this left empty, up to the install prefix: the deepest
# directory that holds every listed file. A directory that still holds
# anything else stays, and so does the prefix and everything above it.
#
# Usage: [DESTDIR=DIR] cmake -DMANIFEST=BUILD_DIR/install_manifest.txt -P Uninstall.cmake
# The manifest leaves out the DESTDIR of a staged install; give the same one.

if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} does not exist (run the install first)")
endif()
file(STRINGS "${MANIFEST}" listed)
set(files)
foreach(file IN LISTS listed)
  list(APPEND files "$ENV{DESTDIR}${file}")
endforeach()
if(NOT files)
  message(STATUS "Nothing to uninstall: ${MANIFEST} lists no file")
  return()
endif()

# Sets out to whether path lies below directory dir. Compared as text, not
# as a pattern: install paths may hold any character.
function(vorn_below path dir out)
  string(LENGTH "${dir}/" length)
  string(SUBSTRING "${path}" 0 ${length} head)
  if(head STREQUAL "${dir}/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

list(GET files 0 first)
get_filename_component(prefix "${first}" DIRECTORY)
foreach(file IN LISTS files)
  vorn_below("${file}" "${prefix}" below)
  while(NOT below AND NOT prefix STREQUAL "/")
    get_filename_component(prefix "${prefix}" DIRECTORY)
    vorn_below("${file}" "${prefix}" below)
  endwhile()
endforeach()

set(dirs)
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      message(FATAL_ERROR "Could not remove ${file}")
    endif()
  else()
    message(STATUS "Not installed: ${file}")
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  list(APPEND dirs "${dir}")
endforeach()

# From each file's directory upwards, as long as the directory is empty:
# a parent emptied only by a later file's directory is reached from there.
# rmdir removes nothing but an empty directory, whatever appears meanwhile.
list(REMOVE_DUPLICATES dirs)
foreach(dir IN LISTS dirs)
  vorn_below("${dir}" "${prefix}" below)
  while(below AND IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    file(GLOB left LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
    if(left)
      break()
    endif()
    message(STATUS "Removing empty directory ${dir}")
    execute_process(COMMAND rmdir -- "${dir}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      break()
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
    vorn_below("${dir}" "${prefix}" below)
  endwhile()
endforeach()
