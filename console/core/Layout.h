#pragma once
// Where every control of the window stands, for both views alike: one pure
// function of the control list, the texts the controls show now, which are
// shown, and how wide a control must be for a text in the view's font.
//
// The designed places are client pixels at 96 dots per inch. A button or
// check box whose caption needs more than its designed width grows, and what
// stands after it in its row moves along by as much; a label is as wide as
// its text; the status labels stand in one column right of whatever moved
// most; labMessage stands right of the last lamp shown. The client area is
// wide enough for the right edge of everything shown plus a margin, never
// narrower than the layout's own width.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "console/core/Controls.h"

namespace qel::console {

struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    int Right() const { return left + width; }
    int Bottom() const { return top + height; }
    bool operator==(const Rect&) const = default;
};

// What the view tells about itself.
struct LayoutMetrics {
    // The width a control of that kind needs to show the text whole in the
    // view's font (a label: the text; a button or check box: the caption
    // and what the toolkit draws beside it), in pixels at dpi.
    std::function<int(ControlKind kind, const std::string& text)> neededWidth;
    int dpi = 96;
    // The window's frame: outer size minus client size, in pixels at dpi.
    int frameWidth = 0;
    int frameHeight = 0;
};

struct WindowLayout {
    // Entry i: where control i of the list stands.
    std::vector<Rect> controls;
    // The client width that shows every text shown whole, never below the
    // layout's own width.
    int clientWidth = 0;
    // The compact layout's client height: down to labAccessCode's bottom.
    int compactClientHeight = 0;
};

// texts[i] and shown[i] belong to controls[i]; configuration: the
// Configuration layout, else the compact one.
WindowLayout LayOut(std::span<const ControlSpec> controls, std::span<const std::string> texts,
                    const std::vector<bool>& shown, bool configuration, const LayoutMetrics& metrics);

}  // namespace qel::console
