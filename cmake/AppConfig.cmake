# The application configuration: app/config/kestrove.json is the one source
# of the product name, version, identifier, window and build settings. Read
# when the build is configured; a version that is not a semantic version, a
# development address that is not an http(s) origin, or a web interface
# whose package version differs fails the configuration. Generates
# generated/app/config/application.hpp in the build folder.

# kestrove_is_semver(TEXT OUT): OUT is TRUE when TEXT is a semantic version
# (major.minor.patch, numbers without leading zeros, optional pre-release
# and build parts).
function(kestrove_is_semver text out)
  set(number "(0|[1-9][0-9]*)")
  set(identifier "[0-9A-Za-z-]+")
  set(pattern "^${number}\\.${number}\\.${number}(-${identifier}(\\.${identifier})*)?(\\+${identifier}(\\.${identifier})*)?$")
  set(valid FALSE)
  if(text MATCHES "${pattern}")
    set(valid TRUE)
    # Numeric pre-release identifiers take no leading zeros either.
    string(REGEX REPLACE "\\+.*$" "" without_build "${text}")
    if(without_build MATCHES "-(.*)$")
      string(REPLACE "." ";" parts "${CMAKE_MATCH_1}")
      foreach(part IN LISTS parts)
        if(part MATCHES "^0[0-9]+$")
          set(valid FALSE)
        endif()
      endforeach()
    endif()
  endif()
  set(${out} ${valid} PARENT_SCOPE)
endfunction()

# kestrove_read_app_config(FILE): sets the KESTROVE_* settings below.
macro(kestrove_read_app_config file)
  file(READ "${file}" _config)
  string(JSON KESTROVE_PRODUCT_NAME GET "${_config}" productName)
  string(JSON KESTROVE_VERSION GET "${_config}" version)
  string(JSON KESTROVE_IDENTIFIER GET "${_config}" identifier)
  string(JSON KESTROVE_PACKAGE_NAME GET "${_config}" package name)
  string(JSON KESTROVE_DEV_URL GET "${_config}" build devUrl)
  string(JSON KESTROVE_FRONTEND_DIST GET "${_config}" build frontendDist)
  string(JSON KESTROVE_WINDOW_LABEL GET "${_config}" window label)
  string(JSON KESTROVE_WINDOW_PAGE GET "${_config}" window page)
  string(JSON KESTROVE_WINDOW_TITLE GET "${_config}" window title)
  string(JSON KESTROVE_WINDOW_WIDTH GET "${_config}" window width)
  string(JSON KESTROVE_WINDOW_HEIGHT GET "${_config}" window height)
  string(JSON KESTROVE_WINDOW_MIN_WIDTH GET "${_config}" window minWidth)
  string(JSON KESTROVE_WINDOW_MIN_HEIGHT GET "${_config}" window minHeight)
  string(JSON KESTROVE_WINDOW_BACKGROUND_TEXT GET "${_config}" window backgroundColor)

  kestrove_is_semver("${KESTROVE_VERSION}" _valid)
  if(NOT _valid)
    message(FATAL_ERROR "${file}: version \"${KESTROVE_VERSION}\" is not a semantic version")
  endif()
  string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" KESTROVE_VERSION_NUMBERS "${KESTROVE_VERSION}")
  if(NOT KESTROVE_DEV_URL MATCHES "^https?://[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "${file}: build.devUrl \"${KESTROVE_DEV_URL}\" is not an http(s) origin")
  endif()
  if(NOT KESTROVE_WINDOW_BACKGROUND_TEXT MATCHES "^#([0-9a-fA-F][0-9a-fA-F])([0-9a-fA-F][0-9a-fA-F])([0-9a-fA-F][0-9a-fA-F])$")
    message(FATAL_ERROR "${file}: window.backgroundColor \"${KESTROVE_WINDOW_BACKGROUND_TEXT}\" is not #rrggbb")
  endif()
  set(KESTROVE_WINDOW_BACKGROUND "")
  foreach(_channel IN ITEMS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}")
    math(EXPR _value "0x${_channel}")
    list(APPEND KESTROVE_WINDOW_BACKGROUND ${_value})
  endforeach()
  string(REPLACE ";" ", " KESTROVE_WINDOW_BACKGROUND "${KESTROVE_WINDOW_BACKGROUND}")
  get_filename_component(_config_dir "${file}" DIRECTORY)
  get_filename_component(KESTROVE_UI_DIST "${KESTROVE_FRONTEND_DIST}" ABSOLUTE BASE_DIR "${_config_dir}")
endmacro()

# kestrove_check_ui_version(PACKAGE_JSON): the web interface's package must
# carry the application's version.
function(kestrove_check_ui_version package_json)
  file(READ "${package_json}" package)
  string(JSON ui_version GET "${package}" version)
  if(NOT ui_version STREQUAL KESTROVE_VERSION)
    message(FATAL_ERROR "${package_json} has version ${ui_version}; the application configuration has ${KESTROVE_VERSION}")
  endif()
endfunction()

# kestrove_require_ui_dist(DIR): the application embeds the web interface's
# build output; without it the build stops instead of leaving the
# application out.
function(kestrove_require_ui_dist dir)
  if(NOT EXISTS "${dir}/index.html")
    message(FATAL_ERROR "${dir} holds no built web interface: run `npm run build` in ui/ (scripts/build does)")
  endif()
endfunction()
