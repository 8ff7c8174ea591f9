# Run by `cmake --install` twice (install(SCRIPT)): phase "begin", before any
# file is placed, notes which directories of JX_INSTALL_DIRS are missing;
# phase "end", after the last rule, writes <prefix>/share/jx7/installed, the
# record that scripts/uninstall (installed as share/jx7/uninstall) reads:
#   d <dir>    a directory the installation made ("." is the prefix)
#   c <file>   a configuration file written from a sample: the user's (an
#              uninstall without --purge adds the further agents' and
#              managers' files it keeps, for the --purge after it)
#   f <file>   a file the installation placed
# Paths inside the prefix are relative to it, the others absolute; DESTDIR
# is never part of them. A reinstall adds to the record, so what an earlier
# install made stays counted as made.

set(_jx_tree "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_jx_record "${_jx_tree}/share/jx7/installed")

# The path of a record entry's name on this machine.
function(_jx_here name out)
  if(name STREQUAL ".")
    set(${out} "${_jx_tree}" PARENT_SCOPE)
  elseif(name MATCHES "^/")
    set(${out} "$ENV{DESTDIR}${name}" PARENT_SCOPE)
  else()
    set(${out} "${_jx_tree}/${name}" PARENT_SCOPE)
  endif()
endfunction()

if(JX_INSTALL_PHASE STREQUAL "begin")
  set(JX_INSTALL_ENTRIES "")
  if(EXISTS "${_jx_record}")
    file(STRINGS "${_jx_record}" JX_INSTALL_ENTRIES)
  endif()
  foreach(dir IN LISTS JX_INSTALL_DIRS)
    _jx_here("${dir}" path)
    if(NOT EXISTS "${path}")
      list(APPEND JX_INSTALL_ENTRIES "d ${dir}")
    endif()
  endforeach()
  # The prefix's parents the install makes (below a DESTDIR, or a new /opt).
  get_filename_component(dir "${CMAKE_INSTALL_PREFIX}" DIRECTORY)
  while(NOT dir STREQUAL "/" AND NOT dir STREQUAL "")
    if(NOT EXISTS "$ENV{DESTDIR}${dir}")
      list(APPEND JX_INSTALL_ENTRIES "d ${dir}")
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
else()
  set(placed "")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(LENGTH "${CMAKE_INSTALL_PREFIX}/" length)
    string(SUBSTRING "${file}" 0 ${length} head)
    if(head STREQUAL "${CMAKE_INSTALL_PREFIX}/")
      string(SUBSTRING "${file}" ${length} -1 file)
    endif()
    list(APPEND placed "${file}")
    # (list(FIND): the install script runs without the project's policies)
    list(FIND JX_INSTALL_CONFIG "${file}" config)
    if(config GREATER -1)
      list(APPEND JX_INSTALL_ENTRIES "c ${file}")
    else()
      list(APPEND JX_INSTALL_ENTRIES "f ${file}")
    endif()
  endforeach()
  # Files an earlier install placed in the prefix that this one does not:
  # an earlier release's, which an upgrade leaves (the record keeps them for
  # the uninstall).
  foreach(entry IN LISTS JX_INSTALL_ENTRIES)
    if(entry MATCHES "^f ([^/].*)$")
      list(FIND placed "${CMAKE_MATCH_1}" found)
      if(found EQUAL -1 AND EXISTS "${_jx_tree}/${CMAKE_MATCH_1}")
        message(STATUS "Not of this release, left in place (remove it by hand once nothing "
                       "uses it): ${CMAKE_INSTALL_PREFIX}/${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  # A directory noted as missing that the install did not make after all
  # (the PAM service's, with a prefix of the user's) is none of its own.
  set(entries "")
  foreach(entry IN LISTS JX_INSTALL_ENTRIES)
    if(entry MATCHES "^d (.*)$")
      _jx_here("${CMAKE_MATCH_1}" path)
      if(NOT IS_DIRECTORY "${path}")
        continue()
      endif()
    endif()
    list(APPEND entries "${entry}")
  endforeach()
  list(REMOVE_DUPLICATES entries)
  list(SORT entries)
  list(JOIN entries "\n" text)
  file(WRITE "${_jx_record}" "${text}\n")
  # The uninstall takes a record only when no one but its owner may write it.
  file(CHMOD "${_jx_record}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
