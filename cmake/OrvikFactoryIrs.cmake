# The convolution module's factory impulse responses (Core/CShadel/irs) go
# into a folder "irs" beside every binary that can prepare a convolution
# module: the module looks for them beside the binary JUCE reports as the
# current application file, which for a plug-in on Linux is its shared
# object (in a VST3 bundle, Contents/x86_64-linux), and for a test, bench or
# fuzz executable the executable itself.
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
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory "$<TARGET_FILE_DIR:${target}>/irs"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ORVIK_FACTORY_IR_FILES} "$<TARGET_FILE_DIR:${target}>/irs"
      VERBATIM)
  endforeach()
endfunction()
