#pragma once
// The window's controls, made from the console's item table: one entry per
// control with its name (the form's), kind, text, place and what it stands
// for. Each view creates its native controls in this order with their
// identifiers, and hands every gesture on one back to the model as "this
// control, this gesture" (ConsoleModel::Act); tests find controls by name
// through the same list.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/core/ItemTable.h"

namespace qel::console {

enum class ControlKind { Lamp, Label, Edit, ComboBox, Button, CheckBox };

// What a control shows or does.
enum class Role {
    Lamp,          // an item's lamp
    LampCaption,   // the caption over a lamp (double click: access code)
    Status,        // an item's status label
    Field,         // an item's address or port field
    FieldCaption,  // the caption over a field
    Set,           // an item's Set button (the service's: start / stop)
    Disable,       // an item's Disable / Enable button
    Switch,        // a switch's label or check box
    Tool,          // ReLoad, Code, Find Servers
    AccessCode,    // labAccessCode
    Message,       // labMessage
};

struct ControlSpec {
    std::string name;
    ControlKind kind = ControlKind::Label;
    Role role = Role::Status;
    // The caption or initial text.
    std::string text;
    // Client pixels of the form as designed, at 96 dots per inch.
    Place place;
    int height = 0;
    int id = 0;
    ItemId item = ItemId::Service;
    FieldId field = FieldId::Address;
    SwitchId switchId = SwitchId::ActivityLog;
    Tool tool = Tool::Reload;
    // The hint every view shows (the lamps' only); empty: none.
    std::string hint;
};

// What the operator did on a control. A press is the mouse button going
// down (the lamps act on it), a click is a button's or a check box's.
enum class Gesture { Click, DoubleClick, Press, CtrlPress };

// Every control of the window, in the order of creation.
const std::vector<ControlSpec>& ConsoleControls();
// The controls of any item table: a part a row leaves out (a lamp with only
// its status line, a row without a caption) has no control.
std::vector<ControlSpec> MakeControls(std::span<const ItemRow> items);
// The control of that name; nullptr when there is none.
const ControlSpec* FindControl(std::string_view name);
const ControlSpec* FindControl(std::span<const ControlSpec> controls, std::string_view name);
// The control with that identifier; nullptr when there is none.
const ControlSpec* ControlById(int id);
const ControlSpec* ControlById(std::span<const ControlSpec> controls, int id);

}  // namespace qel::console
