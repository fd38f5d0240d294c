// The service's report lines, as ServiceClient has recognised them, and the
// access-code prompt.

#include <QPointer>

#include "common/CorvaneProtocol.h"
#include "console/Qel_CommandConsole.h"
#include "console/ReportText.h"

using qel::console::clLime;
using qel::console::clRed;
using qel::console::Item;
using qel::console::ItemState;
using qel::console::Log;
using qel::console::TComboBox;
using qel::console::TLabel;
using qel::console::TShape;

namespace {

// The input lists hold at most this many found servers; the service numbers
// its list from 0 without gaps, so a larger index is garbage.
constexpr int kMaxFoundServers = 256;

constexpr char kNotConnectedForCode[] =
    "Not connected to the service: the access code can be set only while the console is connected.";

// Texts that stand where no access code is known.
bool IsPlaceholderCode(const QString& code)
{
    const QString trimmed = qel::console::Trim(code);
    return trimmed.isEmpty() || trimmed == "N/A" || trimmed == "waiting..." || trimmed == qel::protocol::kNoAccessCode;
}

void SetFieldText(QWidget* field, const QString& text)
{
    if (auto* combo = qobject_cast<TComboBox*>(field))
        combo->SetText(text);
    else if (auto* edit = qobject_cast<QLineEdit*>(field))
        edit->setText(text);
}

}  // namespace

TfrmQelCommandConsole::ItemControls TfrmQelCommandConsole::ControlsOf(Item item) const
{
    switch (item) {
    case Item::InputClient: return {labInput, cbxInputAddr, cbxInputPort, led_Input, btnDisableInput, false};
    case Item::InputServer:
        return {labInputServer, edtInputServerIP, edtInputServerPort, led_inputserver, btnDisableInputServer, true};
    case Item::OutputClient: return {labOutput, edtOutputAddr, edtOutputPort, led_output, btnDisableOutput, false};
    case Item::OutputServer:
        return {labOutputServer, edtOutputServerAddr, edtOutputServerPort, led_outputserver, btnDisableOutputServer,
                true};
    case Item::CommandSocket: break;
    }
    return {labCommand, nullptr, nullptr, nullptr, nullptr, false};
}

void TfrmQelCommandConsole::ReportSettingsReloaded()
{
    labCommand->SetCaption("Service settings Reloaded");
}

// A further report while the automatic prompt is open updates the label but
// opens no second prompt.
void TfrmQelCommandConsole::ReportAccessCode(const QString& code, const QString& line)
{
    labCommand->SetCaption(line);
    labAccessCode->SetCaption(code);
    if (labAccessCode->Caption() != qel::protocol::kNoAccessCode || settingcode)
        return;
    // No polls while the operator types.
    settingcode = true;
    Timer->stop();
    QPointer<TfrmQelCommandConsole> self(this);
    SetAccessCode();
    if (!self || closing)
        return;
    Timer->start();
    settingcode = false;
}

void TfrmQelCommandConsole::ReportSetting(Item item, const QString& address, const QString& port,
                                          const QString& line)
{
    const ItemControls controls = ControlsOf(item);
    controls.label->SetCaption(line);
    SetFieldText(controls.address, address);
    SetFieldText(controls.port, port);
    if (item == Item::OutputClient)
        btnDisableOutput->setText("Disable");
}

/*
 * A working item's lamp turns lime (a server's lamp is shown first) and its
 * Disable button reads "Disable"; a disabled item's button reads "Enable",
 * and a server's lamp turns red. A client's lamp is left to the tick rule.
 */
void TfrmQelCommandConsole::ReportStatus(Item item, ItemState state, const QString& line)
{
    const ItemControls controls = ControlsOf(item);
    controls.label->SetCaption(line);
    if (!controls.lamp || state == ItemState::Other)
        return;
    if (state == ItemState::Working) {
        if (controls.server)
            controls.lamp->show();
        controls.lamp->SetBrushColor(clLime);
        controls.disable->setText("Disable");
    } else {
        if (controls.server)
            controls.lamp->SetBrushColor(clRed);
        controls.disable->setText("Enable");
    }
}

// A client in the connection list is only shown: the input server's in its
// own label, the others' with the command replies.
void TfrmQelCommandConsole::ReportConnection(Item server, int, const QString&, const QString& line)
{
    (server == Item::InputServer ? labInputServer : labCommand)->SetCaption(line);
}

void TfrmQelCommandConsole::ReportLogSetting(Log log, const QString& line)
{
    (log == Log::ActivityLog ? labActivityLog : labInputLog)->SetCaption(line);
}

// Shown without sending "$TOGGLEREFRESH": only a click sends it.
void TfrmQelCommandConsole::ReportRefreshSetting(bool enabled, const QString& line)
{
    labCommand->SetCaption(line);
    ckRequestRefresh->setChecked(enabled);
}

void TfrmQelCommandConsole::ReportOther(const QString& line)
{
    labCommand->SetCaption(line);
    // The service's scan ended early; the line says why.
    if (line.startsWith(QString("[ERROR:") + qel::protocol::kServers))
        scanTimer->stop();
}

/*
 * A found-server line: entry index of each input list receives the address
 * and the port, so the two lists stay aligned entry by entry. The texts of
 * the boxes stay as they are.
 */
void TfrmQelCommandConsole::AddFoundServer(int index, const QString& address, const QString& port,
                                           const QString& line)
{
    setWindowTitle(line);
    if (index < 0 || index >= kMaxFoundServers)
        return;
    scanTimer->stop();
    labCommand->SetCaption("Feed found at " + address + ":" + port);
    while (cbxInputAddr->count() <= index)
        cbxInputAddr->AppendItem(QString());
    while (cbxInputPort->count() <= index)
        cbxInputPort->AppendItem(QString());
    cbxInputAddr->SetItem(index, address);
    cbxInputPort->SetItem(index, port);
}

/*
 * The access-code prompt: asks for the account's e-mail address and sends it.
 * Only a real address goes out: never a placeholder of the label or the
 * service's own "Set email", never an empty text, nothing when cancelled. A
 * code can only be sent on a connection, so without one the operator is told
 * instead of asked.
 */
void TfrmQelCommandConsole::SetAccessCode()
{
    if (!Connected()) {
        ShowMessage(kNotConnectedForCode);
        return;
    }
    const QString current = labAccessCode->Caption();
    const std::optional<QString> code = InputBox("Unique Email Address", "Enter Your email address for this account:",
                                                 IsPlaceholderCode(current) ? QString() : current);
    if (!code || IsPlaceholderCode(*code) || closing)
        return;
    if (!Connected()) {
        ShowMessage(kNotConnectedForCode);
        return;
    }
    labAccessCode->SetCaption(*code);
    Send(qel::protocol::kSetCode + *code);
}
