#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "Core/CEqp1a/PassiveNetwork.h"

// The network's sections and knob maps, measured as levels of the analog
// sections (not through the engine, whose 5 Hz high-pass and output section
// would add their own share).

using namespace orvik;
using namespace orvik::eqp1a;

namespace
{

const PassiveNetwork& net()
{
    return passiveNetwork();
}

constexpr int cps60 = 2, kcs10 = 1;

double naturalFrequency (const AnalogSection& s)
{
    return std::sqrt (s.den0);
}

// The largest level between lo and hi Hz, and where it is, searched in
// steps of 0.02 %.
std::pair<double, double> peakOf (const AnalogSection& s, double lo, double hi)
{
    double best = -1e9, at = lo;
    for (double f = lo; f <= hi; f *= 1.0002)
        if (const double level = sectionLevel (s, f); level > best)
        {
            best = level;
            at = f;
        }
    return { best, at };
}

TEST (PassiveNetwork, EachKnobAtTenReachesItsLevel)
{
    struct Case
    {
        const char* name;
        std::function<void (Settings&)> set;
        std::function<double (const NetworkSections&)> probe;
        double expectedDb;
    };
    const Case cases[] = {
        { "low boost, 60 CPS, at 10 Hz", [] (Settings& s) { s.lowFrequency = cps60; s.lowBoost = 10.0f; },
          [] (const NetworkSections& n) { return sectionLevel (n[0], 10.0); }, 13.5 },
        { "low atten, 60 CPS, at 10 Hz", [] (Settings& s) { s.lowFrequency = cps60; s.lowAtten = 10.0f; },
          [] (const NetworkSections& n) { return sectionLevel (n[1], 10.0); }, -17.5 },
        { "high boost, 8 KCS, bandwidth 0, at its centre", [] (Settings& s) { s.highBoost = 10.0f; s.bandwidth = 0.0f; },
          [] (const NetworkSections& n) { return sectionLevel (n[2], naturalFrequency (n[2])); }, 18.0 },
        { "high atten, 10 KCS, both sections at 20 kHz", [] (Settings& s) { s.attenFrequency = kcs10; s.highAtten = 10.0f; },
          [] (const NetworkSections& n) { return sectionLevel (n[3], 20000.0) + sectionLevel (n[4], 20000.0); }, -16.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Settings s;
        c.set (s);
        // The maps interpolate each level curve sampled at quarter steps of
        // the internal value, so the top lands within a few thousandths of
        // a dB of its target (measured: at most 0.001 dB).
        EXPECT_NEAR (c.probe (net().networkSections (s)), c.expectedDb, 0.005);
    }

    // "About 7.9 kHz".
    Settings s;
    s.highBoost = 10.0f;
    s.bandwidth = 0.0f;
    EXPECT_NEAR (naturalFrequency (net().networkSections (s)[2]), 7900.0, 50.0);
}

TEST (PassiveNetwork, BoostAndAttenuationAtOneLowCornerMakeAShelfWithADip)
{
    Settings s;
    s.lowFrequency = cps60;
    s.lowBoost = 10.0f;
    s.lowAtten = 10.0f;
    const auto sections = net().networkSections (s);
    struct Case
    {
        double hz, expectedDb;
    };
    for (const auto& c : { Case { 10.0, 11.9 }, Case { 100.0, 7.9 }, Case { 500.0, -5.5 } })
    {
        SCOPED_TRACE (c.hz);
        // The figures are given to one decimal (measured 11.856, 7.888 and
        // -5.534 dB).
        EXPECT_NEAR (sectionLevel (sections[0], c.hz) + sectionLevel (sections[1], c.hz), c.expectedDb, 0.05);
    }
}

TEST (PassiveNetwork, AtFullHighBoostEveryCentrePeaksAtTheReferenceLevel)
{
    // Only where the full-boost sections were fitted, at bandwidth 0 and 10
    // (at 5 the centres peak 1.6 dB above the reference).
    const double centreHz[numHighFrequencies] = { 3000, 4000, 5000, 8000, 10000, 12000, 16000 };
    for (const float bandwidth : { 0.0f, 10.0f })
    {
        Settings s;
        s.highBoost = 10.0f;
        s.bandwidth = bandwidth;
        s.highFrequency = referenceHighFrequency;
        const double reference = peakOf (net().networkSections (s)[2], 5000.0, 12000.0).first;
        for (int centre = 0; centre < numHighFrequencies; ++centre)
        {
            SCOPED_TRACE (::testing::Message() << "bandwidth " << bandwidth << ", centre " << centreHz[centre]);
            s.highFrequency = centre;
            const auto [peak, at] = peakOf (net().networkSections (s)[2], 0.5 * centreHz[centre], 1.5 * centreHz[centre]);
            // Measured: within 0.007 dB of the reference's peak.
            EXPECT_NEAR (peak, reference, 0.01);
            // Each choice peaks near its nominal centre (measured: "16 KCS"
            // 3.8 % low, the others closer).
            EXPECT_NEAR (at / centreHz[centre], 1.0, 0.05);
        }
    }
}

TEST (PassiveNetwork, KnobsAtZeroLeaveOnlyTheOutputSection)
{
    for (int low = 0; low < numLowFrequencies; ++low)
        for (int high = 0; high < numHighFrequencies; ++high)
            for (int atten = 0; atten < numAttenFrequencies; ++atten)
                for (const float bandwidth : { 0.0f, 5.0f, 10.0f })
                {
                    Settings s;
                    s.lowFrequency = low;
                    s.highFrequency = high;
                    s.attenFrequency = atten;
                    s.bandwidth = bandwidth;
                    const auto sections = net().networkSections (s);
                    for (int k = 0; k < 5; ++k)
                    {
                        SCOPED_TRACE (::testing::Message() << low << " " << high << " " << atten << " " << bandwidth << " section " << k);
                        EXPECT_EQ (sections[(std::size_t) k].num2, 1.0);
                        EXPECT_EQ (sections[(std::size_t) k].num1, sections[(std::size_t) k].den1);
                        EXPECT_EQ (sections[(std::size_t) k].num0, sections[(std::size_t) k].den0);
                    }
                    const auto& out = sections[5];
                    EXPECT_EQ (out.num2, 0.91901854);
                    EXPECT_EQ (out.num1, 39321.474);
                    EXPECT_EQ (out.num0, 769269232.366);
                    EXPECT_EQ (out.den1, 41991.615);
                    EXPECT_EQ (out.den0, 769596703.459);
                }
}

TEST (PassiveNetwork, FrequencyChoicesMoveTheCorners)
{
    // The network's scale rows written again: each choice's sections are the
    // "60 CPS" / "10 KCS" ones with every corner moved by its factor, the
    // low attenuation's factor gliding from e towards z with the boost.
    struct LowRow
    {
        double d, e, z;
    };
    const LowRow lowRows[numLowFrequencies] = {
        { 0.22638246, 0.23960836, 0.26818898 },
        { 0.52895406, 0.41371206, 0.46305989 },
        { 1, 1, 1 },
        { 1.6435587, 1.7671968, 1.7094251 },
    };
    const double attenScales[numAttenFrequencies] = { 0.49913101, 1, 1.9394206 };

    Settings base;
    base.lowFrequency = cps60;
    base.attenFrequency = kcs10;
    base.lowBoost = 10.0f;
    base.lowAtten = 7.0f;
    base.highAtten = 8.0f;
    base.highBoost = 4.0f;
    const auto reference = net().networkSections (base);
    const double c = mapKnob (net().lowBoostMap, 10.0) / 8.0;
    for (int low = 0; low < numLowFrequencies; ++low)
    {
        SCOPED_TRACE (::testing::Message() << "low frequency " << low);
        Settings s = base;
        s.lowFrequency = low;
        const auto sections = net().networkSections (s);
        const auto& row = lowRows[low];
        const double g = row.e * std::pow (row.z / row.e, c);
        for (const double hz : { 10.0, 60.0, 300.0 })
        {
            EXPECT_NEAR (sectionLevel (sections[0], hz * row.d), sectionLevel (reference[0], hz), 1e-9);
            EXPECT_NEAR (sectionLevel (sections[1], hz * g), sectionLevel (reference[1], hz), 1e-9);
        }
    }
    for (int atten = 0; atten < numAttenFrequencies; ++atten)
    {
        SCOPED_TRACE (::testing::Message() << "atten frequency " << atten);
        Settings s = base;
        s.attenFrequency = atten;
        const auto sections = net().networkSections (s);
        for (const double hz : { 5000.0, 12000.0, 20000.0 })
            for (const int k : { 3, 4 })
                EXPECT_NEAR (sectionLevel (sections[(std::size_t) k], hz * attenScales[atten]),
                             sectionLevel (reference[(std::size_t) k], hz), 1e-9);
    }
}

TEST (PassiveNetwork, KnobMapsRiseAndTheirEndsAreExact)
{
    for (const auto* map : { &net().lowBoostMap, &net().lowAttenMap, &net().highBoostMap, &net().highAttenMap })
    {
        EXPECT_EQ ((*map)[0], 0.0);
        EXPECT_LE ((*map)[32], 8.0);
        for (int i = 1; i <= 32; ++i)
            EXPECT_GE ((*map)[(std::size_t) i], (*map)[(std::size_t) i - 1]) << i;

        // Knob 10 takes the last segment at fraction 1; a knob beyond the
        // range, or NaN, is held to an end.
        EXPECT_EQ (mapKnob (*map, 10.0), (*map)[32]);
        EXPECT_EQ (mapKnob (*map, 11.0), (*map)[32]);
        EXPECT_EQ (mapKnob (*map, -1.0), (*map)[0]);
        EXPECT_EQ (mapKnob (*map, std::nan ("")), (*map)[0]);
        // Point i sits at knob 1.25 i / 4, and between points the map is
        // linear.
        EXPECT_DOUBLE_EQ (mapKnob (*map, 1.25 * 13 / 4), (*map)[13]);
        EXPECT_DOUBLE_EQ (mapKnob (*map, 1.25 * 13.5 / 4), 0.5 * ((*map)[13] + (*map)[14]));
    }
}

TEST (PassiveNetwork, SectionsBetweenTablePointsAreGeometricMeans)
{
    const auto coefficients = [] (const AnalogSection& s) {
        return std::array<double, 5> { s.num2, s.num1, s.num0, s.den1, s.den0 };
    };
    // One axis: halfway between u = 2 and 3.
    {
        const auto mid = coefficients (net().lowBoostSection (2.5));
        const auto a = coefficients (net().lowBoostSection (2.0)), b = coefficients (net().lowBoostSection (3.0));
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR (mid[(std::size_t) i], std::sqrt (a[(std::size_t) i] * b[(std::size_t) i]), 1e-12 * mid[(std::size_t) i]) << i;
    }
    // Two axes: boost 1 between rows 0 and 2, atten 3 between columns 2 and 4.
    {
        const auto mid = coefficients (net().lowAttenSection (1.0, 3.0));
        const auto a = coefficients (net().lowAttenSection (0.0, 2.0)), b = coefficients (net().lowAttenSection (0.0, 4.0));
        const auto c = coefficients (net().lowAttenSection (2.0, 2.0)), d = coefficients (net().lowAttenSection (2.0, 4.0));
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_NEAR (mid[i], std::pow (a[i] * b[i] * c[i] * d[i], 0.25), 1e-12 * mid[i]) << i;
    }
}

} // namespace
