#pragma once

#include <optional>

#include <juce_graphics/juce_graphics.h>

namespace orvik
{

// The editor's and the palette's sizes as functions of the screen, so that
// what a user sees on a given display follows from numbers alone. Every
// rounding to whole pixels is to the nearest, ties to even.

inline constexpr double rackAspect = 740.0 / 527.0;
inline constexpr double individualExpandedAspect = 1.55;
inline constexpr double individualCollapsedAspect = 185.0 / 29.0;
inline constexpr int rackReferenceWidth = 1440;
inline constexpr int rackMaxWidth = 2880;
inline constexpr int rackMaxHeight = 2051;
inline constexpr int rackMinWidth = 1008;
inline constexpr int individualMinWidth = 640;
inline constexpr int individualMaxWidth = 1920;
inline constexpr int paletteMaxWidth = 360;

// The user area assumed when the system knows no display at all.
inline const juce::Rectangle<int> fallbackUserArea { 0, 0, 1694, 1129 };

int roundPixels (double value) noexcept;

// 70..200; the range maps exactly onto rack widths 1008..2880.
int zoomPercentOfWidth (int width) noexcept;
int widthOfZoomPercent (int percent) noexcept;
// 1.0 on the illustrated surface, whose artwork is drawn for one scale.
double pageZoomOfWidth (int width, bool illustrated) noexcept;

struct RackSizeInput
{
    juce::Rectangle<int> userArea;
    int storedZoom = 0;
    int storedWidth = 0;
    int storedHeight = 0;
    bool standalone = false;
    // Where the editor's top-left corner is on the screen, when it is on the
    // desktop and its display is known: the room right of and below it then
    // bounds the size too.
    std::optional<juce::Point<int>> editorScreenPosition;
};

struct RackSize
{
    int minWidth = 0;
    int minHeight = 0;
    int width = 0;
    int height = 0;
};

RackSize rackSize (const RackSizeInput& input) noexcept;

struct IndividualSizeInput
{
    int preferredWidth = 1024;
    int appliedWidth = 0;
    int currentWidth = 0;
    std::optional<juce::Rectangle<int>> userArea;
    bool expanded = false;
    bool standalone = false;
};

struct IndividualSize
{
    double aspect = 0.0;
    // A width other than the one last applied is the user's resize, which
    // becomes the preferred width.
    int preferredWidth = 0;
    int width = 0;
    int height = 0;
    int minHeight = 0;
    int maxHeight = 0;
};

IndividualSize individualSize (const IndividualSizeInput& input) noexcept;

// The width a corner drag asks for: the larger of the mouse's horizontal
// move and its vertical move turned into width, held to the limits.
int cornerDragWidth (int startWidth, juce::Point<int> mouseDelta, int minimumWidth) noexcept;

// The palette beside the editor: on the side with room for it (the right
// unless only the left has more), inside the user area, as tall as the
// editor.
juce::Rectangle<int> paletteBounds (juce::Rectangle<int> userArea, juce::Rectangle<int> editorBounds) noexcept;

} // namespace orvik
