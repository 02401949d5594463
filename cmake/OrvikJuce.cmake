# The JUCE modules are compiled once, into orvik_juce, which every plug-in,
# tool, test and benchmark links. Debian's JUCE drops the bundled
# zlib/png/jpeg/flac/vorbis sources, so the system libraries stand in.
# JUCE_STANDALONE_APPLICATION is left to the plug-in targets, which define
# it per format; the modules themselves no longer read it.

pkg_check_modules(ORVIK_SYSLIBS REQUIRED IMPORTED_TARGET zlib libpng libjpeg freetype2 fontconfig)

add_library(orvik_juce STATIC)

target_link_libraries(orvik_juce
  PRIVATE
    juce::juce_core
    juce::juce_events
    juce::juce_data_structures
    juce::juce_graphics
    juce::juce_gui_basics
    juce::juce_gui_extra
    juce::juce_audio_basics
    juce::juce_audio_formats
    juce::juce_audio_processors
    juce::juce_audio_devices
    juce::juce_audio_utils
    juce::juce_dsp
    juce::juce_cryptography
  PUBLIC
    juce::juce_recommended_config_flags
    PkgConfig::ORVIK_SYSLIBS
    pthread dl rt)

target_compile_definitions(orvik_juce
  PUBLIC
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_INCLUDE_ZLIB_CODE=0
    JUCE_ZLIB_INCLUDE_PATH=<zlib.h>
    JUCE_INCLUDE_PNGLIB_CODE=0
    JUCE_INCLUDE_JPEGLIB_CODE=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=0
    JUCE_USE_LAME_AUDIO_FORMAT=0
    JUCE_USE_WINDOWS_MEDIA_FORMAT=0
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_LV2=1
    JUCE_PLUGINHOST_VST=0
    JUCE_PLUGINHOST_AU=0
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_ALSA=0
    JUCE_JACK=0
    JUCE_MODAL_LOOPS_PERMITTED=0
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

# Consumers see the same module headers and the same configuration the
# modules were compiled with.
target_include_directories(orvik_juce INTERFACE
  $<TARGET_PROPERTY:orvik_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(orvik_juce INTERFACE
  $<TARGET_PROPERTY:orvik_juce,COMPILE_DEFINITIONS>)

# JUCE's own sources are not ours to warn about.
set_target_properties(orvik_juce PROPERTIES
  VISIBILITY_INLINES_HIDDEN ON)

# Warnings for our own code.
add_library(orvik_warnings INTERFACE)
target_compile_options(orvik_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
