/*
 * Builds the window's control list from an item table, in creation order: the status strip (lamp
 * captions, lamps, access code and message labels), then the tools row, the switches, and each
 * item's field captions, fields, Set and Disable buttons and status label. Each control's id is
 * kFirstId plus its index in the list, so ControlById finds it by subtraction, while FindControl
 * scans by name. ConsoleControls builds the list from kItems on its first call and keeps it; the
 * lookups without a list argument search that kept list.
 */
#include "console/core/Controls.h"

#include <utility>

namespace qel::console {

namespace {

// Control identifiers start here, in the order of creation.
constexpr int kFirstId = 1000;
// A labeled edit's caption stands this far above the edit.
constexpr int kCaptionAbove = form::kLabelHeight + 3;

// A text of the table; nullptr: none.
std::string Text(const char* text)
{
    // Turns a null table text into an empty string, so that no std::string is ever built from
    // nullptr.
    return text != nullptr ? text : "";
}

ControlSpec Spec(std::string name, ControlKind kind, Role role, std::string text, Place place, int height)
{
    ControlSpec spec;
    spec.name = std::move(name);
    spec.kind = kind;
    spec.role = role;
    spec.text = std::move(text);
    spec.place = place;
    spec.height = height;
    return spec;
}

ControlSpec Label(std::string name, Role role, std::string text, Place place)
{
    return Spec(std::move(name), ControlKind::Label, role, std::move(text), place, form::kLabelHeight);
}

ControlSpec ForItem(ControlSpec spec, ItemId item)
{
    spec.item = item;
    return spec;
}

}  // namespace

std::vector<ControlSpec> MakeControls(std::span<const ItemRow> items)
{
    std::vector<ControlSpec> controls;
    const auto add = [&controls](ControlSpec spec) {
        // The id comes from the list's size before the push, so ids run without gaps (the first
        // control gets 1000, the fifth 1004); ControlById depends on this.
        spec.id = kFirstId + static_cast<int>(controls.size());
        controls.push_back(std::move(spec));
    };

    // The status strip.
    for (const ItemRow& row : items) {
        // A lamp's caption label is made only when the row gives both its name and its text.
        if (row.captionName != nullptr && row.caption != nullptr)
            add(ForItem(Label(row.captionName, Role::LampCaption, row.caption, row.captionPlace), row.id));
        ControlSpec lamp = Spec(row.lamp, ControlKind::Lamp, Role::Lamp, {},
                                {row.lampLeft, form::kLampTop, form::kLampWidth}, form::kLampHeight);
        // Only lamps get a hint here; every other control keeps an empty one.
        lamp.hint = Text(row.hint);
        add(ForItem(lamp, row.id));
    }
    add(Label("labAccessCode", Role::AccessCode, "N/A", form::kAccessCode));
    add(Label("labMessage", Role::Message, "N/A", form::kMessage));

    // The panel: the tools row, the switches, a row per item.
    for (const ToolRow& row : kTools) {
        ControlSpec tool = Spec(row.button.name, ControlKind::Button, Role::Tool, row.button.caption,
                                row.button.place, form::kButtonHeight);
        tool.tool = row.tool;
        add(tool);
    }
    for (const SwitchRow& row : kSwitches) {
        const bool box = row.kind == SwitchRow::CheckBox;
        ControlSpec control = Spec(row.control, box ? ControlKind::CheckBox : ControlKind::Label, Role::Switch,
                                   row.caption, row.place, box ? form::kCheckBoxHeight : form::kLabelHeight);
        control.switchId = row.id;
        add(control);
    }
    for (const ItemRow& row : items) {
        for (const auto& [field, which] : {std::pair{&row.address, FieldId::Address},
                                           std::pair{&row.port, FieldId::Port}}) {
            // A field without a name gets no control and so uses up no id.
            if (field->name == nullptr)
                continue;
            const bool combo = field->kind == FieldRow::ComboBox;
            // A labeled edit carries its caption above itself.
            if (combo ? field->captionName != nullptr : field->caption != nullptr) {
                ControlSpec caption =
                    combo ? Label(field->captionName, Role::FieldCaption, Text(field->caption), field->captionPlace)
                          : Label(std::string(field->name) + "Label", Role::FieldCaption, field->caption,
                                  {field->place.left, field->place.top - kCaptionAbove, 0});
                caption.field = which;
                add(ForItem(caption, row.id));
            }
            ControlSpec edit = Spec(field->name, combo ? ControlKind::ComboBox : ControlKind::Edit, Role::Field,
                                    Text(field->text), field->place, form::kEditHeight);
            edit.field = which;
            add(ForItem(edit, row.id));
        }
        for (const auto& [button, role] : {std::pair{&row.set, Role::Set}, std::pair{&row.disable, Role::Disable}})
            if (button->name != nullptr)
                add(ForItem(Spec(button->name, ControlKind::Button, role, Text(button->caption), button->place,
                                 form::kButtonHeight),
                            row.id));
        if (row.statusLabel != nullptr)
            add(ForItem(Label(row.statusLabel, Role::Status, "N/A", row.statusPlace), row.id));
    }
    return controls;
}

const std::vector<ControlSpec>& ConsoleControls()
{
    // The list is built once, on the first call; later calls return the same vector.
    static const std::vector<ControlSpec> controls = MakeControls(kItems);
    return controls;
}

const ControlSpec* FindControl(std::string_view name)
{
    return FindControl(ConsoleControls(), name);
}

const ControlSpec* FindControl(std::span<const ControlSpec> controls, std::string_view name)
{
    // A linear scan in creation order, so if two controls share a name the first one is returned.
    for (const ControlSpec& control : controls)
        if (control.name == name)
            return &control;
    return nullptr;
}

const ControlSpec* ControlById(int id)
{
    return ControlById(ConsoleControls(), id);
}

const ControlSpec* ControlById(std::span<const ControlSpec> controls, int id)
{
    // The index only works for a list built by MakeControls: id 1003 gives index 3, and any id
    // below 1000 or beyond the last control gives nullptr.
    const int index = id - kFirstId;
    return index >= 0 && index < static_cast<int>(controls.size()) ? &controls[static_cast<std::size_t>(index)]
                                                                    : nullptr;
}

}  // namespace qel::console
