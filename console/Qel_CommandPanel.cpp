// The configuration panel's actions and service control. Every sending action
// sends only while connected.

#include "common/CorvaneProtocol.h"
#include "console/Qel_CommandConsole.h"
#include "console/ReportText.h"
#include "console/ServiceControl.h"

using qel::console::clRed;
using qel::console::TComboBox;
using qel::console::Trim;

namespace protocol = qel::protocol;

void TfrmQelCommandConsole::SetInput()
{
    if (!Connected())
        return;
    Send(QString(protocol::kSetInput) + Trim(cbxInputAddr->Text()) + " " + Trim(cbxInputPort->Text()));
    getSettings();
}

void TfrmQelCommandConsole::btnSetInputServerClick()
{
    if (!Connected())
        return;
    Send(QString(protocol::kSetInputServer) + Trim(edtInputServerIP->text()) + " " +
         Trim(edtInputServerPort->text()));
    getSettings();
}

void TfrmQelCommandConsole::btnSetOutputServerClick()
{
    Send(QString(protocol::kSetOutputServer) + Trim(edtOutputServerAddr->text()) + " " +
         Trim(edtOutputServerPort->text()));
}

// A Disable button's caption is its mode: "Enable" sets the item again,
// which is how the service enables it.
void TfrmQelCommandConsole::btnDisableInputClick()
{
    if (!Connected())
        return;
    if (btnDisableInput->text() == "Disable")
        Send(protocol::kDisableInput);
    else
        SetInput();
}

void TfrmQelCommandConsole::btnDisableInputServerClick()
{
    if (!Connected())
        return;
    if (btnDisableInputServer->text() == "Disable")
        Send(protocol::kDisableInputServer);
    else
        btnSetInputServerClick();
}

void TfrmQelCommandConsole::btnDisableOutputServerClick()
{
    if (!Connected())
        return;
    if (btnDisableOutputServer->text() == "Disable")
        Send(protocol::kDisableOutputServer);
    else
        btnSetOutputServerClick();
}

// A log counts as on when its label shows the settings report's "TRUE".
void TfrmQelCommandConsole::labActivityLogDblClick()
{
    if (!Connected())
        return;
    Send(labActivityLog->Caption().contains("TRUE") ? protocol::kDisableActivityLog
                                                    : protocol::kEnableActivityLog);
    getSettings();
    getStatus();
}

void TfrmQelCommandConsole::labInputLogDblClick()
{
    if (!Connected())
        return;
    Send(labInputLog->Caption().contains("TRUE") ? protocol::kDisableInputLog : protocol::kEnableInputLog);
    getSettings();
    getStatus();
}

// The check box has flipped its own mark. It shows the service's switch, so
// without a connection the mark goes back: nothing was switched.
void TfrmQelCommandConsole::ToggleRefresh()
{
    if (!Connected()) {
        ckRequestRefresh->setChecked(!ckRequestRefresh->isChecked());
        return;
    }
    Send(protocol::kToggleRefresh);
}

// Entry n of the two input lists is one server: picking either half picks
// the other.
void TfrmQelCommandConsole::ChangeInputAddrPort(QObject* Sender)
{
    const auto* box = qobject_cast<TComboBox*>(Sender);
    if (!box || box->ItemIndex() < 0)
        return;
    const int index = box->ItemIndex();
    cbxInputPort->SetItemIndex(index);
    cbxInputAddr->SetItemIndex(index);
}

// Ctrl and a left press on the input lamp: a quick way to point the input
// elsewhere. The right button is the menu's.
void TfrmQelCommandConsole::ConfigureInput(Qt::MouseButton Button, Qt::KeyboardModifiers Shift)
{
    if (Button != Qt::LeftButton || !Shift.testFlag(Qt::ControlModifier))
        return;
    // A cancelled box leaves its field as it was, and the sequence goes on.
    cbxInputAddr->SetText(InputBox("Stream Server Configuration", "IP Address for Vorlund", cbxInputAddr->Text())
                              .value_or(cbxInputAddr->Text()));
    cbxInputPort->SetText(
        InputBox("Stream Server Configuration", "Tivra Scoreboard Port (default 50000)", cbxInputPort->Text())
            .value_or(cbxInputPort->Text()));
    SetInput();
}

// A left click on a red lamp starts the service; a working one needs Ctrl.
// The right button only opens the menu.
void TfrmQelCommandConsole::toggleService(Qt::MouseButton Button, Qt::KeyboardModifiers Shift)
{
    if (Button != Qt::LeftButton)
        return;
    if (Shift.testFlag(Qt::ControlModifier) || led_service->BrushColor() == clRed)
        RestartService();
}

/*
 * Stops or starts, never both. The command runs as a child of the console
 * while the window works on; a request while one is still under way is
 * dropped. Only a failure is told in words: success shows in the next polls.
 */
void TfrmQelCommandConsole::RestartService()
{
    const bool stop = btnRestartService->text() == "Stop";
    if (!serviceControl->Run(stop ? "stop" : "start"))
        return;
    serviceMessage = stop ? "Stopping the service ..." : "Starting the service ...";
    ShowMessageLabel();
}

void TfrmQelCommandConsole::ServiceControlFinished(const QString& action, const QString& failure)
{
    serviceMessage = failure.isEmpty() ? QString() : "Could not " + action + " the service: " + failure + ".";
    ShowMessageLabel();
}
