/*
 * Defines the recorder's parameter list and turns a block of normalised values into engine
 * settings. The two halves are tied by position alone: the converter reads value n against
 * descriptor n, so a record that is inserted, removed or moved needs the indices in the converter
 * changed with it.
 */
#include "Core/CTape/TapeParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::tape
{

// The list is a function-local static: the first call builds it and allocates, and later calls
// only return a view of it.
ParameterSpan buildTapeParameterDescriptors()
{
    // Stored by id and order in presets, documents and host automation.
    static const auto list = [] {
        // For an enum the range is 0 to the choice count minus one and the default is an index:
        // Speed has 3 choices, range 0 to 2, and default 1 selects "15 IPS". The defaults equal
        // the initial values in Settings, so change both together.
        const std::vector<ParameterRecord> records = {
            { "input", "Input", "dB", -12.0, 24.0, 0.0, 0, 0, {} },
            { "output", "Output", "dB", -24.0, 12.0, 0.0, 0, 0, {} },
            { "ips", "Speed", "enum", 0.0, 2.0, 1.0, 3, 0, { "7.5 IPS", "15 IPS", "30 IPS" } },
            { "tape", "Tape", "enum", 0.0, 3.0, 1.0, 4, 0, { "250", "456", "900", "GP9" } },
            { "cal", "Cal", "enum", 0.0, 3.0, 1.0, 4, 0, { "+3 dB", "+6 dB", "+7.5 dB", "+9 dB" } },
            { "path", "Path", "enum", 0.0, 3.0, 3.0, 4, 0, { "THRU", "INPUT", "SYNC", "REPRO" } },
            { "bias", "Bias", "V", 0.0, 15.5, 10.18, 0, 0, {} },
            { "hf-record-eq", "HF Record EQ", "position", 0.0, 10.0, 1.8, 0, 0, {} },
            { "auto-cal-enable", "Auto Cal", "enum", 0.0, 1.0, 1.0, 2, 0, { "OFF", "ON" } },
            { "sync-lf", "Sync LF", "position", 0.0, 10.0, 8.8, 0, 0, {} },
            { "sync-hf", "Sync HF", "position", 0.0, 10.0, 3.5, 0, 0, {} },
            { "repro-lf", "Repro LF", "position", 0.0, 10.0, 8.8, 0, 0, {} },
            { "repro-hf", "Repro HF", "position", 0.0, 10.0, 3.5, 0, 0, {} },
            { "emphasis", "Emphasis", "enum", 0.0, 1.0, 0.0, 2, 0, { "NAB", "CCIR" } },
            { "noise", "Noise", "enum", 0.0, 1.0, 0.0, 2, 0, { "OFF", "ON" } },
            { "hum", "Hum", "dB", -25.0, 25.0, 0.0, 0, 0, {} },
            { "hiss", "Hiss", "dB", -25.0, 25.0, 0.0, 0, 0, {} },
            { "hum-frequency", "Hum Frequency", "enum", 0.0, 1.0, 1.0, 2, 0, { "50 Hz", "60 Hz" } },
        };
        return registry::buildParameterDescriptors (records);
    }();
    // The static list outlives the call, so the pointer handed out stays valid after the return.
    return { list.data(), list.size() };
}

// Reads indices 0 to 17 without consulting the count, so the caller must supply at least 18
// values.
Settings convertTapeParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildTapeParameterDescriptors(), values);
    Settings s;
    s.inputDb = read.plain (0);
    s.outputDb = read.plain (1);
    s.speed = read.choice (2);
    s.tape = read.choice (3);
    s.cal = read.choice (4);
    s.path = read.choice (5);
    s.bias = read.plain (6);
    s.hfRecordEq = read.plain (7);
    s.autoCal = read.on (8);
    s.syncLf = read.plain (9);
    s.syncHf = read.plain (10);
    s.reproLf = read.plain (11);
    s.reproHf = read.plain (12);
    s.emphasis = read.choice (13);
    s.noise = read.on (14);
    s.humDb = read.plain (15);
    s.hissDb = read.plain (16);
    s.humFrequency = read.choice (17);
    // Bypass has no record in the list, so it comes in as its own argument.
    s.bypass = bypass;
    return s;
}

} // namespace orvik::tape
