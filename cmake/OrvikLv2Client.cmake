# The LV2 wrapper every LV2 bundle of this build compiles: JUCE's own, with
# its audio ports allowed to stay unconnected.
#
# A bus a plug-in does not enable by default (the sidechain) is declared
# lv2:connectionOptional, and a host may then leave its ports unconnected
# (a null port pointer). JUCE 7.0.5's wrapper copies every input port into
# its buffer without looking, and clears every output port while the
# processor is suspended, so such a host crashed it in the first block. The
# build compiles a copy of the wrapper in which an unconnected input reads
# as silence and an unconnected output is left alone. The mend sits where
# the fault is because only there are the block length and the wrapper's
# own buffer at hand: the unconnected channel is cleared instead of copied,
# for any block length, with nothing allocated on the audio thread. (A layer
# of our own in front of the wrapper would need silent buffers of its own,
# sized for a maximum block some hosts exceed, and JUCE's port numbering
# all the same.)
#
# The copy is made at configure time from the installed JUCE. Each edit
# replaces an exact passage; when a passage is not found as often as
# expected (a JUCE whose wrapper reads differently), configuring stops,
# naming it, rather than building an unmended or a wrongly edited wrapper.

get_target_property(orvik_juce_modules juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
set(orvik_juce_client "${orvik_juce_modules}/juce_audio_plugin_client")

# orvik_wrapper_read(<file under juce_audio_plugin_client>): its text
# becomes the wrapper being edited.
macro(orvik_wrapper_read file)
  set(orvik_wrapper_file "${orvik_juce_client}/${file}")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${orvik_wrapper_file}")
  file(READ "${orvik_wrapper_file}" orvik_wrapper_text)
endmacro()

# orvik_wrapper_replace(<passage> <replacement> [<count>]): the passage,
# found exactly count times (default 1), becomes the replacement.
function(orvik_wrapper_replace passage replacement)
  set(expected 1)
  if(ARGC GREATER 2)
    set(expected ${ARGV2})
  endif()
  string(LENGTH "${orvik_wrapper_text}" before)
  string(REPLACE "${passage}" "" without "${orvik_wrapper_text}")
  string(LENGTH "${without}" after)
  string(LENGTH "${passage}" length)
  math(EXPR found "(${before} - ${after}) / ${length}")
  if(NOT found EQUAL expected)
    message(FATAL_ERROR "${orvik_wrapper_file}: the passage\n${passage}\nis there ${found} time(s), not ${expected}, so the wrapper cannot be mended (cmake/OrvikLv2Client.cmake expects JUCE 7.0.5's wrapper)")
  endif()
  string(REPLACE "${passage}" "${replacement}" text "${orvik_wrapper_text}")
  set(orvik_wrapper_text "${text}" PARENT_SCOPE)
endfunction()

# orvik_wrapper_install(<format> <entry file>): writes the edited wrapper as
# the format's entry file, and the format's wrapper library hands it to
# every plug-in target of that format in place of JUCE's own entry file.
function(orvik_wrapper_install format entry)
  set(copy "${CMAKE_BINARY_DIR}/juce-lv2-client/${entry}")
  # Written only when it changes, so a new configure run rebuilds nothing.
  file(WRITE "${copy}.new"
"// Made by cmake/OrvikLv2Client.cmake from
// ${orvik_wrapper_file}
// Edit that file, not this one.

${orvik_wrapper_text}")
  file(COPY_FILE "${copy}.new" "${copy}" ONLY_IF_DIFFERENT)
  file(REMOVE "${copy}.new")

  set(original "${orvik_juce_client}/${entry}")
  get_target_property(sources juce_audio_plugin_client_${format} INTERFACE_SOURCES)
  list(FIND sources "${original}" index)
  if(index EQUAL -1)
    message(FATAL_ERROR "JUCE's ${format} wrapper target does not compile ${original}; cmake/OrvikLv2Client.cmake cannot put its copy in place")
  endif()
  list(REMOVE_AT sources ${index})
  list(APPEND sources "${copy}")
  set_property(TARGET juce_audio_plugin_client_${format} PROPERTY INTERFACE_SOURCES "${sources}")
endfunction()

orvik_wrapper_read(LV2/juce_LV2_Client.cpp)
orvik_wrapper_replace(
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
orvik_wrapper_replace(
"                    const auto ptr = ports.getBufferForAudioOutput (i);
                    std::fill (ptr, ptr + numSteps, 0.0f);
"
"                    if (const auto ptr = ports.getBufferForAudioOutput (i))
                        std::fill (ptr, ptr + numSteps, 0.0f);
")
orvik_wrapper_install(LV2 juce_audio_plugin_client_LV2.cpp)
