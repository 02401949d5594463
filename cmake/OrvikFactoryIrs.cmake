# The convolution module's factory impulse responses (Core/CShadel/irs) go
# into a folder "irs" beside every binary that can prepare a convolution
# module: the module looks for them beside the binary JUCE reports as the
# current application file, which for a plug-in on Linux is its shared
# object (in a VST3 bundle, Contents/x86_64-linux), for a test, bench or
# fuzz executable the executable itself, and on macOS a bundle's folder
# (Contents/Resources/irs inside it).
#
# orvik_copy_factory_irs(<target>...)

set(ORVIK_FACTORY_IR_FILES
  shadel-courier.wav
  ember-chamber.wav
  silver-hall.wav
  stone-room.wav
  adlib-plate.wav)
list(TRANSFORM ORVIK_FACTORY_IR_FILES PREPEND "${PROJECT_SOURCE_DIR}/Core/CShadel/irs/")

function(orvik_copy_factory_irs)
  foreach(target IN LISTS ARGN)
    # A bundle on macOS is its folder to JUCE: the files go inside it.
    set(bundle FALSE)
    if(APPLE)
      get_target_property(bundle ${target} BUNDLE)
    endif()
    if(bundle)
      set(destination "$<TARGET_BUNDLE_CONTENT_DIR:${target}>/Resources/irs")
    else()
      set(destination "$<TARGET_FILE_DIR:${target}>/irs")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory "${destination}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ORVIK_FACTORY_IR_FILES} "${destination}"
      VERBATIM)
  endforeach()
endfunction()
