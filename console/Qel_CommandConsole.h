#pragma once
// The operator console's one window. It shows the relay service's state as
// lamps and report lines and carries the operator's actions on the service.
//
// The handlers live in files by concern:
//   Qel_CommandConsole.cpp  the window's controls, creation, layouts, closing
//   Qel_CommandPolling.cpp  the command connection and the one-second poll
//   Qel_CommandReplies.cpp  the service's report lines, the access-code prompt
//   Qel_CommandPanel.cpp    the configuration panel's actions, service control
//   Qel_CommandSearch.cpp   the feed-server search

#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

#include "console/LineClient.h"
#include "console/ServiceClient.h"
#include "console/ServiceControl.h"
#include "console/VclControls.h"

class TfrmQelCommandConsole : public QWidget {
    Q_OBJECT
public:
    // host and port: where the console connects at start and reconnects to.
    explicit TfrmQelCommandConsole(const QString& host = "localhost", const QString& port = "45000",
                                   QWidget* parent = nullptr);

    // The boxes. Both run a nested event loop, so sockets and timers go on
    // working while they are open. InputBox returns nothing when cancelled.
    std::function<std::optional<QString>(const QString& caption, const QString& prompt, const QString& defaultText)>
        InputBox;
    std::function<void(const QString& text)> ShowMessage;
    // The input box InputBox is at first: it blocks no window, so the console
    // can always be closed while it is open, which cancels it.
    std::optional<QString> PromptBox(const QString& caption, const QString& prompt, const QString& defaultText);

    // The offline feed search waits for each probe at most ProbePasses passes
    // of ProbePassMs, the window working on throughout.
    int ProbePassMs = 100;
    int ProbePasses = 100;
    // How long the service's scan may take before the console says that no
    // feed was found.
    int ServiceScanMs = 60000;

    // Status strip.
    qel::console::TLabel* Label1;
    qel::console::TLabel* Label2;
    qel::console::TLabel* Label3;
    qel::console::TShape* led_service;
    qel::console::TShape* led_Input;
    qel::console::TShape* led_inputserver;
    qel::console::TShape* led_output;
    qel::console::TShape* led_outputserver;
    qel::console::TLabel* labAccessCode;
    qel::console::TLabel* labMessage;

    // Configuration panel, tools row.
    QPushButton* btnReload;
    QPushButton* btnCode;
    QPushButton* btnFindServers;
    QCheckBox* ckRequestRefresh;
    qel::console::TLabel* labActivityLog;
    qel::console::TLabel* labInputLog;
    // Command row.
    qel::console::TLabeledEdit* edtQelCorvaneAddress;
    qel::console::TLabeledEdit* edtQelCorvanePort;
    QPushButton* btnRestartService;
    qel::console::TLabel* labCommand;
    // Input row.
    qel::console::TLabel* labInputAddr;
    qel::console::TLabel* labInputPort;
    qel::console::TComboBox* cbxInputAddr;
    qel::console::TComboBox* cbxInputPort;
    QPushButton* btnSetInput;
    QPushButton* btnDisableInput;
    qel::console::TLabel* labInput;
    // Output-client row (never shown but its label).
    qel::console::TLabeledEdit* edtOutputAddr;
    qel::console::TLabeledEdit* edtOutputPort;
    QPushButton* btnSetOutput;
    QPushButton* btnDisableOutput;
    qel::console::TLabel* labOutput;
    // Input-server row.
    qel::console::TLabeledEdit* edtInputServerIP;
    qel::console::TLabeledEdit* edtInputServerPort;
    QPushButton* btnSetInputServer;
    QPushButton* btnDisableInputServer;
    qel::console::TLabel* labInputServer;
    // Output-server row.
    qel::console::TLabeledEdit* edtOutputServerAddr;
    qel::console::TLabeledEdit* edtOutputServerPort;
    QPushButton* btnSetOutputServer;
    QPushButton* btnDisableOutputServer;
    qel::console::TLabel* labOutputServer;

    // Non-visual components. CommandClient is the connection of serviceClient,
    // which reads the report lines off it.
    qel::console::ServiceClient* serviceClient;
    qel::console::LineClient* CommandClient;
    QTimer* Timer;
    QMenu* PopupMenu;
    QAction* mnuConfiguration;
    QAction* mnuStayOnTop;
    QAction* mnuAdvanced;
    // Ends the wait for the service's scan.
    QTimer* scanTimer;
    // Runs the service command (Qel_CommandPanel.cpp).
    qel::console::ServiceControl* serviceControl;

    // The window (Qel_CommandConsole.cpp).
    void FormCreate();
    void FormCloseQuery(bool& CanClose);
    void FormClose();
    void toggleMenu();
    void toggleConfiguration(QObject* Sender);
    // Disables "Stay On Top", with a hint, where the platform ignores it.
    void ApplyPlatform(const QString& platformName);

    // The command connection and the poll (Qel_CommandPolling.cpp).
    void Connect();
    void SocketChangeState(qel::console::TSocketState OldState, qel::console::TSocketState NewState);
    void TimerTimer();
    void getStatus();
    void getSettings();
    void getReload();
    void getCode();

    // Report lines, as serviceClient tells them (Qel_CommandReplies.cpp).
    void ReportSettingsReloaded();
    void ReportAccessCode(const QString& code, const QString& line);
    void ReportSetting(qel::console::Item item, const QString& address, const QString& port, const QString& line);
    void ReportStatus(qel::console::Item item, qel::console::ItemState state, const QString& line);
    void ReportConnection(qel::console::Item server, int index, const QString& peer, const QString& line);
    void ReportLogSetting(qel::console::Log log, const QString& line);
    void ReportRefreshSetting(bool enabled, const QString& line);
    void ReportOther(const QString& line);
    // Found-server line: puts the server into the input lists.
    void AddFoundServer(int index, const QString& address, const QString& port, const QString& line);
    void SetAccessCode();

    // Panel actions and service control (Qel_CommandPanel.cpp).
    void SetInput();
    void btnSetInputServerClick();
    void btnSetOutputServerClick();
    void btnDisableInputClick();
    void btnDisableInputServerClick();
    void btnDisableOutputServerClick();
    void labActivityLogDblClick();
    void labInputLogDblClick();
    void ToggleRefresh();
    void ChangeInputAddrPort(QObject* Sender);
    void ConfigureInput(Qt::MouseButton Button, Qt::KeyboardModifiers Shift);
    void toggleService(Qt::MouseButton Button, Qt::KeyboardModifiers Shift);
    void RestartService();
    void ServiceControlFinished(const QString& action, const QString& failure);

    // The feed-server search (Qel_CommandSearch.cpp).
    void getServers();
    // True when the line was a feed's.
    bool ProbeSocketDataAvailable(qel::console::LineClient* Sender, const QString& line);
    void ServiceScanTimedOut();

protected:
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The controls that show one of the service's items.
    struct ItemControls {
        qel::console::TLabel* label;
        QWidget* address;
        QWidget* port;
        qel::console::TShape* lamp;
        QPushButton* disable;
        bool server;
    };
    ItemControls ControlsOf(qel::console::Item item) const;

    void CreateControls();
    // Widens the controls whose captions do not fit, moving the columns right.
    void FitCaptions();
    void BindEvents();
    // True when CommandClient is connected; every sending action asks this.
    bool Connected() const;
    // Sends one line when connected.
    void Send(const QString& line);
    // The outer size (frame included) of the window, and setting it.
    QSize OuterSize() const;
    void SetOuterSize(int width, int height);
    // Fits the client area to the bottom of labAccessCode.
    void FitToAccessCode();
    // Fixed size (the compact layout) or sizeable.
    void SetFixedWindow(bool fixed);
    void SetWindowFlags(Qt::WindowFlags flags);
    // Widens the window so that every text shown in it is whole.
    void FitWidth();
    // Lets the window work on for the given time, then returns.
    void Pause(int milliseconds);
    // Shows in labMessage, right of the last lamp shown, the service command's
    // progress or failure, else the stopped message while the service lamp is
    // red; hides it otherwise.
    void ShowMessageLabel();
    // The message while the service cannot be reached.
    QString StoppedMessage() const;
    void ConnectionFailed(const QString& text);
    // Colours a lamp by the tick rule: lime becomes green, anything else red.
    static void TickLamp(qel::console::TShape* lamp);
    // Lets the window work on until the probe is closed, at most ProbePasses
    // passes.
    void WaitForProbe(const qel::console::LineClient& probe);
    // Ends every feed search under way: the window is closing.
    void EndFeedSearches();

    // Where reconnections go.
    QString reconnectHost;
    QString reconnectPort;
    // Why the last connection attempt failed, in words; empty once connected.
    QString connectionError;
    // The service command's progress or failure, in words; empty when there
    // is nothing to tell.
    QString serviceMessage;
    // True while an access-code prompt opened by the reply handling is open.
    bool settingcode = false;
    // True once the window has been asked to close; no feed search goes on.
    bool closing = false;
};
