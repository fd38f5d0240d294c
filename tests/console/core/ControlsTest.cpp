// The window's control list, which both views create their controls from:
// every part a row of the item table has becomes one control, and a part a
// row leaves out becomes none.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "console/core/Controls.h"
#include "tests/console/core/TrialTable.h"

namespace qel::console::test {
namespace {

std::vector<std::string> NamesOf(const std::vector<ControlSpec>& controls, ItemId item)
{
    std::vector<std::string> names;
    for (const ControlSpec& control : controls)
        if (control.item == item && (control.role == Role::Lamp || control.role == Role::LampCaption ||
                                     control.role == Role::Status || control.role == Role::Field ||
                                     control.role == Role::FieldCaption || control.role == Role::Set ||
                                     control.role == Role::Disable))
            names.push_back(control.name);
    return names;
}

TEST(ControlsTest, EachPartOfARowIsOneControlAndAMissingPartNone)
{
    const std::vector<ControlSpec> controls = MakeControls(TrialTable());

    EXPECT_EQ(NamesOf(controls, ItemId::Service),
              std::vector<std::string>({"labTrial", "led_trial", "labTrialStatus"}));
    // The port has no caption and no text: the field is there, its caption not.
    EXPECT_EQ(NamesOf(controls, ItemId::InputClient),
              std::vector<std::string>({"led_bare", "edtBareAddrLabel", "edtBareAddr", "edtBarePort", "btnSetBare",
                                        "labBare"}));
    std::set<std::string> names;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        EXPECT_FALSE(controls[i].name.empty()) << i;
        EXPECT_TRUE(names.insert(controls[i].name).second) << controls[i].name;
        EXPECT_EQ(controls[i].id, controls.front().id + static_cast<int>(i));
    }
}

// The window's own list: every name once, and each found by its name and
// its identifier.
TEST(ControlsTest, TheWindowsListFindsEachControlByNameAndIdentifier)
{
    for (const ControlSpec& control : ConsoleControls()) {
        EXPECT_EQ(FindControl(control.name), &control) << control.name;
        EXPECT_EQ(ControlById(control.id), &control) << control.name;
    }
    EXPECT_EQ(FindControl("noSuchControl"), nullptr);
    EXPECT_EQ(ControlById(0), nullptr);
}

}  // namespace
}  // namespace qel::console::test
