#include <gtest/gtest.h>

#include "plugin/Links.h"

namespace orvik
{
namespace
{

// Alone in its binary: scope places are never given back, so a filled
// registry would leave every later test of the process unlinked.
TEST (LinkRegistryFill, ThirtyTwoScopesFillTheRegistry)
{
    for (int i = 0; i < maxLinkScopes; ++i)
        ASSERT_NE (findLinkCell ("scope-" + juce::String (i), 1), nullptr) << i;
    EXPECT_EQ (findLinkCell ("one too many", 1), nullptr);
    // The scopes already placed are still found, in every group.
    EXPECT_NE (findLinkCell ("scope-7", 5), nullptr);
    EXPECT_EQ (findLinkCell ("scope-7", 2), findLinkCell ("scope-7", 2));
}

} // namespace
} // namespace orvik
