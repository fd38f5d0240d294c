// The service's report lines and the access-code prompt.

#include <QPointer>

#include <initializer_list>
#include <string_view>

#include "console/Qel_CommandConsole.h"
#include "console/ReportText.h"

using qel::console::clLime;
using qel::console::clRed;
using qel::console::FieldCutter;
using qel::console::Rest;
using qel::console::TLabel;
using qel::console::Trim;

namespace {

// A found server whose index lies further than this beyond the current list
// is refused: the service numbers its list from 0 without gaps, so such an
// index is garbage, and filling the gap would cost the window its memory.
constexpr int kMaxFoundServerGap = 256;

constexpr char kSource[] = "[SOURCE:";
constexpr char kInputClientSetTo[] = "[InputClient Set to:";
constexpr char kInputServerSetTo[] = "[InputServer Set to:";
constexpr char kOutputClientSetTo[] = "[OutputClient Set to:";
constexpr char kOutputServerSetTo[] = "[OutputServer Set to:";

// The fields of an item's "Set to:" line: address, then port.
struct AddressAndPort {
    QString address;
    QString port;
};

// Cuts the rest of a line that begins with prefix at ":" and portDelimiter.
AddressAndPort CutAddressAndPort(const QString& line, const char* prefix, std::string_view portDelimiter)
{
    FieldCutter fields(Rest(line, static_cast<qsizetype>(qstrlen(prefix))));
    AddressAndPort result;
    result.address = fields.Cut(":");
    result.port = fields.Cut(portDelimiter);
    return result;
}

bool BeginsWithAny(const QString& line, std::initializer_list<const char*> prefixes)
{
    for (const char* prefix : prefixes)
        if (line.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

}  // namespace

/*
 * Runs for every line received on the command connection, also nested inside
 * the poll's pause and inside modal boxes. The line is recognised by its
 * beginning, longer prefixes before the shorter ones they extend, and only
 * the first matching row acts.
 */
void TfrmQelCommandConsole::CommandClientDataAvailable(const QString& line)
{
    const auto begins = [&line](const char* prefix) { return line.startsWith(QLatin1String(prefix)); };

    if (!begins("["))
        return;

    if (begins("[Service Settings Reloaded]")) {
        labCommand->SetCaption("Service settings Reloaded");
    } else if (begins(kSource)) {
        labCommand->SetCaption(line);
        QString code = line;
        code.remove(code.indexOf(QLatin1String(kSource)), qstrlen(kSource));
        const qsizetype bracket = code.indexOf(']');
        if (bracket >= 0)
            code.remove(bracket, 1);
        labAccessCode->SetCaption(Trim(code));
        if (labAccessCode->Caption() == "Set email" && !settingcode) {
            // No polls while the operator types; a further "[SOURCE:" line
            // meanwhile updates the label but opens no second prompt.
            settingcode = true;
            Timer->stop();
            QPointer<TfrmQelCommandConsole> self(this);
            SetAccessCode();
            if (!self)
                return;
            Timer->start();
            settingcode = false;
        }
    } else if (begins(kInputClientSetTo)) {
        labInput->SetCaption(line);
        const AddressAndPort input = CutAddressAndPort(line, kInputClientSetTo, "]");
        cbxInputAddr->SetText(input.address);
        cbxInputPort->SetText(input.port);
    } else if (begins("[InputClient")) {
        labInput->SetCaption(line);
        if (begins("[InputClient Receiving from")) {
            led_Input->SetBrushColor(clLime);
            btnDisableInput->setText("Disable");
        } else if (begins("[InputClient Closed and Disabled.]")) {
            btnDisableInput->setText("Enable");
        }
    } else if (begins(kInputServerSetTo)) {
        labInputServer->SetCaption(line);
        const AddressAndPort server = CutAddressAndPort(line, kInputServerSetTo, " ");
        edtInputServerIP->setText(server.address);
        edtInputServerPort->setText(server.port);
    } else if (begins("[InputServer")) {
        labInputServer->SetCaption(line);
        if (begins("[InputServer Listening")) {
            led_inputserver->show();
            led_inputserver->SetBrushColor(clLime);
            btnDisableInputServer->setText("Disable");
        } else if (BeginsWithAny(line, {"[InputServer Disabled.]", "[InputServer Closed.]"})) {
            led_inputserver->SetBrushColor(clRed);
            btnDisableInputServer->setText("Enable");
        }
    } else if (begins(kOutputClientSetTo)) {
        labOutput->SetCaption(line);
        const AddressAndPort output = CutAddressAndPort(line, kOutputClientSetTo, "]");
        edtOutputAddr->setText(output.address);
        edtOutputPort->setText(output.port);
        btnDisableOutput->setText("Disable");
    } else if (begins("[OutputClient")) {
        labOutput->SetCaption(line);
        if (begins("[OutputClient Sending to")) {
            led_output->SetBrushColor(clLime);
            btnDisableOutput->setText("Disable");
        } else if (begins("[OutputClient Closed and Disabled.]")) {
            btnDisableOutput->setText("Enable");
        }
    } else if (begins(kOutputServerSetTo)) {
        labOutputServer->SetCaption(line);
        const AddressAndPort server = CutAddressAndPort(line, kOutputServerSetTo, "]");
        edtOutputServerAddr->setText(server.address);
        edtOutputServerPort->setText(server.port);
    } else if (begins("[OutputServer ")) {
        // With the blank: the connection list's "[OutputServer[" lines are
        // not about the server itself.
        labOutputServer->SetCaption(line);
        if (begins("[OutputServer Listening")) {
            led_outputserver->show();
            led_outputserver->SetBrushColor(clLime);
            btnDisableOutputServer->setText("Disable");
        } else if (BeginsWithAny(line, {"[OutputServer Disabled.]", "[OutputServer Closed.]"})) {
            led_outputserver->SetBrushColor(clRed);
            btnDisableOutputServer->setText("Enable");
        }
    } else if (BeginsWithAny(line, {"[CommandSocket Closed.]", "[CommandSocket Listening - ",
                                    "[CommandSocket Set to:", "[CommandSocket["})) {
        labCommand->SetCaption(line);
    } else if (begins("[ActivityLog")) {
        labActivityLog->SetCaption(line);
    } else if (begins("[InputLog")) {
        labInputLog->SetCaption(line);
    } else if (begins("[Server[")) {
        AddFoundServer(line);
    } else {
        labCommand->SetCaption(line);
    }
}

/*
 * A found-server line, "[Server[" index "] - " address ":" port "]": entry
 * index of each input list receives the address and the port, so the two
 * lists stay aligned entry by entry. The texts of the boxes stay as they are.
 */
void TfrmQelCommandConsole::AddFoundServer(const QString& line)
{
    setWindowTitle(line);

    FieldCutter fields(line);
    fields.Cut("Server[");
    bool valid = false;
    int index = fields.Cut("] -").toInt(&valid);
    if (!valid)
        index = -1;
    const QString address = fields.Cut(":");
    const QString port = fields.Cut("]");
    if (index < 0 || index > cbxInputAddr->count() + kMaxFoundServerGap)
        return;

    while (cbxInputAddr->count() <= index)
        cbxInputAddr->AppendItem(QString());
    while (cbxInputPort->count() <= index)
        cbxInputPort->AppendItem(QString());
    cbxInputAddr->SetItem(index, address);
    cbxInputPort->SetItem(index, port);
}

/*
 * The access-code prompt: asks for the account's e-mail address with the
 * current code as default and sends what comes back, also when the box was
 * cancelled (it then returns the default).
 */
void TfrmQelCommandConsole::SetAccessCode()
{
    const QString code =
        InputBox("Unique Email Address", "Enter Your email address for this account:", labAccessCode->Caption());
    labAccessCode->SetCaption(code);
    Send("$SET CODE " + code);
}
