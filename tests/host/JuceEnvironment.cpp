// The hosted plug-in formats need a message manager on the thread that loads
// and runs them; the tests run on the main thread, which gets it once.

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <memory>

namespace
{

class JuceEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment (new JuceEnvironment());

} // namespace
