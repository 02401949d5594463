/*
 * Defines the tape echo's controls and turns their normalised values into the unit's settings. The
 * descriptor list and the converter are bound by position alone: the converter reads value n with
 * the range of record n. Reordering, inserting or removing a record therefore means renumbering
 * the reads below it.
 */
#include "Core/C201/Echo201Parameters.h"

#include <vector>

#include "Core/SyncDivisions.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::tapeecho
{

ParameterSpan buildEcho201ParameterDescriptors()
{
    // The first call builds the list and allocates; later calls only return a view of it. That
    // first call has to come before the audio thread converts anything.
    static const auto list = [] {
        // Choices count from 0 while the labels count from 1: the default 3.0 selects "4: H2+3".
        const juce::StringArray modes { "1: H1",       "2: H2",        "3: H3",         "4: H2+3",
                                        "5: H1 +REV",  "6: H2 +REV",   "7: H3 +REV",    "8: H1+2 +REV",
                                        "9: H2+3 +REV", "10: H1+3 +REV", "11: H1+2+3 +REV", "12: REVERB" };
        const juce::StringArray offOn { "OFF", "ON" };
        // clang-format off
        const std::vector<ParameterRecord> records = {
            { "mode",                 "Mode",                 "enum", 0.0,   11.0,  3.0,  12, 0, modes },
            { "repeat-rate",          "Repeat Rate",          "%",    0.0,   100.0, 50.0, 0,  0, {} },
            { "intensity",            "Intensity",            "%",    0.0,   100.0, 35.0, 0,  0, {} },
            { "echo-volume",          "Echo Volume",          "%",    0.0,   100.0, 40.0, 0,  0, {} },
            { "reverb-volume",        "Reverb Volume",        "%",    0.0,   100.0, 15.0, 0,  0, {} },
            { "bass",                 "Bass",                 "dB",   -12.0, 12.0,  0.0,  0,  0, {} },
            { "treble",               "Treble",               "dB",   -12.0, 12.0,  0.0,  0,  0, {} },
            { "input-volume",         "Input Volume",         "dB",   -20.0, 20.0,  0.0,  0,  0, {} },
            { "tape-movement",        "Tape Movement",        "%",    0.0,   100.0, 10.0, 0,  0, {} },
            { "spring-tone",          "Spring Tone",          "%",    0.0,   100.0, 50.0, 0,  0, {} },
            { "output",               "Output",               "dB",   -20.0, 20.0,  0.0,  0,  0, {} },
            { "spring-predelay",      "Spring Predelay",      "ms",   0.0,   250.0, 0.0,  0,  0, {} },
            { "sync",                 "Sync",                 "enum", 0.0,   1.0,   0.0,  2,  0, offOn },
            { "sync-division",        "Beat",                 "enum", 0.0,   17.0,  10.0, 18, 0, syncDivisionChoices() },
            { "spring-predelay-sync", "Spring Predelay Sync", "enum", 0.0,   1.0,   0.0,  2,  0, offOn },
            { "spring-division",      "Spring Beat",          "enum", 0.0,   17.0,  4.0,  18, 0, syncDivisionChoices() },
        };
        // clang-format on
        return registry::buildParameterDescriptors (records);
    }();
    // The span points into the static list, so it stays valid after the call.
    return { list.data(), list.size() };
}

// Bypass comes from the caller because it has no record in the list. The count is not checked
// here, so the caller must supply a value for all 16 positions.
Settings convertEcho201Parameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildEcho201ParameterDescriptors(), values);

    Settings s;
    s.headMode = read.choice (0);
    s.repeatRate = read.percent (1);
    s.feedback = read.percent (2);
    s.echoLevel = read.percent (3);
    s.reverbLevel = read.percent (4);
    s.bassDb = read.plain (5);
    s.trebleDb = read.plain (6);
    s.inputDb = read.plain (7);
    // The reads follow the settings' order and not the list's: output is record 10, read here
    // before tape movement, record 8.
    s.outputDb = read.plain (10);
    s.tapeMovement = read.percent (8);
    // This and the pans, input send, wet solo and mix below have no control. With the mix fixed at
    // 1, the balance is left to the echo and reverb levels.
    s.tapeWear = 0.35f;
    s.springTone = read.percent (9);
    s.springPredelayMs = read.plain (11);
    s.echoPan = 0.0f;
    s.reverbPan = 0.0f;
    s.inputSend = true;
    s.wetSolo = false;
    s.mix = 1.0f;
    s.sync = read.on (12);
    s.syncDivision = read.choice (13);
    s.springSync = read.on (14);
    s.springDivision = read.choice (15);
    s.bypass = bypass;
    return s;
}

} // namespace orvik::tapeecho
