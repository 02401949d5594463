# Run by `cmake --install` once per plug-in bundle: copies the bundle folder
# ORVIK_BUNDLE of format ORVIK_BUNDLE_FORMAT (VST3 or LV2) to where Linux
# hosts look for that format under the install prefix. A prefix that is the
# user's home folder gets the per-user folders (~/.vst3, ~/.lv2); any other
# prefix the system ones (<prefix>/lib/vst3, <prefix>/lib/lv2), as
# /usr/local or /usr and, with DESTDIR, a package's staging tree.

if(NOT ORVIK_BUNDLE_FORMAT MATCHES "^(VST3|LV2)$")
  message(FATAL_ERROR "OrvikInstallBundle.cmake: unknown bundle format \"${ORVIK_BUNDLE_FORMAT}\"")
endif()
if(NOT IS_DIRECTORY "${ORVIK_BUNDLE}")
  message(FATAL_ERROR "There is no plug-in bundle at ${ORVIK_BUNDLE}: build the plug-ins before installing them")
endif()

file(REAL_PATH "${CMAKE_INSTALL_PREFIX}" orvik_prefix)
set(orvik_user_prefix FALSE)
if(NOT "$ENV{HOME}" STREQUAL "")
  file(REAL_PATH "$ENV{HOME}" orvik_home)
  if(orvik_prefix STREQUAL orvik_home)
    set(orvik_user_prefix TRUE)
  endif()
endif()

string(TOLOWER "${ORVIK_BUNDLE_FORMAT}" orvik_folder)
if(orvik_user_prefix)
  set(orvik_folder ".${orvik_folder}")
else()
  set(orvik_folder "lib/${orvik_folder}")
endif()

file(INSTALL "${ORVIK_BUNDLE}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${orvik_folder}" USE_SOURCE_PERMISSIONS)
