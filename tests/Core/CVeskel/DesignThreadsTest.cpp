#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Core/CVeskel/BandDesign.h"

using namespace orvik::veskel;

namespace
{

Band bell()
{
    Band b;
    b.active = true;
    b.frequency = 1200.0;
    b.gain = 6.0;
    b.q = 1.5;
    b.slope = 48.0;
    return b;
}

// Threads that draw curves (analog only), threads that design with a fit
// grid cache and threads that design plainly, more of them than there are
// slots for switches: every design gets the digitisation its own thread
// asked for, whatever the others do at the same moment.
TEST (DesignThreads, EachThreadKeepsItsOwnSwitches)
{
    BandDesign reference;
    designBandFilter (reference, bell(), false, 48000.0, 0.0);
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 40; ++t)
        threads.emplace_back ([t, &wrong, &reference] {
            FitGridCache grids;
            BandDesign d;
            for (int k = 0; k < 30; ++k)
            {
                if (t % 3 == 0)
                {
                    const AnalogOnlyDesignScope curves;
                    designBandFilter (d, bell(), false, 48000.0, 0.0);
                    // Analog only, unless every slot was taken: then a full
                    // design, which is the same curve at more cost.
                    if (d.sections[0].b0 != 1.0 && d.sections[0].b0 != reference.sections[0].b0)
                        ++wrong;
                }
                else
                {
                    const auto cached = t % 3 == 1 ? std::make_unique<FitGridScope> (grids) : nullptr;
                    designBandFilter (d, bell(), false, 48000.0, 0.0);
                    if (d.sections[0].b0 != reference.sections[0].b0 || d.sections[0].a1 != reference.sections[0].a1)
                        ++wrong;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ (wrong.load(), 0);
    EXPECT_FALSE (analogOnlyDesign());
}

} // namespace
