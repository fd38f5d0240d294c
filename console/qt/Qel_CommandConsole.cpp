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
using qel::console::ControlKind;
using qel::console::ControlSpec;
using qel::console::Gesture;
using qel::console::Role;
using qel::console::ItemId;
using qel::console::SwitchId;
using qel::console::TComboBox;
using qel::console::TLabel;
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

    specs_ = qel::console::MakeControls(settings.items);
    CreateControls();
    ApplyPlatform(QGuiApplication::platformName());

    settings.version =
        qel::GetFileVersionString(QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString());
    model = std::make_unique<ConsoleModel>(
        ConsoleModel::Platform{*CommandClient, *ProbeSocket, *serviceControl, qel::console::Clock::now,
                               [] { return qel::QueryNetworkInterfaces(); }},
        ConsoleModel::Hooks{[this] {
                                Redraw();
                                ArmTimer();
                            },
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
    return Control(qel::console::RowOf(id).control);
}

QWidget* TfrmQelCommandConsole::Control(std::string_view name) const
{
    const ControlSpec* spec = qel::console::FindControl(specs_, name);
    return spec ? controls_[static_cast<std::size_t>(spec - specs_.data())] : nullptr;
}

/*
 * The form as the core's control list gives it, in its order: each item's
 * lamp and caption, its status label, fields and buttons; the switches, the
 * tools row, the access code and the message. What is shown and enabled,
 * and every text that changes, is drawn from the model afterwards.
 */
void TfrmQelCommandConsole::CreateControls()
{
    for (const ControlSpec& spec : specs_) {
        const QString text = QString::fromStdString(spec.text);
        QWidget* control = nullptr;
        switch (spec.kind) {
        case ControlKind::Lamp: control = new TShape(this); break;
        case ControlKind::Label: control = new TLabel(this, text); break;
        case ControlKind::Edit: control = new QLineEdit(text, this); break;
        case ControlKind::ComboBox: control = new TComboBox(this, text); break;
        case ControlKind::Button:
            control = new QPushButton(text, this);
            control->setFocusPolicy(Qt::NoFocus);  // speed buttons take no focus
            break;
        case ControlKind::CheckBox: control = new QCheckBox(text, this); break;
        }
        control->setObjectName(QString::fromStdString(spec.name));
        if (spec.kind == ControlKind::Label)
            control->move(spec.place.left, spec.place.top);
        else
            control->setGeometry(spec.place.left, spec.place.top, spec.place.width, spec.height);
        if (!spec.hint.empty())
            control->setToolTip(QString::fromStdString(spec.hint));
        controls_.push_back(control);

        ItemControls& item = ControlsOf(spec.item);
        const bool address = spec.field == qel::console::FieldId::Address;
        switch (spec.role) {
        case Role::Lamp: item.lamp = static_cast<TShape*>(control); break;
        case Role::Status: item.status = static_cast<TLabel*>(control); break;
        case Role::Field: (address ? item.address : item.port) = control; break;
        case Role::FieldCaption: (address ? item.addressCaption : item.portCaption) = control; break;
        case Role::Set: item.set = static_cast<QPushButton*>(control); break;
        case Role::Disable: item.disable = static_cast<QPushButton*>(control); break;
        default: break;
        }
    }
    measureButton = new QPushButton(this);
    measureButton->hide();
    measureCheckBox = new QCheckBox(this);
    measureCheckBox->hide();
    // Rows of the table may leave parts out (a lamp with only its status
    // line, a row without a caption): a control the table lacks stays null.
    labAccessCode = qobject_cast<TLabel*>(Control("labAccessCode"));
    labMessage = qobject_cast<TLabel*>(Control("labMessage"));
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

    PlaceControls();
}

/*
 * Every control's event goes to the model; the model's change redraws the
 * window. Texts typed into a field are the model's at once.
 */
void TfrmQelCommandConsole::BindEvents()
{
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        const ControlSpec* spec = &specs_[i];
        QWidget* control = controls_[i];
        // An act may start a wait (the search's): the timer follows.
        const auto act = [this, spec](Gesture gesture) {
            model->Act(*spec, gesture);
            ArmTimer();
        };
        if (auto* lamp = qobject_cast<TShape*>(control)) {
            connect(lamp, &TShape::MouseDown, this, [act](Qt::MouseButton button, Qt::KeyboardModifiers shift) {
                // The right button only opens the menu.
                if (button == Qt::LeftButton)
                    act(shift.testFlag(Qt::ControlModifier) ? Gesture::CtrlPress : Gesture::Press);
            });
        } else if (auto* label = qobject_cast<TLabel*>(control)) {
            connect(label, &TLabel::DoubleClicked, this, [act] { act(Gesture::DoubleClick); });
            connect(label, &TLabel::CaptionChanged, this, &TfrmQelCommandConsole::FitWidth);
        } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            // The redraw puts a check mark back when nothing was switched.
            connect(button, &QAbstractButton::clicked, this, [act] { act(Gesture::Click); });
        } else if (auto* combo = qobject_cast<TComboBox*>(control)) {
            connect(combo, &TComboBox::Change, this, [this, spec, combo] {
                if (combo->ItemIndex() >= 0)
                    model->ChooseFoundServer(combo->ItemIndex());
                else
                    model->EditField(spec->item, spec->field, combo->Text().toStdString());
            });
        } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
            connect(edit, &QLineEdit::textEdited, this,
                    [this, spec](const QString& text) { model->EditField(spec->item, spec->field, text.toStdString()); });
        }
    }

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
    if (promptBox)
        promptBox->reject();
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
