/*
 * Checks the factory impulse responses in three places: the copies in the source tree, the copies
 * beside the running binary, and a fresh rendering by the synthesis functions. The first test
 * hashes raw bytes, the second goes through loadImpulseResponse and measures the decoded sound,
 * and the third compares decoded samples. An audible change to a design therefore needs its WAV
 * file and its digest in kFactoryIrs changed with it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Core/CShadel/ImpulseResponse.h"
#include "Core/CShadel/IrFile.h"
#include "Core/CShadel/ShadelResource.h"
#include "tools/shadel-irs/IrSynthesis.h"

using namespace orvik::shadel;

namespace
{

// Points into the source tree, not beside the binary, so an outdated build copy cannot hide a
// changed file.
juce::File committed (const FactoryIr& row)
{
    return juce::File (ORVIK_SOURCE_DIR).getChildFile ("Core/CShadel/irs").getChildFile (row.fileName);
}

} // namespace

TEST (FactoryIrs, CommittedFilesHaveTheCompiledDigests)
{
    for (const auto& row : kFactoryIrs)
    {
        juce::MemoryBlock bytes;
        ASSERT_EQ (readWholeFile (committed (row), maxIrFileBytes, bytes), FileRead::ok) << row.fileName;
        EXPECT_EQ (sha256Hex (bytes), juce::String (row.sha256)) << row.fileName;
    }
}

TEST (FactoryIrs, LoadFromBesideTheBinaryWithinTheLimits)
{
    // The build copies them beside every binary that prepares the module.
    const auto folder = factoryIrFolder ({});
    for (const auto& row : kFactoryIrs)
    {
        ImpulseResponse ir;
        const auto result = loadImpulseResponse (ir, folder.getChildFile (row.fileName), row.assetId, row.sha256);
        ASSERT_TRUE (result.wasOk()) << row.fileName << ": " << result.getErrorMessage();
        EXPECT_EQ (ir.assetId, juce::String (row.assetId));
        EXPECT_LE (ir.paths.getNumSamples(), 4.0 * ir.sampleRate) << row.fileName;

        // A space decays: its last quarter holds a small part of its first.
        const int quarter = ir.paths.getNumSamples() / 4;
        double first = 0.0, last = 0.0, peak = 0.0;
        for (int p = 0; p < numIrPaths; ++p)
            for (int i = 0; i < quarter; ++i)
            {
                first += std::pow (ir.paths.getSample (p, i), 2.0);
                // Integer division may leave up to three samples out: with 10 samples, quarter is
                // 2 and this reads samples 6 and 7, so the index stays inside the buffer.
                last += std::pow (ir.paths.getSample (p, 3 * quarter + i), 2.0);
                peak = std::max (peak, (double) std::abs (ir.paths.getSample (p, i)));
            }
        // The sums are energies over all paths, so one hundredth means at least 20 dB down.
        EXPECT_LT (last, 0.01 * first) << row.fileName;
        EXPECT_LT (peak, 1.0) << row.fileName;
    }
    // The true-stereo hall feeds its cross paths; the others do not.
    ImpulseResponse hall;
    // The hall is picked by its position, so reordering kFactoryIrs means changing this index.
    ASSERT_TRUE (loadImpulseResponse (hall, folder.getChildFile (kFactoryIrs[2].fileName), kFactoryIrs[2].assetId, kFactoryIrs[2].sha256).wasOk());
    EXPECT_GT (hall.paths.getMagnitude (pathLR, 0, hall.paths.getNumSamples()), 0.0f);
    EXPECT_GT (hall.paths.getMagnitude (pathRL, 0, hall.paths.getNumSamples()), 0.0f);
}

TEST (FactoryIrs, TheToolStillWritesThem)
{
    // Rendered again and compared sample by sample: a maths library that
    // rounds one last bit differently may move a sample by one step of the
    // 24-bit grid, nothing more.
    const double step = 1.0 / 8388608.0;
    for (int i = 0; i < numFactoryIrs; ++i)
    {
        const auto& design = synthesis::factorySpaces[i];
        // Both tables are walked with one index, so they must list the spaces in the same order.
        ASSERT_STREQ (design.fileName, kFactoryIrs[i].fileName);
        const auto rendered = synthesis::encodeWav (synthesis::renderSpace (design));
        juce::MemoryBlock stored;
        ASSERT_EQ (readWholeFile (committed (kFactoryIrs[i]), maxIrFileBytes, stored), FileRead::ok);

        IrWavReader a, b;
        ASSERT_TRUE (a.open (rendered));
        ASSERT_TRUE (b.open (stored));
        // The loop below indexes both buffers by the bounds of x, so the shapes must agree first.
        ASSERT_EQ (a.channels(), b.channels());
        ASSERT_EQ (a.length(), b.length());
        ASSERT_EQ (a.sampleRate(), b.sampleRate());
        juce::AudioBuffer<float> x, y;
        ASSERT_TRUE (a.readAll (x));
        ASSERT_TRUE (b.readAll (y));
        double largest = 0.0;
        for (int c = 0; c < x.getNumChannels(); ++c)
            for (int s = 0; s < x.getNumSamples(); ++s)
                largest = std::max (largest, std::abs ((double) x.getSample (c, s) - y.getSample (c, s)));
        // The extra hundredth absorbs rounding in the comparison; a difference of two steps still
        // fails.
        EXPECT_LE (largest, step * 1.01) << design.fileName;
    }
}
