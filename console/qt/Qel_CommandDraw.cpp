// Drawing the console model: every text, colour, check mark, visibility and
// enabled state comes from the model; then the window is fitted to its texts.

#include <QWindow>

#include <algorithm>
#include <initializer_list>
#include <tuple>
#include <vector>

#include "console/qt/Qel_CommandConsole.h"

using qel::console::ConsoleModel;
using qel::console::ItemId;
using qel::console::ItemRow;
using qel::console::ItemView;
using qel::console::kSwitches;
using qel::console::kTools;
using qel::console::Lamp;
using qel::console::RowOf;
using qel::console::SwitchRow;
using qel::console::TComboBox;
using qel::console::TLabel;
using qel::console::TShape;
namespace form = qel::console::form;

namespace {

QColor ColourOf(Lamp lamp)
{
    switch (lamp) {
    case Lamp::White: return qel::console::clWhite;
    case Lamp::Lime: return qel::console::clLime;
    case Lamp::Green: return qel::console::clGreen;
    case Lamp::Red: return qel::console::clRed;
    }
    return qel::console::clWhite;
}

void SetText(QWidget* field, const std::string& text)
{
    const QString value = QString::fromStdString(text);
    if (auto* edit = qobject_cast<QLineEdit*>(field); edit && edit->text() != value)
        edit->setText(value);
}

void SetCaption(TLabel* label, const std::string& text)
{
    const QString caption = QString::fromStdString(text);
    if (label->Caption() != caption)
        label->SetCaption(caption);
}

}  // namespace

void TfrmQelCommandConsole::Redraw()
{
    const ConsoleModel& m = *model;
    setWindowTitle(QString::fromStdString(m.Title()));
    for (const ItemRow& row : m.Items())
        DrawItem(row);
    DrawInputLists();
    for (const SwitchRow& row : kSwitches) {
        QWidget* control = SwitchControl(row.id);
        control->setVisible(m.Configuration());
        if (auto* box = qobject_cast<QCheckBox*>(control))
            box->setChecked(m.Switch(row.id).on);
        else if (auto* label = qobject_cast<TLabel*>(control))
            SetCaption(label, m.Switch(row.id).line);
    }
    for (const auto& tool : kTools)
        Control(tool.button.name)->setVisible(m.Configuration());
    SetCaption(labAccessCode, m.AccessCodeText());
    mnuAdvanced->setChecked(m.Advanced());
    DrawStayOnTop();
    DrawMessage();
    FitWidth();
}

void TfrmQelCommandConsole::DrawItem(const ItemRow& row)
{
    const ConsoleModel& m = *model;
    const ItemView& item = m.Item(row.id);
    ItemControls& controls = ControlsOf(row.id);
    controls.lamp->SetBrushColor(ColourOf(item.lamp));
    controls.lamp->setVisible(item.lampShown);
    if (controls.status) {
        SetCaption(controls.status, item.status);
        controls.status->setVisible(item.statusShown);
    }
    for (QWidget* control : {controls.address, controls.port, controls.addressCaption, controls.portCaption,
                             static_cast<QWidget*>(controls.set), static_cast<QWidget*>(controls.disable)})
        if (control)
            control->setVisible(item.rowShown);
    SetText(controls.address, item.address);
    SetText(controls.port, item.port);
    if (row.enabledWhileConnected) {
        for (QWidget* field : {controls.address, controls.port, controls.addressCaption, controls.portCaption})
            if (field)
                field->setEnabled(m.FieldsEnabled());
        for (QWidget* button : {controls.set, controls.disable})
            if (button)
                button->setEnabled(m.ButtonsEnabled());
    }
    if (controls.disable)
        controls.disable->setText(QString::fromStdString(m.DisableCaption(row.id)));
    if (row.id == ItemId::Service && controls.set)
        controls.set->setText(QString::fromStdString(m.RestartCaption()));
}

/*
 * Entry n of both input lists is the n-th server found. The boxes show the
 * entry picked, or else the input's address and port as texts.
 */
void TfrmQelCommandConsole::DrawInputLists()
{
    const ConsoleModel& m = *model;
    const ItemView& input = m.Item(ItemId::InputClient);
    const auto& found = m.FoundServers();
    for (auto [box, text, half] : {std::tuple{cbxInputAddr, &input.address, 0}, {cbxInputPort, &input.port, 1}}) {
        if (!box)
            continue;
        while (box->count() < static_cast<int>(found.size()))
            box->AppendItem(QString());
        for (std::size_t i = 0; i < found.size(); ++i) {
            const QString entry = QString::fromStdString(half == 0 ? found[i].first : found[i].second);
            if (box->itemText(static_cast<int>(i)) != entry)
                box->SetItem(static_cast<int>(i), entry);
        }
        if (m.FoundSelected() >= 0) {
            if (box->ItemIndex() != m.FoundSelected())
                box->SetItemIndex(m.FoundSelected());
        } else if (box->Text() != QString::fromStdString(*text) || box->ItemIndex() >= 0) {
            box->SetText(QString::fromStdString(*text));
        }
    }
}

// labMessage's place is the layout's.
void TfrmQelCommandConsole::DrawMessage()
{
    const std::string text = model->Message();
    if (!text.empty())
        SetCaption(labMessage, text);
    labMessage->setVisible(!text.empty());
}

void TfrmQelCommandConsole::DrawStayOnTop()
{
    mnuStayOnTop->setChecked(model->StayOnTop());
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, model->StayOnTop());
    SetWindowFlags(flags);
}

// The core's layout of the controls as they are now, in the window's font.
qel::console::WindowLayout TfrmQelCommandConsole::Layout() const
{
    std::vector<std::string> texts;
    std::vector<bool> shown;
    qel::console::LayoutMetrics metrics;
    for (const QWidget* control : controls_) {
        QString text;
        if (const auto* label = qobject_cast<const QLabel*>(control))
            text = label->text();
        else if (const auto* button = qobject_cast<const QAbstractButton*>(control))
            text = button->text();
        texts.push_back(text.toStdString());
        shown.push_back(!control->isHidden());
    }
    metrics.frameWidth = frameGeometry().width() - width();
    metrics.frameHeight = frameGeometry().height() - height();
    // A button or check box needs what Qt's style makes of the caption:
    // hidden probes of each kind are asked.
    metrics.neededWidth = [this](qel::console::ControlKind kind, const std::string& text) {
        const QString caption = QString::fromStdString(text);
        switch (kind) {
        case qel::console::ControlKind::Button:
            measureButton->setText(caption);
            return measureButton->sizeHint().width();
        case qel::console::ControlKind::CheckBox:
            measureCheckBox->setText(caption);
            return measureCheckBox->sizeHint().width();
        default: return fontMetrics().horizontalAdvance(caption) + 1;
        }
    };
    return qel::console::LayOut(specs_, texts, shown, model && model->Configuration(),
                                metrics);
}

// Every control where the core's layout puts it.
void TfrmQelCommandConsole::PlaceControls()
{
    const qel::console::WindowLayout layout = Layout();
    for (std::size_t i = 0; i < controls_.size(); ++i) {
        const qel::console::Rect& place = layout.controls[i];
        const QRect rect(place.left, place.top, place.width, place.height);
        if (controls_[i]->geometry() != rect)
            controls_[i]->setGeometry(rect);
    }
}

/*
 * Every text in the window must be readable whole: the window is as wide as
 * the layout says. The compact window keeps its fixed size, the
 * Configuration layout can still be made wider but not narrower than its
 * texts.
 */
void TfrmQelCommandConsole::FitWidth()
{
    if (!model)
        return;
    PlaceControls();
    const int wanted = Layout().clientWidth;
    if (minimumSize() == maximumSize()) {
        if (width() != wanted)
            setFixedSize(wanted, height());
        return;
    }
    setMinimumWidth(wanted);
    if (width() < wanted)
        resize(wanted, height());
}

/*
 * The model's layouts: the compact one is a fixed window fitted to the
 * bottom of labAccessCode; the Configuration layout is sizeable.
 */
void TfrmQelCommandConsole::Resize(const qel::console::ResizeWindow& size)
{
    SetFixedWindow(size.fixed);
    const int width = size.width > 0 ? size.width : OuterSize().width();
    if (size.height == 0) {
        SetOuterSize(width, OuterSize().height());
        FitToAccessCode();
    } else {
        SetOuterSize(width, size.growOnly ? std::max(OuterSize().height(), size.height) : size.height);
    }
    FitWidth();
}

QSize TfrmQelCommandConsole::OuterSize() const
{
    return frameGeometry().size();
}

void TfrmQelCommandConsole::SetOuterSize(int width, int height)
{
    const QSize frame = frameGeometry().size() - size();
    const QSize client(width - frame.width(), height - frame.height());
    if (minimumSize() == maximumSize())
        setFixedSize(client);
    else
        resize(client);
}

void TfrmQelCommandConsole::FitToAccessCode()
{
    const int frameHeight = frameGeometry().height() - height();
    SetOuterSize(OuterSize().width(), labAccessCode->y() + labAccessCode->height() + frameHeight);
}

/*
 * The compact window has a fixed size; the Configuration layout can be
 * resized by the operator. Both are the same normal window, with its own
 * taskbar entry, so switching never recreates the native window.
 */
void TfrmQelCommandConsole::SetFixedWindow(bool fixed)
{
    if (fixed) {
        setFixedSize(size());
    } else {
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
}

/*
 * Changes the window's flags. Once the native window exists, the flags go to
 * it directly: QWidget::setWindowFlags would hide the window and make a new
 * one, which on X11 loses its place, its focus and its taskbar entry.
 */
void TfrmQelCommandConsole::SetWindowFlags(Qt::WindowFlags flags)
{
    if (flags == windowFlags())
        return;
    if (QWindow* window = windowHandle()) {
        overrideWindowFlags(flags);
        window->setFlags(flags);
    } else {
        setWindowFlags(flags);
    }
}
