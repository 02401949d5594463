#include <gtest/gtest.h>

#include <algorithm>

#include "Core/CShadel/ImpulseResponse.h"
#include "Core/CShadel/IrFile.h"
#include "Core/CShadel/ShadelResource.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ModuleTable.h"
#include "tests/support/FakeModules.h"
#include "tests/support/ModuleConformance.h"

using namespace orvik::testing;

namespace
{

// The convolution module prepares without its IR too (wet paths silent):
// every engine the checks prepare must hold the factory IR its default
// resource names.
std::string holdsItsImpulseResponse (orvik::ModuleEngine& engine)
{
    juce::var display (new juce::DynamicObject());
    display.getDynamicObject()->setProperty ("op", "display");
    const auto reply = engine.handleCommand (display, nullptr, 0);
    if (reply.hasProperty ("irMessage"))
        return "prepared without its IR: " + reply["irMessage"].toString().toStdString();
    if (! ((int) reply["forwardFrames"] > 0 && (int) reply["reverseFrames"] > 0))
        return "prepared without forward and reverse IRs";
    return {};
}

// What a module's design makes an exception to the generic checks, by type.
// Every type in the module table with an engine is checked, listed here or
// not.
const ConformanceRow exceptions[] = {
    { .typeId = "c-distress", .flagParameters = { "link" } },
    { .typeId = "c-air", .latencyValues = { { "mid-air", 1.0f } } },
    { .typeId = "c-de-esser", .flagParameters = { "band-mode" } },
    { .typeId = "c-clip", .configurationMessage = "Invalid original C-Shearn configuration" },
    { .typeId = "c-vt-7", .flagParameters = { "mono-link", "in-filter", "out-filter" }, .clampedParameters = { "in-hp", "in-lp", "out-hp", "out-lp" }, .refusalTolerance = 1e-5f },
    { .typeId = "c-la-2a", .latencyValues = { { "mix", 1.0f } }, .flagParameters = { "mode", "stereo-behavior" } },
    { .typeId = "c-la-3a", .latencyValues = { { "mix", 1.0f } }, .flagParameters = { "mode", "stereo-behavior" } },
    // A negative scale is taken as the first choice, as its settings check
    // lets it through (above the list it refuses). "key-link" is the
    // parameter links' switch, which the engine never reads, so no value of
    // it can be refused.
    { .typeId = "c-tune", .flagParameters = { "key-link" }, .clampedParameters = { "scale" } },
    // Input send is ON at index 0 and MUTE at 1: the settings hold it as a flag.
    { .typeId = "c-tape-delay", .flagParameters = { "input-send" } },
    // Its on/off and two-choice items are flags above 0.5; an "audition" out
    // of range selects no band; refused values stay pending while it plays;
    // random values enable bands placed off centre, which mono refuses.
    { .typeId = "c-veskel", .latencyValues = { { "phase.mode", 0.5f } }, .intendedRefusals = { { ValueList::random, 1 } }, .twoStepItemsAreFlags = true, .clampedParameters = { "audition" }, .refusedValuesPlayOn = true, .refusedPreparationUnprepares = true },
    // Its other paths as rows of their own, each mode as the defaults of
    // the checks whose outcome the mode decides: Natural Phase (the bank
    // and the correction), Linear Phase (the convolver), Zero Latency with
    // a spectral band, and Linear Phase with a dynamic band (the spectral
    // path in place of the convolver). Band 1 is a dynamic spectral bell at
    // 0 dB, so that the path is there and the music leaves it alone.
    { .typeId = "c-veskel", .variant = "natural", .modeValues = { { "phase.mode", 0.5f } }, .onlyChecks = { Check::latency, Check::bypass, Check::nonFinite, Check::realtime }, .intendedRefusals = { { ValueList::random, 1 } } },
    { .typeId = "c-veskel", .variant = "linear", .modeValues = { { "phase.mode", 1.0f } }, .onlyChecks = { Check::latency, Check::bypass, Check::nonFinite, Check::realtime }, .intendedRefusals = { { ValueList::random, 1 } } },
    { .typeId = "c-veskel", .variant = "spectral", .modeValues = { { "band.1.enabled", 1.0f }, { "band.1.dynamic", 1.0f }, { "band.1.spectral", 1.0f } }, .onlyChecks = { Check::latency, Check::bypass, Check::nonFinite, Check::realtime }, .intendedRefusals = { { ValueList::random, 1 } } },
    { .typeId = "c-veskel", .variant = "linear_spectral", .modeValues = { { "phase.mode", 1.0f }, { "band.1.enabled", 1.0f }, { "band.1.dynamic", 1.0f } }, .onlyChecks = { Check::latency, Check::bypass, Check::nonFinite, Check::realtime }, .intendedRefusals = { { ValueList::random, 1 } } },
    // Its sync target is held as two flags (pre-delay or decay synced), so no
    // value can leave its range.
    { .typeId = "c-224", .flagParameters = { "sync-target" } },
    // "ducker-mode" is held as a flag ("GENTLE" at index 1), and every index
    // of "sync-target" gives a valid pair of sync flags, so neither can leave
    // its range. A refused preparation plays the built-in defaults, which the
    // converted default list meets only to a float step (the shares and the
    // logarithmic times and frequencies); the two engines measured equal
    // here, and a few float steps of a full-scale sample are allowed.
    { .typeId = "c-glimra", .flagParameters = { "ducker-mode", "sync-target" }, .refusalTolerance = 1e-6f },
    // The wet latency on the INPUT path, whose delay is the tape chain's
    // without its head filters; THRU plays the dry line. A refused
    // preparation leaves the built-in defaults, and the default list's
    // output gain is one float step above 1 (0.0000007 dB), so the two
    // engines play up to that step of a full-scale sample apart.
    { .typeId = "c-tape", .latencyValues = { { "path", 1.0f / 3.0f } }, .refusalTolerance = 2e-7f },
    { .typeId = "c-cl1b", .latencyValues = { { "voicing", 1.0f } }, .latencyTolerance = 2, .flagParameters = { "linking", "voicing" } }, // tolerance: the "Modern" band limit below 88.2 kHz peaks 1-2 samples late and by design is not latency
    // Its adapter prepares whatever it is given; the latency is the mid/side
    // delay, measured with the tape blend and the character model off.
    { .typeId = "c-2mixbus", .latencyValues = { { "2", 0.0f }, { "5", 0.5f } }, .refusesNothingAtPrepare = true },
    // Its three two-choice items are held as flags. Both wet paths are
    // modulated delays around 5 ms (the chorus) and 20 ms (the doubler), an
    // effect rather than latency: the impulse is measured through the dry
    // path, which reports none.
    { .typeId = "c-ce-1", .latencyValues = { { "stereo-routing", 1.0f }, { "mix", 0.0f } }, .flagParameters = { "mode", "stereo-routing", "input-level" } },
    { .typeId = "c-doubler", .latencyValues = { { "mix", 0.0f } } },
    // Timing, voice model and formants are held as flags. Its grain
    // shifters, echo and network are the effect, not latency: the impulse
    // is measured through the dry path, which reports none.
    { .typeId = "c-vorrin", .latencyValues = { { "mix", 0.0f } }, .flagParameters = { "timing", "demon-mode", "preserve-formants" } },
    // The console models' band limit, a second-order low-pass at 25-32 kHz,
    // delays an impulse's peak by 1-2 samples where the kernel runs at the
    // host rate (88.2 kHz and above); the latency itself is 0 there. The
    // channel's MATCHED/VARIED is held as a flag (VARIED at index 1).
    { .typeId = "c-channel", .latencyTolerance = 2, .flagParameters = { "pairing" } },
    { .typeId = "c-mixbus", .latencyTolerance = 2 },
    // The preamp's 40 kHz ultrasonic low-pass delays an impulse's peak by
    // 1-2 samples where the kernel runs at the host rate (88.2 kHz and
    // above); the latency itself is 0 there. Polarity and mic impedance are
    // held as flags (INVERTED and LO at index 1).
    { .typeId = "c-1073", .latencyTolerance = 2, .flagParameters = { "phase", "mic-z" } },
    // The PSOLA voices are pitch-shifted grains, not a delayed impulse: the
    // latency is the dry path's, measured with mix 0.
    { .typeId = "c-voices", .latencyValues = { { "mix", 0.0f } } },
    // As the ensemble, measured with mix 0. "key-set" (YES at index 1) and
    // the directions (BELOW at 1) are held as flags; "key-link" is a flag
    // too (anything but OFF links), and "linked-notes" is read only while
    // it is ON, which the defaults leave OFF.
    { .typeId = "c-harmony", .latencyValues = { { "mix", 0.0f } },
      .flagParameters = { "key-link", "key-set", "voice.1.direction", "voice.2.direction", "voice.3.direction", "voice.4.direction", "linked-notes" } },
    // Its wet path peaks wherever its IR does, which is no delay: the
    // latency is the dry signal's (late by the PRE-VERB anticipation), so
    // the impulse is measured with the mix at 0. Each preparation loads,
    // transforms and partitions the IR for four engines (0.1 s at 44.1 kHz,
    // 0.25 s at 192 kHz), so the declared check probes the parameters at two
    // rates of the two rate families.
    { .typeId = "c-shadel", .latencyValues = { { "mix", 0.0f } }, .preparedInFull = &holdsItsImpulseResponse,
      .declaredProbeRates = { 44100.0, 96000.0 } },
};

std::vector<ConformanceRow> allRows()
{
    // The harness's own fake first; its latency parameter stays undeclared so
    // that rack tests can send it a latency change.
    std::vector<ConformanceRow> rows { { .typeId = "test-gain", .displayName = fakeDisplayName, .undeclaredLatencyParameters = { "latency" } } };
    for (const auto* module : orvik::registry::moduleRows())
    {
        if (module->createEngine == nullptr)
            continue;
        const std::string typeId (module->entry.typeId);
        bool listed = false;
        for (const auto& exception : exceptions)
            if (exception.typeId == typeId)
            {
                rows.push_back (exception);
                listed = true;
            }
        if (! listed)
            rows.push_back ({ .typeId = typeId });
    }
    for (auto& row : rows)
        row.name = conformanceName (row.typeId) + (row.variant.empty() ? "" : "_" + row.variant);
    return rows;
}

const std::vector<ConformanceRow>& rows()
{
    static const auto list = allRows();
    return list;
}

TEST (ModuleConformanceTable, EveryExceptionNamesATypeWithAnEngine)
{
    for (const auto& exception : exceptions)
    {
        const auto* module = orvik::registry::findModuleRow (exception.typeId);
        EXPECT_TRUE (module != nullptr && module->createEngine != nullptr) << exception.typeId;
    }
}

// The conformance binary prepares convolution modules from the factory IRs
// the build puts beside it; a missing or altered one would leave them in
// their reduced state.
TEST (ModuleConformanceTable, FactoryImpulseResponsesAreBesideTheBinary)
{
    const auto folder = orvik::shadel::factoryIrFolder ({});
    for (const auto& ir : orvik::shadel::kFactoryIrs)
    {
        juce::MemoryBlock bytes;
        ASSERT_EQ (orvik::shadel::readWholeFile (folder.getChildFile (ir.fileName), orvik::shadel::maxIrFileBytes, bytes),
                   orvik::shadel::FileRead::ok)
            << ir.fileName;
        EXPECT_EQ (orvik::shadel::sha256Hex (bytes), ir.sha256) << ir.fileName;
    }
}

struct ConformanceCase
{
    const ConformanceRow* row;
    Check check;
};

void PrintTo (const ConformanceCase& c, std::ostream* os)
{
    *os << c.row->typeId << " " << checkName (c.check);
}

class ModuleConformance : public ::testing::TestWithParam<ConformanceCase>
{
};

TEST_P (ModuleConformance, Passes)
{
    const auto& [row, check] = GetParam();
    const auto outcome = runConformanceCheck (*row, check);
    if (outcome.skipped)
        GTEST_SKIP() << outcome.skipReason;
    for (const auto& failure : outcome.failures)
        ADD_FAILURE() << row->typeId << " " << checkName (check) << ": " << failure;
}

std::vector<ConformanceCase> allCases()
{
    std::vector<ConformanceCase> cases;
    for (const auto& row : rows())
        for (const auto check : allChecks)
            if (row.onlyChecks.empty() || std::find (row.onlyChecks.begin(), row.onlyChecks.end(), check) != row.onlyChecks.end())
                cases.push_back ({ &row, check });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (Modules, ModuleConformance, ::testing::ValuesIn (allCases()),
                          [] (const auto& info) { return info.param.row->name + "_" + checkName (info.param.check); });

} // namespace
