// The command connection to the service and the one-second poll.

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <initializer_list>

#include "common/CorvaneProtocol.h"
#include "console/Qel_CommandConsole.h"

using qel::console::clGreen;
using qel::console::clLime;
using qel::console::clRed;
using qel::console::TShape;
using qel::console::TSocketState;

namespace {

// The pause of each tick while connected, in which replies are handled.
constexpr int kTickPauseMs = 100;

}  // namespace

bool TfrmQelCommandConsole::Connected() const
{
    return serviceClient->Connected();
}

void TfrmQelCommandConsole::Send(const QString& line)
{
    serviceClient->Send(line);
}

// Called once, at creation: the address and port come from the command row.
void TfrmQelCommandConsole::Connect()
{
    if (CommandClient->State() == TSocketState::wsClosed) {
        CommandClient->SetAddr(edtQelCorvaneAddress->text());
        CommandClient->SetPort(edtQelCorvanePort->text());
        CommandClient->Connect();
    } else {
        CommandClient->Close();
    }
}

/*
 * Runs on every state change of CommandClient. The controls that act on the
 * service are usable only while the connection stands; each new connection
 * starts with the settings and the status.
 */
void TfrmQelCommandConsole::SocketChangeState(TSocketState OldState, TSocketState NewState)
{
    if (NewState != TSocketState::wsConnected && NewState != TSocketState::wsClosed)
        return;
    const bool connected = NewState == TSocketState::wsConnected;
    if (connected)
        connectionError.clear();
    // A service command's failure is old news once the service has come or gone.
    if ((connected || OldState == TSocketState::wsConnected) && !serviceControl->Running())
        serviceMessage.clear();
    btnRestartService->setText(connected ? "Stop" : "Start");
    for (QWidget* control : std::initializer_list<QWidget*>{
             btnSetInput, btnSetInputServer, btnSetOutput, btnSetOutputServer, btnDisableInput,
             btnDisableInputServer, btnDisableOutput, btnDisableOutputServer, cbxInputAddr, cbxInputPort,
             edtInputServerIP, edtInputServerPort, edtOutputAddr, edtOutputPort, edtOutputServerAddr,
             edtOutputServerPort})
        control->setEnabled(connected);
    if (connected) {
        getSettings();
        getStatus();
    }
}

void TfrmQelCommandConsole::Pause(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

void TfrmQelCommandConsole::TickLamp(TShape* lamp)
{
    lamp->SetBrushColor(lamp->BrushColor() == clLime ? clGreen : clRed);
}

/*
 * The poll, once a second. Connected, it moves the lamps one step towards red
 * (the answer to this tick's "$STATUS" turns working items lime again), lets
 * the replies that have arrived be handled and asks for the status. Not
 * connected, it shows the service as stopped and, once the socket is closed,
 * tries again.
 */
void TfrmQelCommandConsole::TimerTimer()
{
    if (!Timer->isActive())
        return;

    if (Connected()) {
        if (labAccessCode->Caption() == "N/A") {
            labAccessCode->SetCaption("waiting...");
            getCode();
        }
        led_service->SetBrushColor(clLime);
        led_Input->show();
        TickLamp(led_Input);
        TickLamp(led_inputserver);
        led_output->show();
        TickLamp(led_output);
        TickLamp(led_outputserver);
        ShowMessageLabel();

        QPointer<TfrmQelCommandConsole> self(this);
        Pause(kTickPauseMs);
        if (!self)
            return;
        getStatus();
        return;
    }

    led_service->SetBrushColor(clRed);
    for (TShape* lamp : {led_inputserver, led_Input, led_output, led_outputserver})
        lamp->hide();
    ShowMessageLabel();
    if (CommandClient->State() == TSocketState::wsClosed) {
        CommandClient->SetAddr(reconnectHost);
        CommandClient->SetPort(reconnectPort);
        CommandClient->Connect();
    }
}

/*
 * A refused attempt means nothing listens on the command port: the service
 * is stopped. Any other failure is told as it is, as the lamp's click would
 * not mend a wrong host.
 */
QString TfrmQelCommandConsole::StoppedMessage() const
{
    QString text = "Service stopped. Click Circle to Start Service.";
    if (connectionError == "connection refused")
        text.insert(text.indexOf('.'), " (connection refused)");
    else if (!connectionError.isEmpty())
        text = "Service not reachable (" + connectionError + "). Click Circle to Start Service.";
    return text;
}

void TfrmQelCommandConsole::ConnectionFailed(const QString& text)
{
    connectionError = text;
}

void TfrmQelCommandConsole::ShowMessageLabel()
{
    QString text = serviceMessage;
    if (text.isEmpty() && led_service->BrushColor() == clRed)
        text = StoppedMessage();
    if (text.isEmpty()) {
        labMessage->hide();
        FitWidth();
        return;
    }
    int left = led_service->x() + led_service->width() + 5;
    for (const TShape* lamp : {led_Input, led_inputserver, led_output, led_outputserver})
        if (!lamp->isHidden())
            left = std::max(left, lamp->x() + lamp->width() + 5);
    labMessage->move(left, labMessage->y());
    labMessage->SetCaption(text);
    labMessage->show();
    FitWidth();
}

void TfrmQelCommandConsole::getStatus()
{
    Send(qel::protocol::kStatus);
}

void TfrmQelCommandConsole::getSettings()
{
    Send(qel::protocol::kSettings);
}

void TfrmQelCommandConsole::getReload()
{
    if (!Connected())
        return;
    Send(qel::protocol::kReload);
    getSettings();
}

void TfrmQelCommandConsole::getCode()
{
    Send(qel::protocol::kCode);
}
