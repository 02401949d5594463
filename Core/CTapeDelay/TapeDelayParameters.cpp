/*
 * Defines the tape delay's parameter list and turns an array of values in that list's order into
 * the unit's settings. Row order is the contract between the two functions: the conversion picks a
 * parameter by its row number, from 0 for the head mode to 19 for the mix. Inserting or moving a
 * row therefore means renumbering the reads that follow it. The conversion builds its reader on
 * the same list, so ranges and choice counts are stated once.
 */
#include "Core/CTapeDelay/TapeDelayParameters.h"

#include <limits>
#include <vector>

#include "Core/SyncDivisions.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::tapeecho
{

// The static is filled on the first call, which allocates; later calls hand out the same storage,
// so the returned span stays valid while the program runs. Calling it before audio starts keeps
// that allocation off the audio thread.
ParameterSpan buildTapeDelayParameterDescriptors()
{
    // In an "enum" row the maximum is the number of choices less one, as in 11.0 with 12 or 17.0
    // with 18, so syncDivisionChoices() has to yield 18 names.
    static const auto list = [] {
        const juce::StringArray modes { "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "REVERB" };
        const juce::StringArray offOn { "OFF", "ON" };
        // clang-format off
        const std::vector<ParameterRecord> records = {
            { "head-select",          "Head Select",          "enum", 0.0,    11.0,  3.0,   12, 0, modes },
            { "delay",                "Echo Rate",            "%",    0.0,    100.0, 50.0,  0,  0, {} },
            { "feedback",             "Feedback",             "%",    0.0,    100.0, 35.0,  0,  0, {} },
            { "echo-level",           "Echo Level",           "%",    0.0,    100.0, 40.0,  0,  0, {} },
            { "reverb-level",         "Reverb Level",         "%",    0.0,    100.0, 15.0,  0,  0, {} },
            { "input",                "Input",                "dB",   -20.0,  20.0,  0.0,   0,  0, {} },
            { "echo-pan",             "Echo Pan",             "%",    -100.0, 100.0, 0.0,   0,  0, {} },
            { "reverb-pan",           "Reverb Pan",           "%",    -100.0, 100.0, 0.0,   0,  0, {} },
            { "bass",                 "Bass",                 "dB",   -12.0,  12.0,  0.0,   0,  0, {} },
            { "treble",               "Treble",               "dB",   -12.0,  12.0,  0.0,   0,  0, {} },
            { "tape-age",             "Tape Age",             "enum", 0.0,    2.0,   1.0,   3,  0, { "NEW", "USED", "OLD" } },
            { "input-send",           "Input Send",           "enum", 0.0,    1.0,   0.0,   2,  0, { "ON", "MUTE" } },
            { "wet-solo",             "Wet Solo",             "enum", 0.0,    1.0,   0.0,   2,  0, offOn },
            { "output",               "Output",               "dB",   -20.0,  20.0,  0.0,   0,  0, {} },
            { "spring-predelay",      "Spring Predelay",      "ms",   0.0,    250.0, 0.0,   0,  0, {} },
            { "sync",                 "Sync",                 "enum", 0.0,    1.0,   0.0,   2,  0, offOn },
            { "sync-division",        "Beat",                 "enum", 0.0,    17.0,  10.0,  18, 0, syncDivisionChoices() },
            { "spring-predelay-sync", "Spring Predelay Sync", "enum", 0.0,    1.0,   0.0,   2,  0, offOn },
            { "spring-division",      "Spring Beat",          "enum", 0.0,    17.0,  4.0,   18, 0, syncDivisionChoices() },
            { "mix",                  "Mix",                  "%",    0.0,    100.0, 100.0, 0,  0, {} },
        };
        // clang-format on
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

// values must reach at least index 19, since the rows are read without consulting the count.
Settings convertTapeDelayParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildTapeDelayParameterDescriptors(), values);

    // The tape age sets movement and wear together. An index off the table
    // gives values the unit refuses.
    struct Age
    {
        float movement, wear;
    };
    constexpr Age ages[] = { { 0.05f, 0.0f }, { 0.15f, 0.5f }, { 0.40f, 1.0f } };
    // NaN fails the ordered comparisons of a range check, whereas clamping the index would quietly
    // select a neighbouring age.
    constexpr float refused = std::numeric_limits<float>::quiet_NaN();
    const int age = read.choice (10);
    const Age tape = age >= 0 && age < 3 ? ages[age] : Age { refused, refused };

    Settings s;
    s.headMode = read.choice (0);
    s.repeatRate = read.percent (1);
    s.feedback = read.percent (2);
    s.echoLevel = read.percent (3);
    s.reverbLevel = read.percent (4);
    s.bassDb = read.plain (8);
    s.trebleDb = read.plain (9);
    s.inputDb = read.plain (5);
    s.outputDb = read.plain (13);
    s.tapeMovement = tape.movement;
    s.tapeWear = tape.wear;
    // The spring tone has no row in the list, so it is fixed here.
    s.springTone = 0.5f;
    s.springPredelayMs = read.plain (14);
    s.echoPan = read.percent (6);
    s.reverbPan = read.percent (7);
    // Choice 0 of this row is "ON" and 1 is "MUTE", the reverse of the OFF/ON rows, hence the
    // comparison with 0 instead of read.on.
    s.inputSend = read.choice (11) == 0;
    s.wetSolo = read.on (12);
    s.mix = read.percent (19);
    s.sync = read.on (15);
    s.syncDivision = read.choice (16);
    s.springSync = read.on (17);
    s.springDivision = read.choice (18);
    s.bypass = bypass;
    return s;
}

} // namespace orvik::tapeecho
