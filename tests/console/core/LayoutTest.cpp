// Where the layout puts every control, for both layouts, with and without
// the Advanced rows, with texts that need more room, at 96 and 144 dots per
// inch. Texts are measured as a view would, here 4 pixels a character at 96
// dpi.

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "console/core/Layout.h"

namespace qel::console::test {
namespace {

struct LayoutCase {
    const char* name;
    bool configuration;
    bool advanced;
    int dpi;
    // Texts other than the controls' own, by control name.
    std::map<std::string, std::string> texts;
    // Expected left edges, by control name.
    std::map<std::string, int> lefts;
    int clientWidth;
    int compactClientHeight;
};

// Names the case in test listings.
void PrintTo(const LayoutCase& c, std::ostream* out)
{
    *out << c.name;
}

bool IsServerItem(ItemId item)
{
    return item == ItemId::InputServer || item == ItemId::OutputServer;
}

// What a view would show: the status strip in the compact layout, the panel
// too in the Configuration layout (the server rows only with Advanced), and
// labMessage when it has a text.
bool Shown(const ControlSpec& spec, const LayoutCase& c)
{
    if (spec.role == Role::Message)
        return c.texts.contains(spec.name);
    const bool serverRow = IsServerItem(spec.item) && spec.role != Role::Tool && spec.role != Role::Switch &&
                           spec.role != Role::AccessCode && spec.role != Role::LampCaption;
    if (serverRow && !c.advanced)
        return false;
    if (spec.role == Role::Lamp || spec.role == Role::LampCaption || spec.role == Role::AccessCode)
        return true;
    return c.configuration;
}

class WindowLayoutTest : public ::testing::TestWithParam<LayoutCase> {
protected:
    WindowLayout Lay(const LayoutCase& c)
    {
        for (const ControlSpec& spec : ConsoleControls()) {
            const auto text = c.texts.find(spec.name);
            texts.push_back(text != c.texts.end() ? text->second : spec.text);
            shown.push_back(Shown(spec, c));
        }
        LayoutMetrics metrics;
        metrics.dpi = c.dpi;
        metrics.frameWidth = 16 * c.dpi / 96;
        metrics.frameHeight = 40 * c.dpi / 96;
        metrics.neededWidth = [dpi = c.dpi](ControlKind kind, const std::string& text) {
            const int width = static_cast<int>(text.size()) * 4 * dpi / 96;
            switch (kind) {
            case ControlKind::Button: return width + 12 * dpi / 96;
            case ControlKind::CheckBox: return width + 20 * dpi / 96;
            default: return width + 1;
            }
        };
        return LayOut(ConsoleControls(), texts, shown, c.configuration, metrics);
    }

    std::vector<std::string> texts;
    std::vector<bool> shown;
};

TEST_P(WindowLayoutTest, PlacesEveryControlAndSizesTheWindow)
{
    const LayoutCase& c = GetParam();
    const WindowLayout layout = Lay(c);
    const auto& specs = ConsoleControls();
    ASSERT_EQ(layout.controls.size(), specs.size());

    EXPECT_EQ(layout.clientWidth, c.clientWidth);
    EXPECT_EQ(layout.compactClientHeight, c.compactClientHeight);
    for (const auto& [name, left] : c.lefts) {
        const ControlSpec* spec = FindControl(name);
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_EQ(layout.controls[static_cast<std::size_t>(spec - specs.data())].left, left) << name;
    }

    // Whatever is shown is whole: inside the window, as wide as its text,
    // and clear of every other control shown in its row.
    const int margin = (8 * c.dpi + 48) / 96;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (!shown[i])
            continue;
        const Rect& a = layout.controls[i];
        EXPECT_LE(a.Right() + margin, layout.clientWidth) << specs[i].name;
        if (specs[i].kind == ControlKind::Label) {
            EXPECT_GE(a.width, static_cast<int>(texts[i].size()) * 4 * c.dpi / 96) << specs[i].name;
        }
        for (std::size_t j = i + 1; j < specs.size(); ++j) {
            const Rect& b = layout.controls[j];
            const bool overlap = shown[j] && a.left < b.Right() && b.left < a.Right() && a.top < b.Bottom() &&
                                 b.top < a.Bottom();
            EXPECT_FALSE(overlap) << specs[i].name << " / " << specs[j].name;
        }
    }
}

const std::string kLongStatus(100, 'x');
const std::string kLongCaption(40, 'r');

INSTANTIATE_TEST_SUITE_P(
    WindowLayouts, WindowLayoutTest,
    ::testing::Values(
        LayoutCase{"CompactAt96", false, false, 96, {}, {{"led_Input", 39}, {"labAccessCode", 8}}, 144, 50},
        LayoutCase{"CompactAt144", false, false, 144, {}, {{"led_Input", 59}, {"labAccessCode", 12}}, 216, 76},
        LayoutCase{"ConfigurationAt96", true, false, 96, {}, {{"labCommand", 393}, {"btnCode", 72}}, 624, 50},
        LayoutCase{"ConfigurationAdvancedAt144", true, true, 144, {},
                   {{"edtInputServerIP", 12}, {"labInputServer", 590}, {"btnSetOutputServer", 393}}, 936, 76},
        LayoutCase{"LongStatusLineWidensTheWindow", true, false, 96, {{"labCommand", kLongStatus}},
                   {{"labCommand", 393}}, 802, 50},
        LayoutCase{"LongStatusLineAt144", true, true, 144, {{"labCommand", kLongStatus}}, {{"labCommand", 590}},
                   1203, 76},
        LayoutCase{"LongCaptionMovesItsRowAndTheStatusColumn", true, false, 96, {{"btnReload", kLongCaption}},
                   {{"btnCode", 185}, {"ckRequestRefresh", 337}, {"labCommand", 506}, {"labActivityLog", 506}}, 624,
                   50},
        LayoutCase{"MessageStandsRightOfTheLastLampShown", false, false, 96, {{"labMessage", "Service stopped."}},
                   {{"labMessage", 123}}, 196, 50}),
    [](const ::testing::TestParamInfo<LayoutCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace qel::console::test
