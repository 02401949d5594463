#include <cmath>
#include <complex>
#include <numbers>

#include "tests/Core/CConsole/PlainConsole.h"
#include "tests/plugin/LinkTestSupport.h"
#include "tests/support/Signals.h"

// Group links between console modules that play through their own engines:
// what the link carries must reach the sound, not only the parameter.

namespace orvik::testing
{
namespace
{

constexpr double rate = 48000.0;
constexpr double amplitude = 0.001; // small enough that the level term alone sets the gain

// A processor that plays a 1 kHz sine on, block by block, so that its output
// can be measured before and after something else moves.
struct SinePlayer
{
    std::unique_ptr<PluginProcessor> processor;
    long long position = 0;

    // Plays seconds of the sine and returns its gain in dB over the last
    // half, after the engine's 30 ms gain ramp and 10 ms filter glide.
    double play (double seconds)
    {
        const int length = (int) (seconds * rate);
        std::vector<std::vector<float>> signal (2, std::vector<float> ((std::size_t) length));
        for (int i = 0; i < length; ++i)
            signal[0][(std::size_t) i] = signal[1][(std::size_t) i]
                = (float) (amplitude * std::sin (2.0 * std::numbers::pi * 1000.0 * (double) (position + i) / rate));
        renderBlocks (*processor, signal, 512);

        const int from = length / 2, span = length - from;
        std::complex<double> sum;
        for (int i = from; i < length; ++i)
            sum += (double) signal[0][(std::size_t) i] * std::polar (1.0, -2.0 * std::numbers::pi * 1000.0 * (double) (position + i) / rate);
        position += length;
        return 20.0 * std::log10 (2.0 * std::abs (sum) / span / amplitude);
    }
};

// A mix bus in one processor and a channel in another, both in group A with
// group enable on and in one link scope: the bus's group drive, moved from
// the host, drives the channel's engine harder. A channel in group A of
// another scope keeps its sound.
TEST (ConsoleGroupLinks, AGroupDriveMoveOnOneModuleChangesTheOthersOutput)
{
    const auto bus = uuidFor (0), channel = uuidFor (1), apart = uuidFor (2);
    auto first = preparedRack (linkedRack (mixBusModule (bus, groupA), "real consoles"));
    SinePlayer linked { preparedRack (linkedRack (channelModule (channel, groupA), "real consoles")) };
    SinePlayer unlinked { preparedRack (linkedRack (channelModule (apart, groupA), "other consoles")) };

    const double linkedBefore = linked.play (0.2), unlinkedBefore = unlinked.play (0.2);

    int slot = -1;
    ASSERT_TRUE (first->bindAutomation (bus, "group-drive", &slot).wasOk());
    first->getSlot (slot)->setValue (0.75f); // +6 dB on -12..12
    EXPECT_TRUE (first->syncHostAutomation());

    const double linkedAfter = linked.play (0.2), unlinkedAfter = unlinked.play (0.2);

    // The default channel (GRAPHITE, drive 3 dB) plays at its level term;
    // the linked +6 dB takes its drive to 9 dB. The shaper's even terms and
    // the band limits leave under 0.001 dB at 1 kHz and -60 dBFS (measured
    // by the engine's own tests); the expected rise is 2.64 dB.
    using plain::levelTermDb;
    EXPECT_NEAR (linkedBefore, levelTermDb (console::channelKind, 0, 3.0), 0.002);
    EXPECT_NEAR (linkedAfter, levelTermDb (console::channelKind, 0, 9.0), 0.002);
    // Both measurements of the unlinked channel see the same steady sine.
    EXPECT_NEAR (unlinkedAfter, unlinkedBefore, 1e-4);
    EXPECT_NEAR (unlinkedBefore, linkedBefore, 1e-4);
}

} // namespace
} // namespace orvik::testing
