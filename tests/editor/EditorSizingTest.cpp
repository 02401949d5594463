// The editor's and the palette's sizes as functions of the screen: the
// rack's fit, minimum and default widths, a stored size and the room left
// on the screen; the single-module widths; corner drags; and where the
// palette goes beside the editor. Roundings are to the nearest with ties to
// even, so some rows sit on exact halves.

#include <gtest/gtest.h>

#include <optional>

#include "editor/EditorSizing.h"

namespace orvik::testing
{
namespace
{

using Area = juce::Rectangle<int>;

TEST (EditorSizing, RackSizeFollowsTheScreenAndTheStoredSize)
{
    struct Case
    {
        const char* what;
        RackSizeInput input;
        int minWidth, width, height;
    };
    const Case cases[] = {
        // fit trunc(885 A) = 1242, default round(0.85 × 1242) = 1056.
        { "first editor, 1920 × 1055", { { 0, 0, 1920, 1055 } }, 1008, 1056, 752 },
        // fit 849 is below 1008, so it is the minimum; 85 % of it is less.
        { "small screen, 1280 × 775", { { 0, 0, 1280, 775 } }, 849, 849, 605 },
        // 1440 is within 1 of 1025 A = 1439.28, so it is kept.
        { "stored zoom 100", { { 0, 0, 2560, 1440 }, 100, 1440, 1025 }, 1008, 1440, 1026 },
        { "stored width too wide for its height", { { 0, 0, 2560, 1440 }, 100, 1442, 1025 }, 1008, 1439, 1025 },
        // Under 70 the stored size is not one the editor wrote.
        { "stored zoom below 70 ignored", { { 0, 0, 1920, 1055 }, 69, 2000, 1424 }, 1008, 1056, 752 },
        { "stored width above the screen's fit", { { 0, 0, 1920, 1055 }, 200, 2880, 2051 }, 1008, 1242, 885 },
        // 0.85 × 1210 is 1028.5 exactly: the even neighbour, not 1029.
        { "default width on a tie", { { 0, 0, 1210, 1200 } }, 1008, 1028, 732 },
        // The stand-alone window keeps 8 free, not 170: fit trunc(1047 A).
        { "stand-alone, 1920 × 1055", { { 0, 0, 1920, 1055 }, 0, 0, 0, true }, 1008, 1250, 890 },
        { "no display known", { fallbackUserArea }, 1008, 1144, 815 },
        // On the desktop the room right of the editor's left edge and below
        // its top (4 in from the user area's sides) bounds it, but never
        // under the minimum.
        { "room to the right", { { 0, 0, 1920, 1055 }, 100, 1440, 1026, false, juce::Point<int> (700, 0) }, 1008, 1216, 866 },
        { "room below in a host", { { 0, 0, 1920, 1080 }, 100, 1440, 1026, false, juce::Point<int> (0, 200) }, 1008, 1145, 815 },
        { "room below, stand-alone", { { 0, 0, 1920, 1080 }, 100, 1440, 1026, true, juce::Point<int> (0, 300) }, 1008, 1078, 768 },
        { "no room at all", { { 0, 0, 1920, 1080 }, 100, 1440, 1026, false, juce::Point<int> (1800, 1000) }, 1008, 1008, 718 },
        { "room on a second display", { { 1920, 0, 1920, 1080 }, 100, 1440, 1026, false, juce::Point<int> (2620, 0) }, 1008, 1216, 866 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto size = rackSize (c.input);
        EXPECT_EQ (size.minWidth, c.minWidth);
        EXPECT_EQ (size.minHeight, roundPixels (c.minWidth / rackAspect));
        EXPECT_EQ (size.width, c.width);
        EXPECT_EQ (size.height, c.height);
    }
}

TEST (EditorSizing, ZoomPercentAndPageZoomOfAWidth)
{
    EXPECT_EQ (zoomPercentOfWidth (1056), 73);
    EXPECT_EQ (zoomPercentOfWidth (849), 70);
    EXPECT_EQ (zoomPercentOfWidth (4000), 200);
    // 1044 / 14.4 is 72.5: the even neighbour.
    EXPECT_EQ (zoomPercentOfWidth (1044), 72);
    EXPECT_EQ (zoomPercentOfWidth (1188), 82);
    EXPECT_EQ (widthOfZoomPercent (73), 1051);
    // Every percent gives a width that gives the percent back, from the
    // minimum width to the maximum.
    EXPECT_EQ (widthOfZoomPercent (70), rackMinWidth);
    EXPECT_EQ (widthOfZoomPercent (200), rackMaxWidth);
    for (int percent = 70; percent <= 200; ++percent)
        EXPECT_EQ (zoomPercentOfWidth (widthOfZoomPercent (percent)), percent) << percent;

    EXPECT_DOUBLE_EQ (pageZoomOfWidth (1056, false), 1056.0 / 1440.0);
    EXPECT_DOUBLE_EQ (pageZoomOfWidth (1440, false), 1.0);
    for (const int width : { 849, 1056, 2880 })
        EXPECT_EQ (pageZoomOfWidth (width, true), 1.0) << width;
}

TEST (EditorSizing, SingleModuleSizeKeepsTheUsersWidth)
{
    const Area large { 0, 0, 1920, 1055 };
    struct Case
    {
        const char* what;
        IndividualSizeInput input;
        int preferredWidth, width, height, minHeight, maxHeight;
    };
    const Case cases[] = {
        { "first, collapsed", { 1024, 0, 0, large, false }, 1024, 1024, 161, 100, 301 },
        // The user widened the editor to 1200, then the page expanded it.
        { "widened, then expanded", { 1024, 1024, 1200, large, true }, 1200, 1200, 774, 413, 1239 },
        { "width as applied", { 1200, 1024, 1024, large, true }, 1200, 1200, 774, 413, 1239 },
        // trunc(430 × 1.55) = 666 on a short screen; the preference stays.
        { "short screen", { 1024, 0, 0, Area { 0, 0, 1280, 600 }, true }, 1024, 666, 430, 413, 1239 },
        { "stand-alone, short screen", { 1024, 0, 0, Area { 0, 0, 1280, 600 }, true, true }, 1024, 917, 592, 413, 1239 },
        { "narrow screen", { 1024, 0, 0, Area { 0, 0, 900, 1055 }, false }, 1024, 900, 141, 100, 301 },
        { "never under 640", { 1024, 0, 0, Area { 0, 0, 800, 500 }, true }, 1024, 640, 413, 413, 1239 },
        { "never over 1920", { 1024, 1024, 2400, Area { 0, 0, 3840, 2160 }, false }, 2400, 1920, 301, 100, 301 },
        { "no display known", { 1300, 0, 0, std::nullopt, true }, 1300, 1300, 839, 413, 1239 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto size = individualSize (c.input);
        EXPECT_EQ (size.aspect, c.input.expanded ? 1.55 : 185.0 / 29.0);
        EXPECT_EQ (size.preferredWidth, c.preferredWidth);
        EXPECT_EQ (size.width, c.width);
        EXPECT_EQ (size.height, c.height);
        EXPECT_EQ (size.minHeight, c.minHeight);
        EXPECT_EQ (size.maxHeight, c.maxHeight);
    }
}

TEST (EditorSizing, CornerDragTakesTheLargerMoveWithinTheLimits)
{
    struct Case
    {
        int startWidth;
        juce::Point<int> delta;
        int minimum, width;
    };
    const Case cases[] = {
        // Down 10 is round(10 A) = 14 wider, more than right 5.
        { 1056, { 5, 10 }, 1008, 1070 },
        { 1056, { 40, 10 }, 1008, 1096 },
        { 1056, { -20, -10 }, 1008, 1042 },
        { 1056, { -200, -200 }, 1008, 1008 },
        { 1056, { -300, -300 }, 849, 849 },
        // A move up with no move left: the larger move is none.
        { 1056, { 0, -40 }, 1008, 1056 },
        { 2800, { 0, 100 }, 1008, 2880 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (cornerDragWidth (c.startWidth, c.delta, c.minimum), c.width)
            << c.startWidth << " moved " << c.delta.x << ", " << c.delta.y;
}

TEST (EditorSizing, PaletteGoesBesideTheEditorInsideTheUserArea)
{
    const Area screen { 0, 0, 1920, 1040 };
    struct Case
    {
        const char* what;
        Area userArea, editor, palette;
    };
    const Case cases[] = {
        { "room on the right", screen, { 100, 100, 1056, 752 }, { 1156, 100, 360, 752 } },
        { "near the right edge, more room left", screen, { 800, 100, 1056, 752 }, { 440, 100, 360, 752 } },
        // Too little room on both sides, the same on each: right, held in.
        { "no room, equal sides", { 0, 0, 1400, 1040 }, { 100, 0, 1200, 752 }, { 1040, 0, 360, 752 } },
        { "left of the screen's left edge", { 0, 0, 1400, 1040 }, { 200, 0, 1190, 700 }, { 0, 0, 360, 700 } },
        { "narrow screen", { 0, 0, 300, 800 }, { 0, 0, 1008, 718 }, { 0, 0, 300, 718 } },
        { "editor taller than the screen", { 0, 0, 1920, 700 }, { 0, 0, 1008, 718 }, { 1008, 0, 360, 700 } },
        // The palette's bottom stays on the screen below an editor low down.
        { "editor low on the screen", screen, { 100, 500, 1056, 752 }, { 1156, 288, 360, 752 } },
        { "editor top on the area's top", { 0, 40, 1920, 1000 }, { 100, 40, 1056, 752 }, { 1156, 40, 360, 752 } },
        { "editor top above the area", { 0, 40, 1920, 1000 }, { 100, 10, 1056, 752 }, { 1156, 40, 360, 752 } },
        { "second display", { 1920, 0, 1920, 1080 }, { 3000, 200, 1056, 752 }, { 2640, 200, 360, 752 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (paletteBounds (c.userArea, c.editor), c.palette) << c.what << ": " << paletteBounds (c.userArea, c.editor).toString();
}

} // namespace
} // namespace orvik::testing
