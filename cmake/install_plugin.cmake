# Installs the Claude Code plugin `qor` into the marketplace folder "lindmar"
# under the install prefix, as Claude Code's plugin cache lays it out:
#
#   <marketplace>/.claude-plugin/marketplace.json   names the newest version
#   <marketplace>/qor/<version>/                    one folder per version:
#       .claude-plugin/plugin.json  kiv (stripped)  hooks/hooks.json
#       commands/*.md               CHANGELOG.md
#
# A plugin from a folder marketplace runs in place, so a session goes on
# running the version folder it started with: a newer install adds its folder
# beside the others (whose programs the version trampoline of the session
# start hook and the Dazeza wrapper's handoff move over from), and no file
# a running process uses is ever written over. Each file is written beside
# its target and renamed into place.
#
# Run by `cmake --install` with these set by the build:
#   KIV_PLUGIN_PROGRAM   the program file to install
#   KIV_PLUGIN_VERSION   its version, three numbers joined by dots
#   KIV_PLUGIN_SOURCE    the source tree (plugin/ and CHANGELOG.md)
#   KIV_PLUGIN_STRIP     the strip program, or empty
#   KIV_MARKETPLACE_DIR  the marketplace folder, relative to the prefix

cmake_minimum_required(VERSION 3.25)

set(version_text "^[0-9]+\\.[0-9]+\\.[0-9]+$")
if(NOT KIV_PLUGIN_VERSION MATCHES "${version_text}")
  message(FATAL_ERROR "plugin version \"${KIV_PLUGIN_VERSION}\" is not three numbers joined by dots")
endif()

set(marketplace "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KIV_MARKETPLACE_DIR}")
set(plugins "${marketplace}/qor")
set(folder "${plugins}/${KIV_PLUGIN_VERSION}")
set(source "${KIV_PLUGIN_SOURCE}/plugin")
string(RANDOM LENGTH 8 tag)

# What an install cut short left behind is removed first.
file(GLOB_RECURSE leftovers LIST_DIRECTORIES false "${folder}/.*.installing-*"
     "${marketplace}/.claude-plugin/.*.installing-*")
if(leftovers)
  file(REMOVE ${leftovers})
endif()
if(NOT KIV_PLUGIN_STRIP)
  message(WARNING "no strip program: the plugin's copy of kiv keeps its debug information")
endif()

# `from` (a file) or `text` (CONTENT) to `to`, through a file beside it.
function(put_file to)
  cmake_parse_arguments(PUT "" "FROM;CONTENT;MODE" "" ${ARGN})
  get_filename_component(dir "${to}" DIRECTORY)
  get_filename_component(name "${to}" NAME)
  file(MAKE_DIRECTORY "${dir}")
  set(temporary "${dir}/.${name}.installing-${tag}")
  if(DEFINED PUT_CONTENT)
    file(WRITE "${temporary}" "${PUT_CONTENT}")
  elseif(PUT_MODE STREQUAL "strip" AND KIV_PLUGIN_STRIP)
    execute_process(COMMAND "${KIV_PLUGIN_STRIP}" -o "${temporary}" "${PUT_FROM}"
                    RESULT_VARIABLE failed ERROR_VARIABLE why)
    if(failed)
      file(REMOVE "${temporary}")
      message(FATAL_ERROR "cannot strip ${PUT_FROM}: ${why}")
    endif()
  else()
    file(COPY_FILE "${PUT_FROM}" "${temporary}")
  endif()
  if(PUT_MODE STREQUAL "strip" OR PUT_MODE STREQUAL "program")
    file(CHMOD "${temporary}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${temporary}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  file(RENAME "${temporary}" "${to}")
  message(STATUS "Installing: ${to}")
  # Recorded in the install's manifest as cmake's own install rules record
  # what they write, under the prefix without DESTDIR: an uninstall or a
  # package reads it there.
  string(LENGTH "$ENV{DESTDIR}" staged)
  string(SUBSTRING "${to}" ${staged} -1 recorded)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${recorded}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# The version folder. The program goes last: a running session's start moves
# over to a version folder once it holds the program, and Claude Code once it
# holds the manifest, so neither finds a folder half made.
put_file("${folder}/hooks/hooks.json" FROM "${source}/hooks/hooks.json")
put_file("${folder}/CHANGELOG.md" FROM "${KIV_PLUGIN_SOURCE}/CHANGELOG.md")
file(GLOB commands RELATIVE "${source}/commands" "${source}/commands/*.md")
foreach(command IN LISTS commands)
  put_file("${folder}/commands/${command}" FROM "${source}/commands/${command}")
endforeach()
file(READ "${source}/plugin.json" manifest)
string(REPLACE "@KIV_VERSION@" "${KIV_PLUGIN_VERSION}" manifest "${manifest}")
put_file("${folder}/.claude-plugin/plugin.json" CONTENT "${manifest}")
put_file("${folder}/kiv" FROM "${KIV_PLUGIN_PROGRAM}" MODE strip)

# The marketplace names the newest complete version folder, which need not be
# the one just installed.
file(GLOB entries RELATIVE "${plugins}" "${plugins}/*")
set(newest "")
foreach(entry IN LISTS entries)
  if(entry MATCHES "${version_text}" AND EXISTS "${plugins}/${entry}/kiv"
     AND EXISTS "${plugins}/${entry}/.claude-plugin/plugin.json")
    if(newest STREQUAL "" OR entry VERSION_GREATER newest)
      set(newest "${entry}")
    endif()
  endif()
endforeach()
file(READ "${source}/marketplace.json" listing)
string(REPLACE "@KIV_VERSION@" "${newest}" listing "${listing}")
put_file("${marketplace}/.claude-plugin/marketplace.json" CONTENT "${listing}")
