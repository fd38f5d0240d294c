#include "console/Qel_CommandConsole.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QShowEvent>
#include <QWindow>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <initializer_list>

#include "common/TolvUtils.h"

using qel::console::TComboBox;
using qel::console::TLabel;
using qel::console::TLabeledEdit;
using qel::console::TShape;
using qel::console::TSocketState;

namespace {

constexpr int kButtonHeight = 22;
constexpr int kEditHeight = 21;
constexpr int kCheckBoxHeight = 17;
constexpr int kLampWidth = 17;
constexpr int kLampHeight = 19;
constexpr int kLampTop = 17;

// Outer sizes of the layouts.
constexpr int kCompactWidth = 160;
constexpr int kConfigurationWidth = 640;
constexpr int kConfigurationHeight = 280;
constexpr int kWithInputServerHeight = 287;
constexpr int kWithOutputServerHeight = 335;

// Lamps stand this far apart at least, and captions this far from the next.
constexpr int kLampGap = 4;
constexpr int kCaptionGap = 4;
// The gaps between the tools row's controls, as the form places them.
constexpr int kToolGaps[] = {6, 1, 23};
// Between columns of controls, and between the window's edge and its texts.
constexpr int kColumnGap = 6;
constexpr int kMargin = 8;

// How long closing waits for the service to take the connection's last lines.
constexpr int kCloseWaitMs = 5000;
constexpr int kCloseWaitStepMs = 10;

void SetVisible(std::initializer_list<QWidget*> controls, bool visible)
{
    for (QWidget* control : controls)
        control->setVisible(visible);
}

}  // namespace

TfrmQelCommandConsole::TfrmQelCommandConsole(const QString& host, const QString& port, QWidget* parent)
    : QWidget(parent), reconnectHost(host), reconnectPort(port)
{
    InputBox = [this](const QString& caption, const QString& prompt, const QString& defaultText) {
        return PromptBox(caption, prompt, defaultText);
    };
    ShowMessage = [this](const QString& text) {
        QMessageBox::information(this, QGuiApplication::applicationDisplayName(), text);
    };

    setObjectName("frmQelCommandConsole");
    setWindowTitle("Corvane Console");
    // Tahoma 8 points at 96 dpi; where it is missing, a font as narrow, so
    // that the captions fit the fixed widths of the controls.
    QFont tahoma;
    tahoma.setFamilies({"Tahoma", "Liberation Sans", "Arial", "DejaVu Sans Condensed"});
    tahoma.setPixelSize(11);
    setFont(tahoma);
    resize(662, 312);

    CreateControls();
    ApplyPlatform(QGuiApplication::platformName());
    edtQelCorvaneAddress->setText(host);
    edtQelCorvanePort->setText(port);
    BindEvents();
    // The native window first: the layouts' outer sizes need its frame.
    create();
    FormCreate();
}

/*
 * A modal box would block the window's close button, and an automatic prompt
 * that keeps coming back would then hold the operator in the console. So the
 * box blocks nothing and waits in a nested loop; closing the window cancels
 * it.
 */
std::optional<QString> TfrmQelCommandConsole::PromptBox(const QString& caption, const QString& prompt,
                                                        const QString& defaultText)
{
    QPointer<QInputDialog> box = new QInputDialog(this, Qt::Dialog);
    box->setObjectName("PromptBox");
    box->setWindowModality(Qt::NonModal);
    box->setWindowTitle(caption);
    box->setLabelText(prompt);
    box->setTextValue(defaultText);
    QEventLoop loop;
    connect(box, &QDialog::finished, &loop, &QEventLoop::quit);
    box->show();
    box->raise();
    box->activateWindow();
    loop.exec();
    if (!box)
        return std::nullopt;
    const bool accepted = box->result() == QDialog::Accepted && !closing;
    const QString text = box->textValue();
    box->deleteLater();
    if (!accepted)
        return std::nullopt;
    return text;
}

/*
 * The form as its resource defines it: every control at its place with its
 * caption or text; the command row, the two server rows, the server lamps and
 * the message hidden; the Set and Disable buttons disabled.
 */
void TfrmQelCommandConsole::CreateControls()
{
    const auto label = [this](const char* name, int left, int top, const QString& caption) {
        auto* control = new TLabel(this, caption);
        control->setObjectName(name);
        control->move(left, top);
        return control;
    };
    const auto lamp = [this](const char* name, int left, const QString& hint) {
        auto* control = new TShape(this);
        control->setObjectName(name);
        control->setGeometry(left, kLampTop, kLampWidth, kLampHeight);
        control->setToolTip(hint);
        return control;
    };
    const auto button = [this](const char* name, int left, int top, int width, const QString& caption) {
        auto* control = new QPushButton(caption, this);
        control->setObjectName(name);
        control->setGeometry(left, top, width, kButtonHeight);
        control->setFocusPolicy(Qt::NoFocus);  // speed buttons take no focus
        return control;
    };
    const auto edit = [this](const char* name, int left, int top, int width, const QString& caption,
                             const QString& text) {
        auto* control = new TLabeledEdit(this, caption, text);
        control->setObjectName(name);
        control->EditLabel()->setObjectName(QString(name) + "Label");
        control->setGeometry(left, top, width, kEditHeight);
        return control;
    };
    const auto combo = [this](const char* name, int left, int top, int width, const QString& text) {
        auto* control = new TComboBox(this, text);
        control->setObjectName(name);
        control->setGeometry(left, top, width, kEditHeight);
        return control;
    };

    Label1 = label("Label1", 0, 1, "Service");
    Label2 = label("Label2", 39, 1, "Input");
    Label3 = label("Label3", 100, 1, "Output");
    led_service = lamp("led_service", 8, "Corvane Service");
    led_Input = lamp("led_Input", 39, "Vorlund");
    led_inputserver = lamp("led_inputserver", 70, "Input Server");
    led_output = lamp("led_output", 101, "Server");
    led_outputserver = lamp("led_outputserver", 132, "Output Server");
    labAccessCode = label("labAccessCode", 8, 37, "N/A");
    labMessage = label("labMessage", 197, 23, "N/A");

    btnReload = button("btnReload", 7, 53, 59, "ReLoad");
    btnCode = button("btnCode", 72, 53, 59, "Code");
    btnFindServers = button("btnFindServers", 132, 53, 69, "Find Servers");
    ckRequestRefresh = new QCheckBox("Request Refresh", this);
    ckRequestRefresh->setObjectName("ckRequestRefresh");
    ckRequestRefresh->setGeometry(224, 52, 97, kCheckBoxHeight);
    // Off, as on a fresh installation, until the settings report tells.
    ckRequestRefresh->setChecked(false);
    labActivityLog = label("labActivityLog", 393, 53, "N/A");
    labActivityLog->setToolTip("Double Click to toggle");
    labInputLog = label("labInputLog", 393, 69, "N/A");
    labInputLog->setToolTip("Double Click to toggle");

    edtQelCorvaneAddress = edit("edtQelCorvaneAddress", 8, 96, 183, "Qel Corvane Host", "localhost");
    edtQelCorvanePort = edit("edtQelCorvanePort", 197, 96, 59, "Control Port", "45000");
    btnRestartService = button("btnRestartService", 262, 96, 59, "Restart");
    labCommand = label("labCommand", 393, 99, "N/A");

    labInputAddr = label("labInputAddr", 8, 128, "INPUT Source IP Address");
    labInputPort = label("labInputPort", 197, 128, "Data Port");
    cbxInputAddr = combo("cbxInputAddr", 8, 144, 183, "localhost");
    cbxInputPort = combo("cbxInputPort", 197, 144, 59, "50000");
    btnSetInput = button("btnSetInput", 262, 144, 59, "Set Input");
    btnDisableInput = button("btnDisableInput", 327, 144, 59, "Disable");
    labInput = label("labInput", 393, 147, "N/A");

    edtOutputAddr = edit("edtOutputAddr", 8, 184, 183, "OUTPUT IP Address", "localhost");
    edtOutputPort = edit("edtOutputPort", 197, 184, 59, "Data Port", "");
    btnSetOutput = button("btnSetOutput", 262, 183, 59, "Set Output");
    btnDisableOutput = button("btnDisableOutput", 327, 183, 59, "Disable");
    labOutput = label("labOutput", 392, 187, "N/A");

    edtInputServerIP = edit("edtInputServerIP", 8, 224, 183, "INPUT Server IP", "localhost");
    edtInputServerPort = edit("edtInputServerPort", 197, 224, 59, "Listen Port", "");
    btnSetInputServer = button("btnSetInputServer", 262, 224, 59, "Set Input");
    btnDisableInputServer = button("btnDisableInputServer", 328, 224, 59, "Disable");
    labInputServer = label("labInputServer", 393, 227, "N/A");

    edtOutputServerAddr = edit("edtOutputServerAddr", 8, 264, 183, "OUTPUT Server IP", "localhost");
    edtOutputServerPort = edit("edtOutputServerPort", 197, 264, 59, "Listen  Port", "");
    btnSetOutputServer = button("btnSetOutputServer", 262, 264, 59, "Set Output");
    btnDisableOutputServer = button("btnDisableOutputServer", 328, 264, 59, "Disable");
    labOutputServer = label("labOutputServer", 393, 267, "N/A");

    SetVisible({edtQelCorvaneAddress, edtQelCorvanePort, btnRestartService, labMessage, edtInputServerIP,
                edtInputServerPort, btnSetInputServer, btnDisableInputServer, labInputServer, edtOutputServerAddr,
                edtOutputServerPort, btnSetOutputServer, btnDisableOutputServer, labOutputServer, led_inputserver,
                led_outputserver},
               false);
    for (QWidget* control : {btnSetInput, btnSetInputServer, btnSetOutput, btnSetOutputServer, btnDisableInput,
                             btnDisableInputServer, btnDisableOutput, btnDisableOutputServer})
        control->setEnabled(false);

    serviceClient = new qel::console::ServiceClient(this);
    serviceClient->setObjectName("serviceClient");
    CommandClient = serviceClient->Socket();
    Timer = new QTimer(this);
    Timer->setObjectName("Timer");
    Timer->setInterval(1000);
    Timer->start();

    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName("PopupMenu");
    mnuConfiguration = PopupMenu->addAction("Configuration");
    mnuConfiguration->setObjectName("mnuConfiguration");
    mnuStayOnTop = PopupMenu->addAction("Stay On Top");
    mnuStayOnTop->setObjectName("mnuStayOnTop");
    mnuStayOnTop->setCheckable(true);
    mnuAdvanced = PopupMenu->addAction("Advanced");
    mnuAdvanced->setObjectName("mnuAdvanced");
    mnuAdvanced->setCheckable(true);
    PopupMenu->setToolTipsVisible(true);

    scanTimer = new QTimer(this);
    scanTimer->setObjectName("scanTimer");
    scanTimer->setSingleShot(true);

    serviceControl = new qel::console::ServiceControl(this);
    serviceControl->setObjectName("serviceControl");

    FitCaptions();
}

/*
 * The controls' widths were made for an 8-point Tahoma; Linux's fonts are
 * wider. A button or check box whose caption does not fit grows, and what
 * stands to its right moves along, keeping the gaps; the rows below keep their
 * columns aligned.
 */
void TfrmQelCommandConsole::FitCaptions()
{
    // The status strip: each lamp stands under its caption, and a caption
    // wider than the lamps' spacing pushes the lamps after it along.
    Label2->move(std::max(Label2->x(), Label1->x() + Label1->width() + kCaptionGap), Label2->y());
    led_Input->move(Label2->x(), led_Input->y());
    const auto after = [](const QWidget* lamp) { return lamp->x() + lamp->width() + kLampGap; };
    led_inputserver->move(std::max(led_inputserver->x(), after(led_Input)), led_inputserver->y());
    Label3->move(std::max({Label3->x(), Label2->x() + Label2->width() + kCaptionGap, after(led_inputserver) - 1}),
                 Label3->y());
    led_output->move(Label3->x() + 1, led_output->y());
    led_outputserver->move(std::max(led_outputserver->x(), after(led_output)), led_outputserver->y());

    // The tools row: each control grows to its caption and stands after the
    // one before it with the gap they had.
    QWidget* const tools[] = {btnReload, btnCode, btnFindServers, ckRequestRefresh};
    int toolsRight = 0;
    for (std::size_t i = 0; i < std::size(tools); ++i) {
        QWidget* control = tools[i];
        const int left = i == 0 ? control->x() : std::max(control->x(), toolsRight + kToolGaps[i - 1]);
        control->setGeometry(left, control->y(), std::max(control->width(), control->sizeHint().width()),
                             control->height());
        toolsRight = left + control->width();
    }

    // The columns of the rows below: Set buttons (with btnRestartService),
    // then Disable buttons, each as wide as its widest caption.
    const std::initializer_list<QPushButton*> setColumn = {btnRestartService, btnSetInput, btnSetOutput,
                                                           btnSetInputServer, btnSetOutputServer};
    const std::initializer_list<QPushButton*> disableColumn = {btnDisableInput, btnDisableOutput,
                                                               btnDisableInputServer, btnDisableOutputServer};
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
    const int setRight = btnSetInput->x() + setWidth;
    for (QPushButton* button : disableColumn) {
        button->move(std::max(button->x(), setRight + kColumnGap), button->y());
        button->resize(disableWidth, button->height());
    }
    int rowsRight = setRight;
    for (QPushButton* button : disableColumn)
        rowsRight = std::max(rowsRight, button->x() + button->width());

    // The status labels stand in one column right of everything else.
    const int statusLeft = std::max({labCommand->x(), toolsRight + kColumnGap, rowsRight + kColumnGap});
    for (TLabel* label : {labActivityLog, labInputLog, labCommand, labInput, labOutput, labInputServer,
                          labOutputServer})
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
    int right = 0;
    for (const QWidget* control : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!control->isWindow() && !control->isHidden())
            right = std::max(right, control->x() + control->width());
    const int frameWidth = frameGeometry().width() - width();
    const bool configuration = !edtQelCorvaneAddress->isHidden();
    const int wanted = std::max((configuration ? kConfigurationWidth : kCompactWidth) - frameWidth, right + kMargin);
    if (minimumSize() == maximumSize()) {
        if (width() != wanted)
            setFixedSize(wanted, height());
        return;
    }
    setMinimumWidth(wanted);
    if (width() < wanted)
        resize(wanted, height());
}

void TfrmQelCommandConsole::BindEvents()
{
    using qel::console::LineClient;

    connect(led_service, &TShape::MouseDown, this, &TfrmQelCommandConsole::toggleService);
    connect(led_Input, &TShape::MouseDown, this, &TfrmQelCommandConsole::ConfigureInput);
    for (TLabel* control : {Label1, Label2, Label3, labAccessCode})
        connect(control, &TLabel::DoubleClicked, this, &TfrmQelCommandConsole::SetAccessCode);
    connect(labMessage, &TLabel::DoubleClicked, this, &TfrmQelCommandConsole::labInputLogDblClick);
    for (TLabel* label : findChildren<TLabel*>(Qt::FindDirectChildrenOnly))
        connect(label, &TLabel::CaptionChanged, this, &TfrmQelCommandConsole::FitWidth);
    connect(labInputLog, &TLabel::DoubleClicked, this, &TfrmQelCommandConsole::labInputLogDblClick);
    connect(labActivityLog, &TLabel::DoubleClicked, this, &TfrmQelCommandConsole::labActivityLogDblClick);

    connect(btnReload, &QPushButton::clicked, this, &TfrmQelCommandConsole::getReload);
    connect(btnCode, &QPushButton::clicked, this, &TfrmQelCommandConsole::SetAccessCode);
    connect(btnFindServers, &QPushButton::clicked, this, &TfrmQelCommandConsole::getServers);
    connect(ckRequestRefresh, &QCheckBox::clicked, this, &TfrmQelCommandConsole::ToggleRefresh);
    connect(btnRestartService, &QPushButton::clicked, this, &TfrmQelCommandConsole::RestartService);
    connect(btnSetInput, &QPushButton::clicked, this, &TfrmQelCommandConsole::SetInput);
    connect(btnDisableInput, &QPushButton::clicked, this, &TfrmQelCommandConsole::btnDisableInputClick);
    connect(btnSetInputServer, &QPushButton::clicked, this, &TfrmQelCommandConsole::btnSetInputServerClick);
    connect(btnDisableInputServer, &QPushButton::clicked, this,
            &TfrmQelCommandConsole::btnDisableInputServerClick);
    connect(btnSetOutputServer, &QPushButton::clicked, this, &TfrmQelCommandConsole::btnSetOutputServerClick);
    connect(btnDisableOutputServer, &QPushButton::clicked, this,
            &TfrmQelCommandConsole::btnDisableOutputServerClick);
    for (TComboBox* control : {cbxInputAddr, cbxInputPort})
        connect(control, &TComboBox::Change, this, [this, control] { ChangeInputAddrPort(control); });

    connect(CommandClient, &LineClient::ChangeState, this, &TfrmQelCommandConsole::SocketChangeState);
    using qel::console::ServiceClient;
    connect(serviceClient, &ServiceClient::SettingsReloaded, this, &TfrmQelCommandConsole::ReportSettingsReloaded);
    connect(serviceClient, &ServiceClient::AccessCode, this, &TfrmQelCommandConsole::ReportAccessCode);
    connect(serviceClient, &ServiceClient::Setting, this, &TfrmQelCommandConsole::ReportSetting);
    connect(serviceClient, &ServiceClient::Status, this, &TfrmQelCommandConsole::ReportStatus);
    connect(serviceClient, &ServiceClient::Connection, this, &TfrmQelCommandConsole::ReportConnection);
    connect(serviceClient, &ServiceClient::LogSetting, this, &TfrmQelCommandConsole::ReportLogSetting);
    connect(serviceClient, &ServiceClient::RefreshSetting, this, &TfrmQelCommandConsole::ReportRefreshSetting);
    connect(serviceClient, &ServiceClient::ServerFound, this, &TfrmQelCommandConsole::AddFoundServer);
    connect(serviceClient, &ServiceClient::Other, this, &TfrmQelCommandConsole::ReportOther);
    connect(serviceClient, &ServiceClient::Error, this, &TfrmQelCommandConsole::ConnectionFailed);
    connect(scanTimer, &QTimer::timeout, this, &TfrmQelCommandConsole::ServiceScanTimedOut);
    connect(Timer, &QTimer::timeout, this, &TfrmQelCommandConsole::TimerTimer);
    connect(serviceControl, &qel::console::ServiceControl::Finished, this,
            &TfrmQelCommandConsole::ServiceControlFinished);

    connect(mnuConfiguration, &QAction::triggered, this, [this] { toggleConfiguration(mnuConfiguration); });
    connect(mnuStayOnTop, &QAction::triggered, this, &TfrmQelCommandConsole::toggleMenu);
    connect(mnuAdvanced, &QAction::triggered, this, [this] { toggleConfiguration(mnuAdvanced); });
}

void TfrmQelCommandConsole::FormCreate()
{
    const QString caption =
        "Corvane Console v" +
        QString::fromStdString(
            qel::GetFileVersionString(QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString()));
    settingcode = false;
    toggleConfiguration(nullptr);
    Connect();
    setWindowTitle(caption);
    SetVisible({edtOutputAddr, edtOutputPort, btnSetOutput, btnDisableOutput}, false);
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

void TfrmQelCommandConsole::FormCloseQuery(bool& CanClose)
{
    Timer->stop();
    EndFeedSearches();
    for (QInputDialog* box : findChildren<QInputDialog*>("PromptBox", Qt::FindDirectChildrenOnly))
        box->reject();
    // From here on no reply or state change touches the window.
    disconnect(CommandClient, nullptr, this, nullptr);
    disconnect(serviceClient, nullptr, this, nullptr);
    if (CommandClient->State() == TSocketState::wsConnected) {
        CommandClient->Flush();
        CommandClient->CloseDelayed();
    }
    CanClose = true;
}

/*
 * Runs as the window closes: waits until the connection has handed the
 * service its last lines and closed. An attempt still under way would only
 * delay the end, so it is ended at once; a service that does not take the
 * last lines is given kCloseWaitMs.
 */
void TfrmQelCommandConsole::FormClose()
{
    if (CommandClient->State() != TSocketState::wsConnected)
        CommandClient->Close();
    // Pumped by hand rather than by a nested loop, which would return at
    // once, and spin, once the application has been told to quit.
    const QDeadlineTimer deadline(kCloseWaitMs);
    while (CommandClient->State() != TSocketState::wsClosed && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::msleep(kCloseWaitStepMs);
    }
    CommandClient->Close();
}

void TfrmQelCommandConsole::toggleMenu()
{
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, mnuStayOnTop->isChecked());
    SetWindowFlags(flags);
}

void TfrmQelCommandConsole::contextMenuEvent(QContextMenuEvent* event)
{
    PopupMenu->popup(event->globalPos());
}

/*
 * Switches between the compact layout (the status strip only) and the
 * Configuration layout, or refreshes the server rows of the latter. Whether
 * the Configuration layout is shown is recorded only by the visibility of
 * edtQelCorvaneAddress.
 */
void TfrmQelCommandConsole::toggleConfiguration(QObject* Sender)
{
    const bool configurationShown = !edtQelCorvaneAddress->isHidden();
    const bool advanced = mnuAdvanced->isChecked();

    if ((Sender == mnuConfiguration && configurationShown) || (Sender == nullptr && !configurationShown)) {
        SetVisible({labInputAddr,        labInputPort,          cbxInputAddr,        cbxInputPort,
                    edtQelCorvaneAddress, edtQelCorvanePort,     edtInputServerIP,    edtInputServerPort,
                    edtOutputAddr,        edtOutputPort,         edtOutputServerAddr, edtOutputServerPort,
                    btnSetInput,          ckRequestRefresh,      btnSetInputServer,   btnSetOutput,
                    btnSetOutputServer,   labInput,              labInputServer,      labOutput,
                    labOutputServer,      labCommand,            btnDisableInput,     btnDisableInputServer,
                    btnDisableOutput,     btnDisableOutputServer, btnReload,          btnCode,
                    labActivityLog,       labInputLog,           btnFindServers,      btnRestartService},
                   false);
        SetFixedWindow(true);
        SetOuterSize(kCompactWidth, OuterSize().height());
    } else if (Sender == mnuConfiguration) {
        SetVisible({labInputAddr, labInputPort, cbxInputAddr, cbxInputPort, edtQelCorvaneAddress, edtQelCorvanePort,
                    btnSetInput, ckRequestRefresh, labInput, labOutput, labCommand, btnDisableInput, btnReload,
                    btnCode, labActivityLog, labInputLog, btnFindServers, btnRestartService},
                   true);
        SetFixedWindow(false);
        SetOuterSize(kConfigurationWidth, kConfigurationHeight);
        if (advanced || !led_inputserver->isHidden()) {
            SetVisible({edtInputServerIP, edtInputServerPort, btnSetInputServer, labInputServer,
                        btnDisableInputServer},
                       true);
            SetOuterSize(kConfigurationWidth, kWithInputServerHeight);
        }
        if (advanced || !led_outputserver->isHidden()) {
            SetVisible({edtOutputServerAddr, edtOutputServerPort, btnSetOutputServer, labOutputServer,
                        btnDisableOutputServer},
                       true);
            SetOuterSize(kConfigurationWidth, kWithOutputServerHeight);
        }
    } else {
        // A row coming in makes room for itself; the window never shrinks here,
        // also not when the input-server row stays and the output-server row goes.
        const bool inputServerRow = configurationShown && (advanced || !led_inputserver->isHidden());
        SetVisible({edtInputServerIP, edtInputServerPort, btnSetInputServer, labInputServer, btnDisableInputServer},
                   inputServerRow);
        if (inputServerRow)
            SetOuterSize(OuterSize().width(), std::max(OuterSize().height(), kWithInputServerHeight));
        const bool outputServerRow = configurationShown && (advanced || !led_outputserver->isHidden());
        SetVisible({edtOutputServerAddr, edtOutputServerPort, btnSetOutputServer, labOutputServer,
                    btnDisableOutputServer},
                   outputServerRow);
        if (outputServerRow)
            SetOuterSize(OuterSize().width(), std::max(OuterSize().height(), kWithOutputServerHeight));
    }

    SetVisible({edtOutputAddr, edtOutputPort, btnSetOutput, btnDisableOutput}, false);
    if (!edtQelCorvaneAddress->isHidden()) {
        SetFixedWindow(false);
    } else {
        SetFixedWindow(true);
        FitToAccessCode();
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
