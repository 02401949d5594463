#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvik
{
class ModuleEngine;
}

namespace orvik::testing
{

// The parameter lists every row is checked with.
enum class ValueList
{
    defaults,
    minima,
    maxima,
    random // the real-time check's list of random grid values
};

// A refusal the module's design intends (for example a mono rule).
struct IntendedRefusal
{
    ValueList list;
    int numChannels;
};

enum class Check
{
    latency,   // reported latency equals the measured delay of an impulse
    bypass,    // module bypass is the input delayed by exactly the latency
    nonFinite, // NaN, infinities and +-100 in give finite out, processing goes on
    extremes,  // defaults, minima and maxima prepare and process
    refusal,   // bad counts and out-of-range settings are refused, applying nothing (or,
               // for a module that refuses nothing at prepare, play on finite)
    realtime,  // process, with every list, makes no allocation, lock or blocking call
    declared   // the row's key detector and latency parameters are the engine's
};

// One module type in the conformance harness. Every type in the module table
// with an engine joins by itself (tests/engine/ModuleConformanceTest.cpp);
// its entry there holds only what its design makes an exception.
struct ConformanceRow
{
    std::string name;   // test-name suffix
    std::string typeId;

    // A second row of a type that plays its other modes: a name suffix,
    // the values laid over the defaults in every check of the row (for
    // the latency, bypass, non-finite and real-time checks as the type's
    // defaults), and the checks it runs (all when empty).
    std::string variant;
    std::vector<std::pair<std::string, float>> modeValues;
    std::vector<Check> onlyChecks;

    // Normalised values, by parameter id, laid over the defaults for the
    // wet-path latency measurement (mix at 100 %, for example).
    std::vector<std::pair<std::string, float>> latencyValues;
    // False where the wet path is too nonlinear or dispersive for an impulse
    // to show its delay; bypass alignment is checked regardless.
    bool measureWetLatency = true;
    float impulseAmplitude = 0.01f;
    int latencyTolerance = 0;

    std::vector<IntendedRefusal> intendedRefusals;

    // The preparation refusal text; empty means "Invalid <display name>
    // configuration" from the catalogue.
    std::string configurationMessage;
    // Fakes are outside the catalogue and name their display name here.
    std::string displayName;

    // Two-choice parameters other than OFF/ON that the settings hold as a
    // flag (index 1 is true, anything else false), so that, like an OFF/ON
    // switch, no value can leave their range.
    std::vector<std::string> flagParameters;

    // Every OFF/ON item of unit "boolean" and every two-choice item is read
    // as "above 0.5", so, like an OFF/ON switch, no value can leave its
    // range: a rule of the type's converter rather than a list of ids.
    bool twoStepItemsAreFlags = false;

    // Parameters whose converter clamps the real value into its range by
    // design, so no normalised value can take the settings out of it.
    std::vector<std::string> clampedParameters;

    // Largest sample difference allowed between an engine that refused a
    // preparation and one that never saw the refused list. 0 means exact;
    // only engines that fall back to built-in defaults, which the default
    // list reproduces only to float rounding, need more.
    float refusalTolerance = 0.0f;

    // Values refused at process are kept pending while the engine plays on
    // with what it accepted, instead of the block being refused: the check
    // then compares with an engine that never saw them.
    bool refusedValuesPlayOn = false;

    // A refused preparation leaves the engine unprepared, refusing every
    // block, instead of playing on with what it had.
    bool refusedPreparationUnprepares = false;

    // Parameters that move the latency without their row declaring it (the
    // fakes, whose latency changes tests want to reach the engine).
    std::vector<std::string> undeclaredLatencyParameters;

    // The module refuses nothing at preparation (its adapter never fails
    // there). The refusal check then asks instead that a wrong value count,
    // or a channel count other than the prepared one, make process return
    // false with the block as it came in and nothing applied, and that a
    // list with a value out of range play on, finite. The other fields keep
    // their meaning.
    bool refusesNothingAtPrepare = false;

    // Asked of every engine a check has prepared: an engine that can
    // prepare in a reduced state (the convolution module without its IR)
    // says here what shows it prepared in full. Empty when it did, else why
    // not; the check then fails instead of passing on the reduced state.
    std::function<std::string (ModuleEngine&)> preparedInFull;

    // The rates the declared check probes every parameter's latency at
    // (empty: every conformance rate), for a type whose every preparation
    // is dear.
    std::vector<double> declaredProbeRates;
};

const char* checkName (Check check);
inline constexpr Check allChecks[] = { Check::latency, Check::bypass, Check::nonFinite, Check::extremes,
                                       Check::refusal, Check::realtime, Check::declared };

struct CheckOutcome
{
    bool skipped = false;
    std::string skipReason;
    std::vector<std::string> failures;

    bool passed() const { return failures.empty(); }
};

// Rates and channel counts every check runs at.
inline constexpr double conformanceRates[] = { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };
inline constexpr int conformanceChannels[] = { 1, 2 };

CheckOutcome runConformanceCheck (const ConformanceRow& row, Check check);

// The name a type's cases carry: its id with '-' as '_' ("c_1176").
std::string conformanceName (const std::string& typeId);

} // namespace orvik::testing
