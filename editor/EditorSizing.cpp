#include "editor/EditorSizing.h"

#include <algorithm>
#include <cmath>

namespace orvik
{

namespace
{

// Height kept free above and below the editor when it must fit the screen:
// a host's window frame and toolbar, or only the stand-alone window's frame.
int screenAllowance (bool standalone) noexcept
{
    return standalone ? 8 : 170;
}

// Height kept free below the editor's top (its own title bar).
int belowTopAllowance (bool standalone) noexcept
{
    return standalone ? 8 : 60;
}

int truncated (double value) noexcept
{
    return (int) std::trunc (value);
}

} // namespace

int roundPixels (double value) noexcept
{
    // The current rounding mode is the default, to nearest with ties to
    // even; std::round would take ties away from zero.
    return (int) std::nearbyint (value);
}

int zoomPercentOfWidth (int width) noexcept
{
    return std::clamp (roundPixels (width / 14.4), 70, 200);
}

int widthOfZoomPercent (int percent) noexcept
{
    return roundPixels (percent * (double) rackReferenceWidth / 100.0);
}

double pageZoomOfWidth (int width, bool illustrated) noexcept
{
    return illustrated ? 1.0 : width / (double) rackReferenceWidth;
}

RackSize rackSize (const RackSizeInput& input) noexcept
{
    const auto& area = input.userArea;
    const int fit = std::max (1, truncated (std::min ((double) area.getWidth(), (area.getHeight() - screenAllowance (input.standalone)) * rackAspect)));
    const int maxW = std::min (fit, rackMaxWidth);
    const int minW = std::min (fit, rackMinWidth);

    int preferred;
    if (input.storedZoom >= 70)
    {
        preferred = input.storedWidth;
        // A stored width that its height cannot carry at the rack's aspect
        // (a state edited by hand, or written by an older build).
        if (input.storedHeight > 0 && input.storedWidth > 1 + input.storedHeight * rackAspect)
            preferred = roundPixels (input.storedHeight * rackAspect);
    }
    else
        preferred = roundPixels (maxW * 0.85);

    if (input.editorScreenPosition)
    {
        const auto origin = *input.editorScreenPosition;
        const int roomRight = area.getX() + 4 - origin.x + std::max (0, area.getWidth() - 8);
        const int roomBottom = area.getY() + 4 - origin.y + std::max (0, area.getHeight() - 8);
        const int byHeight = truncated ((roomBottom - belowTopAllowance (input.standalone)) * rackAspect);
        preferred = std::min ({ std::max (roomRight, minW), preferred, std::max (byHeight, minW) });
    }

    RackSize size;
    size.minWidth = minW;
    size.minHeight = roundPixels (minW / rackAspect);
    size.width = preferred < minW ? minW : std::min (maxW, preferred);
    size.height = roundPixels (size.width / rackAspect);
    return size;
}

IndividualSize individualSize (const IndividualSizeInput& input) noexcept
{
    IndividualSize size;
    size.aspect = input.expanded ? individualExpandedAspect : individualCollapsedAspect;
    size.preferredWidth = input.preferredWidth;
    if (input.currentWidth > 0 && input.currentWidth != input.appliedWidth)
        size.preferredWidth = input.currentWidth;

    int w = size.preferredWidth;
    if (input.userArea)
        w = std::min ({ w, input.userArea->getWidth(), truncated ((input.userArea->getHeight() - screenAllowance (input.standalone)) * size.aspect) });
    size.width = std::clamp (w, individualMinWidth, individualMaxWidth);
    size.height = roundPixels (size.width / size.aspect);
    size.minHeight = roundPixels (individualMinWidth / size.aspect);
    size.maxHeight = roundPixels (individualMaxWidth / size.aspect);
    return size;
}

int cornerDragWidth (int startWidth, juce::Point<int> mouseDelta, int minimumWidth) noexcept
{
    const int w = startWidth + std::max (mouseDelta.x, roundPixels (mouseDelta.y * rackAspect));
    return w < minimumWidth ? minimumWidth : std::min (w, rackMaxWidth);
}

juce::Rectangle<int> paletteBounds (juce::Rectangle<int> userArea, juce::Rectangle<int> editor) noexcept
{
    const int x = userArea.getX(), y = userArea.getY(), width = userArea.getWidth(), height = userArea.getHeight();
    const int w = std::min (paletteMaxWidth, width);
    const int h = std::min (height, editor.getHeight());
    const int roomRight = (x + width) - editor.getRight();
    const int roomLeft = editor.getX() - x;
    int left = (roomRight < w && roomRight < roomLeft) ? editor.getX() - w : editor.getRight();
    left = std::max (left, x);
    left = std::min (left, x + width - w);
    const int top = editor.getY() >= y ? std::min (editor.getY(), y + height - h) : y;
    return { left, top, w, h };
}

} // namespace orvik
