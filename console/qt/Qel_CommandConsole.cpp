#include "console/qt/Qel_CommandConsole.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QShowEvent>

#include "common/TolvUtils.h"
#include "common/USock.h"

using qel::console::ConsoleModel;
using qel::console::ItemId;
using qel::console::ItemRow;
using qel::console::kItems;
using qel::console::kSwitches;
using qel::console::kTools;
using qel::console::SwitchId;
using qel::console::SwitchRow;
using qel::console::TComboBox;
using qel::console::TLabel;
using qel::console::TLabeledEdit;
using qel::console::TShape;
namespace form = qel::console::form;

namespace {

TfrmQelCommandConsole::Settings HostAndPort(const QString& host, const QString& port)
{
    TfrmQelCommandConsole::Settings settings;
    settings.host = host.toStdString();
    settings.port = port.toStdString();
    return settings;
}

}  // namespace

TfrmQelCommandConsole::TfrmQelCommandConsole(const QString& host, const QString& port, QWidget* parent)
    : TfrmQelCommandConsole(HostAndPort(host, port), parent)
{
}

TfrmQelCommandConsole::TfrmQelCommandConsole(Settings settings, QWidget* parent) : QWidget(parent)
{
    ShowMessage = [this](const QString& text) {
        QMessageBox::information(this, QGuiApplication::applicationDisplayName(), text);
    };

    setObjectName("frmQelCommandConsole");
    setWindowTitle(form::kCaption);
    // Tahoma 8 points at 96 dpi; where it is missing, a font as narrow, so
    // that the captions fit the fixed widths of the controls.
    QFont tahoma;
    tahoma.setFamilies({"Tahoma", "Liberation Sans", "Arial", "DejaVu Sans Condensed"});
    tahoma.setPixelSize(11);
    setFont(tahoma);
    resize(662, 312);

    CreateControls();
    ApplyPlatform(QGuiApplication::platformName());

    settings.version =
        qel::GetFileVersionString(QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString());
    model = std::make_unique<ConsoleModel>(
        ConsoleModel::Platform{*CommandClient, *ProbeSocket, *serviceControl, qel::console::Clock::now,
                               [] { return qel::QueryNetworkInterfaces(); }},
        ConsoleModel::Hooks{[this] { Redraw(); },
                            [this](const qel::console::ViewRequest& request) { Request(request); }},
        std::move(settings));
    BindEvents();
    // The native window first: the layouts' outer sizes need its frame.
    create();
    FormCreate();
}

// The model goes first: its connections tell it nothing more.
TfrmQelCommandConsole::~TfrmQelCommandConsole()
{
    model.reset();
}

TfrmQelCommandConsole::ItemControls& TfrmQelCommandConsole::ControlsOf(ItemId id)
{
    return items[static_cast<std::size_t>(id)];
}

QWidget* TfrmQelCommandConsole::SwitchControl(SwitchId id) const
{
    return findChild<QWidget*>(qel::console::RowOf(id).control, Qt::FindDirectChildrenOnly);
}

/*
 * The form as its resource defines it, from the item table: each item's lamp
 * and caption, its status label, fields and buttons; the switches, the tools
 * row, the access code and the message. What is shown and enabled, and every
 * text that changes, is drawn from the model afterwards.
 */
void TfrmQelCommandConsole::CreateControls()
{
    const auto label = [this](const char* name, qel::console::Place place, const QString& caption) {
        auto* control = new TLabel(this, caption);
        control->setObjectName(name);
        control->move(place.left, place.top);
        return control;
    };
    const auto button = [this](const qel::console::ButtonRow& row) {
        auto* control = new QPushButton(row.caption, this);
        control->setObjectName(row.name);
        control->setGeometry(row.place.left, row.place.top, row.place.width, form::kButtonHeight);
        control->setFocusPolicy(Qt::NoFocus);  // speed buttons take no focus
        return control;
    };
    const auto field = [this, &label](const qel::console::FieldRow& row, QWidget*& caption) -> QWidget* {
        QWidget* control = nullptr;
        if (row.kind == qel::console::FieldRow::ComboBox) {
            control = new TComboBox(this, row.text);
            caption = label(row.captionName, row.captionPlace, row.caption);
        } else {
            auto* edit = new TLabeledEdit(this, row.caption, row.text);
            edit->EditLabel()->setObjectName(QString(row.name) + "Label");
            control = edit;
        }
        control->setObjectName(row.name);
        control->setGeometry(row.place.left, row.place.top, row.place.width, form::kEditHeight);
        return control;
    };

    for (const ItemRow& row : kItems) {
        ItemControls& controls = ControlsOf(row.id);
        if (row.caption)
            label(row.captionName, row.captionPlace, row.caption);
        controls.lamp = new TShape(this);
        controls.lamp->setObjectName(row.lamp);
        controls.lamp->setGeometry(row.lampLeft, form::kLampTop, form::kLampWidth, form::kLampHeight);
        controls.lamp->setToolTip(row.hint);
    }
    labAccessCode = label("labAccessCode", form::kAccessCode, "N/A");
    labMessage = label("labMessage", form::kMessage, "N/A");

    for (const auto& tool : kTools)
        button(tool.button);
    for (const SwitchRow& row : kSwitches) {
        QWidget* control = nullptr;
        if (row.kind == SwitchRow::CheckBox) {
            control = new QCheckBox(row.caption, this);
            control->setGeometry(row.place.left, row.place.top, row.place.width, form::kCheckBoxHeight);
        } else {
            control = new TLabel(this, row.caption);
            control->move(row.place.left, row.place.top);
        }
        control->setObjectName(row.control);
        if (row.hint)
            control->setToolTip(row.hint);
    }
    for (const ItemRow& row : kItems) {
        ItemControls& controls = ControlsOf(row.id);
        // A lamp may have no row of fields in the panel, only its status.
        if (row.address.name)
            controls.address = field(row.address, controls.addressCaption);
        if (row.port.name)
            controls.port = field(row.port, controls.portCaption);
        if (row.set.name)
            controls.set = button(row.set);
        if (row.disable.name)
            controls.disable = button(row.disable);
        controls.status = label(row.statusLabel, row.statusPlace, "N/A");
    }

    const auto find = [this](auto*& control, const char* name) {
        control = findChild<std::remove_reference_t<decltype(*control)>*>(name, Qt::FindDirectChildrenOnly);
    };
    find(Label1, "Label1");
    find(Label2, "Label2");
    find(Label3, "Label3");
    led_service = ControlsOf(ItemId::Service).lamp;
    led_Input = ControlsOf(ItemId::InputClient).lamp;
    led_inputserver = ControlsOf(ItemId::InputServer).lamp;
    led_output = ControlsOf(ItemId::OutputClient).lamp;
    led_outputserver = ControlsOf(ItemId::OutputServer).lamp;
    find(btnReload, "btnReload");
    find(btnCode, "btnCode");
    find(btnFindServers, "btnFindServers");
    find(ckRequestRefresh, "ckRequestRefresh");
    find(labActivityLog, "labActivityLog");
    find(labInputLog, "labInputLog");
    btnRestartService = ControlsOf(ItemId::Service).set;
    labCommand = ControlsOf(ItemId::Service).status;
    cbxInputAddr = qobject_cast<TComboBox*>(ControlsOf(ItemId::InputClient).address);
    cbxInputPort = qobject_cast<TComboBox*>(ControlsOf(ItemId::InputClient).port);

    CommandClient = new qel::console::LineClient(this);
    CommandClient->setObjectName("CommandClient");
    ProbeSocket = new qel::console::LineClient(this);
    ProbeSocket->setObjectName("ProbeSocket");
    Timer = new QTimer(this);
    Timer->setObjectName("Timer");
    Timer->setSingleShot(true);

    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName("PopupMenu");
    mnuConfiguration = PopupMenu->addAction(form::kMenuConfiguration);
    mnuConfiguration->setObjectName("mnuConfiguration");
    mnuStayOnTop = PopupMenu->addAction(form::kMenuStayOnTop);
    mnuStayOnTop->setObjectName("mnuStayOnTop");
    mnuStayOnTop->setCheckable(true);
    mnuAdvanced = PopupMenu->addAction(form::kMenuAdvanced);
    mnuAdvanced->setObjectName("mnuAdvanced");
    mnuAdvanced->setCheckable(true);
    PopupMenu->setToolTipsVisible(true);

    serviceControl = new qel::console::ServiceControl(this);
    serviceControl->setObjectName("serviceControl");

    FitCaptions();
}

/*
 * Every control's event goes to the model; the model's change redraws the
 * window. Texts typed into a field are the model's at once.
 */
void TfrmQelCommandConsole::BindEvents()
{
    using Field = ConsoleModel::Field;

    for (const ItemRow& row : kItems) {
        const ItemId id = row.id;
        ItemControls& controls = ControlsOf(id);
        connect(controls.lamp, &TShape::MouseDown, this,
                [this, id](Qt::MouseButton button, Qt::KeyboardModifiers shift) {
                    // The right button only opens the menu.
                    if (button == Qt::LeftButton)
                        model->PressLamp(id, shift.testFlag(Qt::ControlModifier));
                });
        if (id == ItemId::Service)
            connect(controls.set, &QPushButton::clicked, this, &TfrmQelCommandConsole::RestartService);
        else if (controls.set)
            connect(controls.set, &QPushButton::clicked, this, [this, id] { model->SetItem(id); });
        if (controls.disable)
            connect(controls.disable, &QPushButton::clicked, this, [this, id] { model->DisableItem(id); });
        for (const auto& [widget, field] : {std::pair{controls.address, Field::Address}, {controls.port, Field::Port}}) {
            if (auto* combo = qobject_cast<TComboBox*>(widget)) {
                connect(combo, &TComboBox::Change, this, [this, id, field, combo] {
                    if (combo->ItemIndex() >= 0)
                        model->ChooseFoundServer(combo->ItemIndex());
                    else
                        model->EditField(id, field, combo->Text().toStdString());
                });
            } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
                connect(edit, &QLineEdit::textEdited, this,
                        [this, id, field](const QString& text) { model->EditField(id, field, text.toStdString()); });
            }
        }
    }
    for (const SwitchRow& row : kSwitches) {
        const SwitchId id = row.id;
        if (auto* box = qobject_cast<QCheckBox*>(SwitchControl(id)))
            // The redraw puts the mark back when nothing was switched.
            connect(box, &QCheckBox::clicked, this, [this, id] { model->ToggleSwitch(id); });
        else if (auto* label = qobject_cast<TLabel*>(SwitchControl(id)))
            connect(label, &TLabel::DoubleClicked, this, [this, id] { model->ToggleSwitch(id); });
    }
    connect(labMessage, &TLabel::DoubleClicked, this, &TfrmQelCommandConsole::labInputLogDblClick);
    for (TLabel* control : {Label1, Label2, Label3, labAccessCode})
        connect(control, &TLabel::DoubleClicked, this, &TfrmQelCommandConsole::SetAccessCode);
    connect(btnReload, &QPushButton::clicked, this, &TfrmQelCommandConsole::getReload);
    connect(btnCode, &QPushButton::clicked, this, &TfrmQelCommandConsole::SetAccessCode);
    connect(btnFindServers, &QPushButton::clicked, this, &TfrmQelCommandConsole::getServers);
    for (TLabel* label : findChildren<TLabel*>(Qt::FindDirectChildrenOnly))
        connect(label, &TLabel::CaptionChanged, this, &TfrmQelCommandConsole::FitWidth);

    connect(Timer, &QTimer::timeout, this, [this] {
        model->Advance();
        ArmTimer();
    });
    connect(mnuConfiguration, &QAction::triggered, this, [this] { model->ToggleConfiguration(); });
    connect(mnuStayOnTop, &QAction::triggered, this, [this] { model->ToggleStayOnTop(); });
    connect(mnuAdvanced, &QAction::triggered, this, [this] { model->ToggleAdvanced(); });
}

void TfrmQelCommandConsole::FormCreate()
{
    model->Start();
    ArmTimer();
}

void TfrmQelCommandConsole::closeEvent(QCloseEvent* event)
{
    bool canClose = true;
    FormCloseQuery(canClose);
    if (!canClose) {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
}

// From here on no reply or state change touches the window; the connection
// hands the service what is queued.
void TfrmQelCommandConsole::FormCloseQuery(bool& CanClose)
{
    Timer->stop();
    for (QInputDialog* box : findChildren<QInputDialog*>("PromptBox", Qt::FindDirectChildrenOnly))
        box->reject();
    model->Close();
    CanClose = true;
}

// What the system has taken goes out after the close; an attempt still
// under way, or a peer that takes nothing, is not waited for.
void TfrmQelCommandConsole::FormClose()
{
    if (CommandClient->State() != qel::console::TSocketState::wsClosed)
        CommandClient->Close();
}

void TfrmQelCommandConsole::contextMenuEvent(QContextMenuEvent* event)
{
    PopupMenu->popup(event->globalPos());
}

/*
 * Where the platform ignores a window's wish to stay on top (Wayland leaves
 * stacking to the compositor), the menu item is there but disabled, and says
 * why.
 */
void TfrmQelCommandConsole::ApplyPlatform(const QString& platformName)
{
    const bool ignoresStayOnTop = platformName.startsWith("wayland");
    mnuStayOnTop->setEnabled(!ignoresStayOnTop);
    const QString hint = ignoresStayOnTop ? "Not available on Wayland: the desktop decides which window is on top."
                                          : QString();
    mnuStayOnTop->setToolTip(hint);
    mnuStayOnTop->setStatusTip(hint);
}

void TfrmQelCommandConsole::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // At start-up the window must not open behind the terminal that ran it.
    if (!event->spontaneous()) {
        raise();
        activateWindow();
    }
}
