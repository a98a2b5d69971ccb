# Checks of the application configuration, run with `cmake -P`. With
# -DCONFIG=FILE (and -DUI_PACKAGE=FILE) or -DUI_DIST=DIR it only makes that
# check, as the build does: the cases below run it that way to see bad
# values refused.
cmake_minimum_required(VERSION 3.25)
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
include(${root}/cmake/AppConfig.cmake)

if(DEFINED UI_DIST)
  kestrove_require_ui_dist("${UI_DIST}")
  return()
endif()
if(DEFINED CONFIG)
  kestrove_read_app_config("${CONFIG}")
  if(DEFINED UI_PACKAGE)
    kestrove_check_ui_version("${UI_PACKAGE}")
  endif()
  return()
endif()

set(failures 0)
# check(CONDITION TEXT): CONDITION is written as inside if().
macro(check condition text)
  cmake_language(EVAL CODE "if(NOT (${condition}))
    message(SEND_ERROR [=[${text}]=])
    math(EXPR failures \"\${failures} + 1\")
  endif()")
endmacro()

# Semantic versions.
foreach(version IN ITEMS 0.1.0 1.0.0 10.20.30 1.0.0-alpha 1.0.0-alpha.1 1.0.0-0.3.7 1.0.0-x.7.z.92
                         1.0.0+20130313144700 1.0.0-beta+exp.sha.5114f85 1.0.0-x-y-z.--)
  kestrove_is_semver("${version}" valid)
  check(valid "${version} should be a semantic version")
endforeach()
foreach(version IN ITEMS "" 0.1 1 1.0.0.0 01.0.0 1.02.0 1.0.00 v1.0.0 "1.0.0 " 1.0.0- 1.0.0-alpha..1 1.0.0-01
                         1.0.0+ 1.0.0-alpha_beta 1.0.0+build+again)
  kestrove_is_semver("${version}" valid)
  check("NOT valid" "\"${version}\" should not be a semantic version")
endforeach()

# The application's own configuration.
kestrove_read_app_config(${root}/app/config/kestrove.json)
check("KESTROVE_VERSION STREQUAL \"0.1.0\"" "version is ${KESTROVE_VERSION}")
check("KESTROVE_WINDOW_BACKGROUND STREQUAL \"16, 18, 17\"" "background is ${KESTROVE_WINDOW_BACKGROUND}")
check("KESTROVE_UI_DIST STREQUAL \"${root}/ui/dist\"" "interface build at ${KESTROVE_UI_DIST}")

# A bad value fails the configuration with its reason.
file(READ ${root}/app/config/kestrove.json good)
if(DEFINED ENV{TMPDIR})
  set(scratch "$ENV{TMPDIR}")
else()
  set(scratch /tmp)
endif()
string(RANDOM LENGTH 12 suffix)
set(scratch "${scratch}/kestrove-config-test-${suffix}")
file(MAKE_DIRECTORY "${scratch}")
foreach(bad IN ITEMS "version|0.1|is not a semantic version" "version|0.1.0-01|is not a semantic version"
                     "build devUrl|127.0.0.1:1437|is not an http(s) origin"
                     "window backgroundColor|#10121|is not #rrggbb")
  string(REPLACE "|" ";" parts "${bad}")
  list(GET parts 0 path)
  list(GET parts 1 value)
  list(GET parts 2 reason)
  string(REPLACE " " ";" path "${path}")
  string(JSON config SET "${good}" ${path} "\"${value}\"")
  file(WRITE "${scratch}/kestrove.json" "${config}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${scratch}/kestrove.json -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE status ERROR_VARIABLE output OUTPUT_QUIET)
  check("NOT status EQUAL 0" "${value} was accepted")
  # CMake wraps its messages: compare with the blanks and line breaks folded.
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  string(FIND "${output}" "${reason}" at)
  check("NOT at EQUAL -1" "${value} was refused without \"${reason}\": ${output}")
endforeach()

# The web interface's package carries the same version, or the build stops.
set(config ${root}/app/config/kestrove.json)
foreach(case IN ITEMS "0.1.0|0" "0.1.1|1")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 ui_version)
  list(GET parts 1 expected)
  file(WRITE "${scratch}/package.json" "{\"name\": \"kestrove-ui\", \"version\": \"${ui_version}\"}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${config} -DUI_PACKAGE=${scratch}/package.json
                  -P ${CMAKE_CURRENT_LIST_FILE} RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT expected EQUAL 0)
    set(expected "NOT 0")
  endif()
  check("${expected} EQUAL status" "interface version ${ui_version}: configuration ended with ${status}")
endforeach()
# Without the interface's build output there is no application to build.
file(MAKE_DIRECTORY "${scratch}/dist")
foreach(case IN ITEMS "missing|NOT 0" "built|0")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 state)
  list(GET parts 1 expected)
  if(state STREQUAL "built")
    file(WRITE "${scratch}/dist/index.html" "<!doctype html>")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DUI_DIST=${scratch}/dist -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  check("${expected} EQUAL status" "interface build ${state}: configuration ended with ${status}")
endforeach()

file(REMOVE_RECURSE "${scratch}")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} configuration checks failed")
endif()
message(STATUS "configuration checks passed")
