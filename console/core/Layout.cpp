/*
 * Turns the designed 96-dpi places of the control list into pixel rectangles for the current view
 * in three passes. First, each width is scaled and, for labels, buttons and check boxes, raised to
 * what the text needs. Next, every control shifts right by the growth of the non-label controls
 * that end at or before its left edge in the same row, and the status labels shift together as one
 * column. Last, the message control is placed after the rightmost shown lamp, and the client width
 * is taken from the rightmost shown control.
 */
#include "console/core/Layout.h"

#include <algorithm>

namespace qel::console {

namespace {

// Between the window's right edge and the texts.
constexpr int kMargin = 8;
// A Disable button reads "Enable" too: it keeps the width of the wider.
constexpr char kOtherDisableCaption[] = "Enable";

// Rows are compared in designed units and need overlapping vertical spans; spans that only touch,
// such as tops 10 and 23 with height 13, are not one row.
bool SameRow(const ControlSpec& a, const ControlSpec& b)
{
    return a.place.top < b.place.top + b.height && b.place.top < a.place.top + a.height;
}

bool InStatusColumn(const ControlSpec& spec)
{
    return spec.kind == ControlKind::Label && (spec.role == Role::Status || spec.role == Role::Switch);
}

}  // namespace

WindowLayout LayOut(std::span<const ControlSpec> controls, std::span<const std::string> texts,
                    const std::vector<bool>& shown, bool configuration, const LayoutMetrics& metrics)
{
    // Rounded to the nearest pixel, as Windows scales.
    const auto scale = [&metrics](int designed) { return (designed * metrics.dpi + 48) / 96; };
    const std::size_t n = controls.size();
    std::vector<int> widths(n);
    std::vector<int> widened(n);
    for (std::size_t i = 0; i < n; ++i) {
        const ControlSpec& spec = controls[i];
        // The scale rounds half up: at 144 dpi a designed 75 becomes (10800 + 48) / 96 = 113.
        const int designed = scale(spec.place.width);
        int needed = 0;
        switch (spec.kind) {
        case ControlKind::Label:
        case ControlKind::Button:
        case ControlKind::CheckBox:
            needed = metrics.neededWidth(spec.kind, texts[i]);
            if (spec.role == Role::Disable)
                needed = std::max(needed, metrics.neededWidth(spec.kind, kOtherDisableCaption));
            break;
        case ControlKind::Lamp:
        case ControlKind::Edit:
        case ControlKind::ComboBox: break;
        }
        widths[i] = std::max(designed, needed);
        // Labels grow to their text but report no growth, so only buttons and check boxes push
        // what follows them; lamps, edits and combo boxes keep their scaled designed width.
        widened[i] = spec.kind == ControlKind::Label ? 0 : widths[i] - designed;
    }

    // What stands after a grown control in its row moves along; the status
    // column moves as far as the farthest of its labels.
    std::vector<int> moved(n);
    int statusMoved = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Sums the growth of every other control with a nonzero designed width that ends at or
        // left of this one's left edge in the same row; two buttons grown by 6 and 10 before it
        // move it 16.
        for (std::size_t j = 0; j < n; ++j)
            if (j != i && controls[j].place.width > 0 && SameRow(controls[i], controls[j]) &&
                controls[j].place.left + controls[j].place.width <= controls[i].place.left)
                moved[i] += widened[j];
        // The largest shift among the status-column labels, so all of them keep one common left
        // edge.
        if (InStatusColumn(controls[i]))
            statusMoved = std::max(statusMoved, moved[i]);
    }

    WindowLayout layout;
    layout.controls.resize(n);
    int lampsRight = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const ControlSpec& spec = controls[i];
        Rect& rect = layout.controls[i];
        rect = {scale(spec.place.left) + (InStatusColumn(spec) ? statusMoved : moved[i]), scale(spec.place.top),
                widths[i], scale(spec.height)};
        // lampsRight ends as the right edge plus gap of the rightmost shown lamp, or 0 when no
        // lamp is shown.
        if (spec.kind == ControlKind::Lamp && shown[i])
            lampsRight = std::max(lampsRight, rect.Right() + scale(form::kMessageGap));
        // With several access-code controls the last in the list wins; with none the height stays
        // 0.
        if (spec.role == Role::AccessCode)
            layout.compactClientHeight = rect.Bottom();
    }
    int right = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Done in a second loop so lampsRight is final; the message control keeps its computed
        // width.
        if (controls[i].role == Role::Message)
            layout.controls[i].left = lampsRight;
        if (shown[i])
            right = std::max(right, layout.controls[i].Right());
    }
    const int layoutWidth = scale(configuration ? form::kConfigurationWidth : form::kCompactWidth);
    // The larger of the layout width less the frame and the rightmost shown edge plus the scaled
    // margin.
    layout.clientWidth = std::max(layoutWidth - metrics.frameWidth, right + scale(kMargin));
    return layout;
}

}  // namespace qel::console
