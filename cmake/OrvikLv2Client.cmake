# The LV2 wrapper every LV2 bundle of this build compiles: JUCE's own, with
# its audio ports allowed to stay unconnected.
#
# A bus a plug-in does not enable by default (the sidechain) is declared
# lv2:connectionOptional, and a host may then leave its ports unconnected
# (a null port pointer). JUCE 7.0.5's wrapper copies every input port into
# its buffer without looking, and clears every output port while the
# processor is suspended, so such a host crashed it in the first block. The
# build compiles a copy of the wrapper in which an unconnected input reads
# as silence and an unconnected output is left alone. The fix sits where
# the fault is because only there are the block length and the wrapper's
# own buffer at hand: the unconnected channel is cleared instead of copied,
# for any block length, with nothing allocated on the audio thread. (A layer
# in front of the wrapper would need silent buffers of its own, sized for a
# maximum block some hosts exceed, and JUCE's port numbering all the same.)
#
# The copy is made at configure time from the installed JUCE. Each change
# replaces one exact passage; when a passage is not found exactly once (a
# JUCE whose wrapper reads differently), configuring stops, naming it,
# rather than building an unfixed or a wrongly edited wrapper.

get_target_property(orvik_juce_modules juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
set(orvik_juce_lv2_entry "${orvik_juce_modules}/juce_audio_plugin_client/juce_audio_plugin_client_LV2.cpp")
set(orvik_juce_lv2_client "${orvik_juce_modules}/juce_audio_plugin_client/LV2/juce_LV2_Client.cpp")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${orvik_juce_lv2_client}")

file(READ "${orvik_juce_lv2_client}" orvik_lv2_text)

# orvik_lv2_replace(<passage> <replacement>): the one occurrence of passage
# in the wrapper's text becomes replacement.
function(orvik_lv2_replace passage replacement)
  string(FIND "${orvik_lv2_text}" "${passage}" first)
  string(FIND "${orvik_lv2_text}" "${passage}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${orvik_juce_lv2_client}: the passage\n${passage}\nis not there exactly once, so the LV2 wrapper cannot be built with unconnected ports allowed (cmake/OrvikLv2Client.cmake expects JUCE 7.0.5's wrapper)")
  endif()
  string(REPLACE "${passage}" "${replacement}" text "${orvik_lv2_text}")
  set(orvik_lv2_text "${text}" PARENT_SCOPE)
endfunction()

orvik_lv2_replace(
"        for (auto i = 0, end = processor->getTotalNumInputChannels(); i < end; ++i)
            audio.copyFrom (i, 0, ports.getBufferForAudioInput (i), audio.getNumSamples());
"
"        for (auto i = 0, end = processor->getTotalNumInputChannels(); i < end; ++i)
        {
            // An input the host left unconnected (an optional bus) is silence.
            if (const auto* input = ports.getBufferForAudioInput (i))
                audio.copyFrom (i, 0, input, audio.getNumSamples());
            else
                audio.clear (i, 0, audio.getNumSamples());
        }
")

orvik_lv2_replace(
"                    const auto ptr = ports.getBufferForAudioOutput (i);
                    std::fill (ptr, ptr + numSteps, 0.0f);
"
"                    if (const auto ptr = ports.getBufferForAudioOutput (i))
                        std::fill (ptr, ptr + numSteps, 0.0f);
")

set(orvik_lv2_wrapper "${CMAKE_BINARY_DIR}/juce-lv2-client/juce_audio_plugin_client_LV2.cpp")
# Written only when it changes, so a new configure run rebuilds no wrapper.
file(WRITE "${orvik_lv2_wrapper}.new"
"// Made by cmake/OrvikLv2Client.cmake from
// ${orvik_juce_lv2_client}
// with unconnected audio ports allowed. Edit that file, not this one.

${orvik_lv2_text}")
file(COPY_FILE "${orvik_lv2_wrapper}.new" "${orvik_lv2_wrapper}" ONLY_IF_DIFFERENT)
file(REMOVE "${orvik_lv2_wrapper}.new")

# The wrapper's interface library hands its sources to every LV2 target;
# from here on it hands over the copy in place of JUCE's own.
get_target_property(orvik_lv2_sources juce::juce_audio_plugin_client_LV2 INTERFACE_SOURCES)
list(FIND orvik_lv2_sources "${orvik_juce_lv2_entry}" orvik_lv2_index)
if(orvik_lv2_index EQUAL -1)
  message(FATAL_ERROR "JUCE's LV2 wrapper target does not compile ${orvik_juce_lv2_entry}; cmake/OrvikLv2Client.cmake cannot put its copy in place")
endif()
list(REMOVE_AT orvik_lv2_sources ${orvik_lv2_index})
list(APPEND orvik_lv2_sources "${orvik_lv2_wrapper}")
set_property(TARGET juce_audio_plugin_client_LV2 PROPERTY INTERFACE_SOURCES "${orvik_lv2_sources}")
