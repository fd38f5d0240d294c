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
using qel::console::kItems;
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

// Lamps stand this far apart at least, and captions this far from the next.
constexpr int kLampGap = 4;
constexpr int kCaptionGap = 4;
// The gaps between the tools row's controls, as the form places them.
constexpr int kToolGaps[] = {6, 1, 23};
// Between columns of controls, and between the window's edge and its texts.
constexpr int kColumnGap = 6;
constexpr int kMargin = 8;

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
    for (const ItemRow& row : kItems)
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
    SetCaption(controls.status, item.status);
    controls.status->setVisible(item.statusShown);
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
    if (row.id == ItemId::Service)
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

// labMessage stands right of the last lamp shown.
void TfrmQelCommandConsole::DrawMessage()
{
    const std::string text = model->Message();
    if (text.empty()) {
        labMessage->hide();
        return;
    }
    int left = 0;
    for (const ItemControls& controls : items)
        if (!controls.lamp->isHidden())
            left = std::max(left, controls.lamp->x() + controls.lamp->width() + form::kMessageGap);
    labMessage->move(left, labMessage->y());
    SetCaption(labMessage, text);
    labMessage->show();
}

void TfrmQelCommandConsole::DrawStayOnTop()
{
    mnuStayOnTop->setChecked(model->StayOnTop());
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, model->StayOnTop());
    SetWindowFlags(flags);
}

void TfrmQelCommandConsole::FitCaptions()
{
    // The status strip: each lamp stands under its caption, and a caption
    // wider than the lamps' spacing pushes the lamps after it along.
    int lampsRight = 0;
    int captionsRight = 0;
    for (const ItemRow& row : kItems) {
        TShape* lamp = ControlsOf(row.id).lamp;
        if (row.caption && row.captionName) {
            QWidget* caption = Control(row.captionName);
            const int offset = row.lampLeft - row.captionPlace.left;
            const int left = std::max({caption->x(), captionsRight > 0 ? captionsRight + kCaptionGap : 0,
                                       lampsRight - offset});
            caption->move(left, caption->y());
            captionsRight = left + caption->width();
            lamp->move(left + offset, lamp->y());
        } else {
            lamp->move(std::max(lamp->x(), lampsRight), lamp->y());
        }
        lampsRight = lamp->x() + lamp->width() + kLampGap;
    }

    // The tools row: each control grows to its caption and stands after the
    // one before it with the gap they had.
    std::vector<QWidget*> tools;
    for (const auto& tool : kTools)
        tools.push_back(Control(tool.button.name));
    for (const SwitchRow& row : kSwitches)
        if (row.kind == SwitchRow::CheckBox)
            tools.push_back(SwitchControl(row.id));
    int toolsRight = 0;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        QWidget* control = tools[i];
        const int left = i == 0 ? control->x()
                                : std::max(control->x(),
                                           toolsRight + kToolGaps[std::min(i - 1, std::size(kToolGaps) - 1)]);
        control->setGeometry(left, control->y(), std::max(control->width(), control->sizeHint().width()),
                             control->height());
        toolsRight = left + control->width();
    }

    // The columns of the rows below: Set buttons (with btnRestartService),
    // then Disable buttons, each as wide as its widest caption.
    std::vector<QPushButton*> setColumn;
    std::vector<QPushButton*> disableColumn;
    for (const ItemControls& controls : items) {
        if (controls.set)
            setColumn.push_back(controls.set);
        if (controls.disable)
            disableColumn.push_back(controls.disable);
    }
    int setWidth = 0;
    for (QPushButton* button : setColumn)
        setWidth = std::max({setWidth, button->width(), button->sizeHint().width()});
    int disableWidth = 0;
    for (QPushButton* button : disableColumn)
        disableWidth = std::max({disableWidth, button->width(), button->sizeHint().width(),
                                 button->fontMetrics().horizontalAdvance("Enable") + button->sizeHint().width() -
                                     button->fontMetrics().horizontalAdvance(button->text())});
    for (QPushButton* button : setColumn)
        button->resize(setWidth, button->height());
    const int setRight = ControlsOf(ItemId::InputClient).set->x() + setWidth;
    for (QPushButton* button : disableColumn) {
        button->move(std::max(button->x(), setRight + kColumnGap), button->y());
        button->resize(disableWidth, button->height());
    }
    int rowsRight = setRight;
    for (QPushButton* button : disableColumn)
        rowsRight = std::max(rowsRight, button->x() + button->width());

    // The status labels stand in one column right of everything else.
    const int statusLeft = std::max({labCommand->x(), toolsRight + kColumnGap, rowsRight + kColumnGap});
    std::vector<QWidget*> statusColumn;
    for (const SwitchRow& row : kSwitches)
        if (row.kind == SwitchRow::DoubleClickLabel)
            statusColumn.push_back(SwitchControl(row.id));
    for (const ItemControls& controls : items)
        statusColumn.push_back(controls.status);
    for (QWidget* label : statusColumn)
        label->move(std::max(label->x(), statusLeft), label->y());
}

/*
 * Every text in the window must be readable whole: the window is widened to
 * the right edge of whatever it shows, never below the layout's own width.
 * The compact window keeps its fixed size, the Configuration layout can still
 * be made wider but not narrower than its texts.
 */
void TfrmQelCommandConsole::FitWidth()
{
    if (!model)
        return;
    int right = 0;
    for (const QWidget* control : controls_)
        if (!control->isHidden())
            right = std::max(right, control->x() + control->width());
    const int frameWidth = frameGeometry().width() - width();
    const int layoutWidth = model->Configuration() ? form::kConfigurationWidth : form::kCompactWidth;
    const int wanted = std::max(layoutWidth - frameWidth, right + kMargin);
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
