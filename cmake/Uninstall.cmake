# cmake -DMANIFEST=<build>/install_manifest.txt -P Uninstall.cmake
#
# Removes each file that "cmake --install" listed in MANIFEST, under the
# same DESTDIR as it was installed (the list leaves DESTDIR out), then
# the directories of this program's own name that are left empty
# (share/doc/telnet-login and its examples). Directories shared with other
# programs (sbin, man8, the systemd unit directory) are left.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} not found: nothing was installed from this build")
endif()
file(STRINGS "${MANIFEST}" listed)
set(files "")
foreach(f IN LISTS listed)
  list(APPEND files "$ENV{DESTDIR}${f}")
endforeach()
set(dirs "")
foreach(f IN LISTS files)
  if(EXISTS "${f}" OR IS_SYMLINK "${f}")
    message(STATUS "Removing ${f}")
    file(REMOVE "${f}")
  endif()
  # Every directory of the program's own name above the file.
  get_filename_component(dir "${f}" DIRECTORY)
  while(dir MATCHES "/telnet-login(/|$)")
    list(APPEND dirs "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
# Deepest first, so that a directory is empty once its own are gone.
list(REMOVE_DUPLICATES dirs)
list(SORT dirs ORDER DESCENDING)
foreach(dir IN LISTS dirs)
  file(GLOB left "${dir}/*" "${dir}/.*")
  if(IS_DIRECTORY "${dir}" AND NOT left)
    file(REMOVE_RECURSE "${dir}")
  endif()
endforeach()
