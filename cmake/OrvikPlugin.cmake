# Plug-in bundles built on the one JUCE library.
#
# orvik_add_plugin(<target>
#   PRODUCT_NAME <name>          bundle and host-visible name
#   PLUGIN_CODE <code>           four-character product code
#   LV2_URI <uri>                the plug-in's LV2 URI (http or https, or JUCE warns)
#   SOURCES <file>...            what only this plug-in compiles: its entry point
#   [LIBS <target>...]           prebuilt libraries the plug-in links
#   [FORMATS <format>...]        default VST3 LV2 Standalone, plus AU on Apple
#   [AU_EXPORT_PREFIX <prefix>]  the AU factory is exported as <prefix>Factory
#   [OUTPUT_DIRECTORY <dir>]     default <build>/plugins; bundles go to <dir>/<format>/
#   [INSTALL])                   `cmake --install` installs the VST3 and LV2 bundles
#                                (cmake/OrvikInstallBundle.cmake says where)
#
# Everything a plug-in shares with the others comes prebuilt: orvik_juce and
# the LIBS are compiled once and linked into every bundle. What a plug-in
# compiles itself is its SOURCES and JUCE's client code, which is built with
# the plug-in's name, codes and URI: the client utilities (about 10 s of
# compiler time) and per format its wrapper (VST3 about 19 s, LV2 15 s,
# Standalone 13 s; the other formats' wrappers compile to nothing). Entry
# point sources that include no JUCE header cost next to nothing.

# Every LV2 bundle compiles the wrapper made there.
include("${CMAKE_CURRENT_LIST_DIR}/OrvikLv2Client.cmake")

function(orvik_add_plugin target)
  cmake_parse_arguments(ARG "INSTALL" "PRODUCT_NAME;PLUGIN_CODE;LV2_URI;OUTPUT_DIRECTORY;AU_EXPORT_PREFIX" "SOURCES;LIBS;FORMATS" ${ARGN})
  foreach(required PRODUCT_NAME PLUGIN_CODE LV2_URI SOURCES)
    if(NOT ARG_${required})
      message(FATAL_ERROR "orvik_add_plugin(${target}): ${required} is missing")
    endif()
  endforeach()
  if(NOT ARG_FORMATS)
    set(ARG_FORMATS VST3 LV2 Standalone)
    if(APPLE)
      list(APPEND ARG_FORMATS AU)
    endif()
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/plugins")
  endif()
  set(au_arguments "")
  if(ARG_AU_EXPORT_PREFIX)
    set(au_arguments AU_EXPORT_PREFIX "${ARG_AU_EXPORT_PREFIX}")
  endif()

  juce_add_plugin(${target}
    PRODUCT_NAME "${ARG_PRODUCT_NAME}"
    COMPANY_NAME "Orvik"
    PLUGIN_MANUFACTURER_CODE Orvk
    PLUGIN_CODE "${ARG_PLUGIN_CODE}"
    FORMATS ${ARG_FORMATS}
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    COPY_PLUGIN_AFTER_BUILD FALSE
    VST3_CATEGORIES Fx
    LV2URI "${ARG_LV2_URI}"
    ${au_arguments})

  target_sources(${target} PRIVATE ${ARG_SOURCES})
  # Debian's JUCE does not turn the LV2URI argument into the wrapper's
  # define, so the plug-in states it itself.
  target_compile_definitions(${target} PUBLIC
    JucePlugin_LV2URI="${ARG_LV2_URI}"
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} orvik_juce orvik_warnings)

  # All bundles of a build side by side, one folder per format, so a host
  # can be pointed at one folder (LV2_PATH, a VST3 search path).
  set_target_properties(${target} PROPERTIES
    ARCHIVE_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}"
    LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}"
    RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}")

  # Each Standalone in a folder of its own, so what it finds beside its
  # executable (factory presets) is its own and not another plug-in's. The
  # folder's name differs from the executable's, which earlier trees hold
  # at <dir>/Standalone/<name>.
  if("Standalone" IN_LIST ARG_FORMATS AND NOT APPLE)
    set_target_properties(${target}_Standalone PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}/Standalone/${ARG_PRODUCT_NAME}.standalone")
  endif()

  # Twenty-three bundles with full debug information fill gigabytes and
  # spend most of their link time copying it; the libraries they link keep
  # theirs for the tests and tools, so a bundle carries none unless asked.
  if(NOT ORVIK_PLUGIN_DEBUG_INFO AND NOT MSVC)
    target_compile_options(${target} PRIVATE -g0)
    if(NOT APPLE)
      foreach(format IN LISTS ARG_FORMATS)
        target_link_options(${target}_${format} PRIVATE "LINKER:--strip-debug")
      endforeach()
    endif()
  endif()

  foreach(format IN LISTS ARG_FORMATS)
    # JUCE makes its shared-code library under older policies, through
    # which the libraries' link options (the module table's, Core/) do not
    # pass; the bundle links them itself as well.
    target_link_libraries(${target}_${format} PRIVATE ${ARG_LIBS})
    if(NOT format STREQUAL "Standalone" AND NOT APPLE)
      # The static libraries' symbols (JUCE, the engine) stay inside the
      # bundle, so two plug-ins, or a plug-in and its host, never bind to
      # each other's copies.
      target_link_options(${target}_${format} PRIVATE "LINKER:--exclude-libs,ALL")
    endif()
  endforeach()

  # Where hosts look is decided at install time, when the prefix is known
  # (`cmake --install <build> --prefix <prefix>`); the folders are Linux's.
  if(ARG_INSTALL AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    foreach(format IN ITEMS VST3 LV2)
      if(format IN_LIST ARG_FORMATS)
        string(TOLOWER "${format}" extension)
        install(CODE "set(ORVIK_BUNDLE \"${ARG_OUTPUT_DIRECTORY}/${format}/${ARG_PRODUCT_NAME}.${extension}\")
set(ORVIK_BUNDLE_FORMAT ${format})
include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/OrvikInstallBundle.cmake\")")
      endif()
    endforeach()
  endif()
endfunction()
