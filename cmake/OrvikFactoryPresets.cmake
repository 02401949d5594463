# The factory presets (host/factory-presets, written by tools/factory-presets)
# go into a folder "factory-presets" where the plug-in looks for them: beside
# the binary JUCE reports as the current application file, which for a
# plug-in on Linux is its shared object (in a VST3 bundle,
# Contents/x86_64-linux) and for a Standalone its executable, and on macOS
# in a bundle's Contents/Resources. The rack gets every preset; a
# single-module plug-in only its own module's, as it refuses any other
# document. The folder is made afresh, so a preset taken out of the set
# leaves no copy behind. The copies are targets of their own
# (<target>_FactoryPresets, listed in the global property
# ORVIK_FACTORY_PRESET_TARGETS) built after the plug-in.
#
# orvik_copy_factory_presets(<target> <module type id, empty for the rack>)

set(ORVIK_FACTORY_PRESET_DIR "${PROJECT_SOURCE_DIR}/host/factory-presets")
include("${ORVIK_FACTORY_PRESET_DIR}/FactoryPresets.cmake")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${ORVIK_FACTORY_PRESET_DIR}/FactoryPresets.cmake")

function(orvik_copy_factory_presets target type_id)
  if(type_id STREQUAL "")
    set(presets ${ORVIK_FACTORY_PRESETS_RACK})
  else()
    set(presets ${ORVIK_FACTORY_PRESETS_${type_id}})
  endif()
  if(NOT presets)
    return()
  endif()

  set(bundle FALSE)
  if(APPLE)
    get_target_property(bundle ${target} BUNDLE)
  endif()
  if(bundle)
    set(destination "$<TARGET_BUNDLE_CONTENT_DIR:${target}>/Resources/factory-presets")
  else()
    set(destination "$<TARGET_FILE_DIR:${target}>/factory-presets")
  endif()

  # One copy command per sub-folder, the files keeping their place in it;
  # run again whenever a preset file or the list changes (a step after the
  # link would not be, as the binary stays the same).
  set(commands COMMAND ${CMAKE_COMMAND} -E rm -rf "${destination}")
  set(folders "")
  set(sources "")
  foreach(preset IN LISTS presets)
    get_filename_component(folder "${preset}" DIRECTORY)
    if(folder STREQUAL "")
      set(folder ".")
    endif()
    list(APPEND folders "${folder}")
    string(MAKE_C_IDENTIFIER "${folder}" key)
    list(APPEND files_${key} "${ORVIK_FACTORY_PRESET_DIR}/${preset}")
    list(APPEND sources "${ORVIK_FACTORY_PRESET_DIR}/${preset}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -E make_directory "${destination}/${folder}"
      COMMAND ${CMAKE_COMMAND} -E copy ${files_${key}} "${destination}/${folder}")
  endforeach()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}-factory-presets.stamp")
  add_custom_command(OUTPUT "${stamp}" ${commands}
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${sources} "${ORVIK_FACTORY_PRESET_DIR}/FactoryPresets.cmake"
    VERBATIM)
  add_custom_target(${target}_FactoryPresets ALL DEPENDS "${stamp}")
  # After the plug-in: its folder exists then, and nothing it builds removes
  # the presets.
  add_dependencies(${target}_FactoryPresets ${target})
  set_property(GLOBAL APPEND PROPERTY ORVIK_FACTORY_PRESET_TARGETS ${target}_FactoryPresets)
endfunction()
