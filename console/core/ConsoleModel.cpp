#include "console/core/ConsoleModel.h"

#include <algorithm>

#include "common/CorvaneProtocol.h"
#include "console/core/Text.h"

namespace qel::console {

namespace {

namespace p = qel::protocol;

// The input lists hold at most this many found servers; the service numbers
// its list from 0 without gaps, so a larger index is garbage.
constexpr int kMaxFoundServers = 256;

constexpr char kNotApplicable[] = "N/A";
constexpr char kWaiting[] = "waiting...";
constexpr char kStopped[] = "Service stopped. Click Circle to Start Service.";
// Closed before the service's first line: it turns away the users it does
// not serve (and any connection past its limits).
constexpr char kTurnedAway[] = "Service turned this user away (not in group qelcorvane?).";
constexpr char kNotConnectedForCode[] =
    "Not connected to the service: the access code can be set only while the console is connected.";

// Texts that stand where no access code is known.
bool IsPlaceholderCode(const std::string& code)
{
    const std::string trimmed = Trim(code);
    return trimmed.empty() || trimmed == kNotApplicable || trimmed == kWaiting || trimmed == p::kNoAccessCode;
}

// The tick rule: lime becomes green, anything else red.
Lamp Ticked(Lamp lamp)
{
    return lamp == Lamp::Lime ? Lamp::Green : Lamp::Red;
}

}  // namespace

ConsoleModel::ConsoleModel(Platform platform, Hooks hooks, Settings settings)
    : platform_(std::move(platform)),
      hooks_(std::move(hooks)),
      settings_(std::move(settings)),
      search_(platform_.probe, platform_.clock,
              {[this](const std::string& text) {
                   ItemOf(ItemId::Service).status = text;
                   searchSpeaks_ = true;
                   changed_ = true;
               },
               [this](const std::string& text) { Request(ShowMessage{text}); },
               [this](std::function<void()> step) { requests_.push_back({std::nullopt, std::move(step)}); }},
              settings_.search),
      title_(std::string(form::kCaption) + " v" + settings_.version)
{
    for (const ItemRow& row : settings_.items) {
        ItemView& item = ItemOf(row.id);
        item.lampShown = !row.serverLamp;
        item.address = row.address.text ? row.address.text : "";
        item.port = row.port.text ? row.port.text : "";
    }
    for (const SwitchRow& row : kSwitches)
        SwitchOf(row.id).on = row.startsOn;
    platform_.command.SetListener(this);
    platform_.probe.SetListener(&probeEvents_);
}

const ItemRow& ConsoleModel::Row(ItemId id) const
{
    for (const ItemRow& row : settings_.items)
        if (row.id == id)
            return row;
    return RowOf(id);
}

ConsoleModel::~ConsoleModel()
{
    platform_.command.SetListener(nullptr);
    platform_.probe.SetListener(nullptr);
}

void ConsoleModel::ProbeEvents::OnConnected()
{
    model.search_.OnConnected();
    model.Finish();
}

void ConsoleModel::ProbeEvents::OnClosed(const CloseReason& reason)
{
    model.search_.OnClosed(reason);
    model.Finish();
}

void ConsoleModel::ProbeEvents::OnLine(const std::string& line)
{
    model.search_.OnLine(line);
    model.Finish();
}

void ConsoleModel::Request(ViewRequest request)
{
    requests_.push_back({std::move(request), {}});
}

/*
 * Runs at the end of every event. The requests are taken first, so that one
 * made by an event nested inside a modal answer is not made twice.
 */
void ConsoleModel::Finish()
{
    std::vector<Pending> requests;
    requests.swap(requests_);
    if (changed_ || !requests.empty()) {
        changed_ = false;
        if (hooks_.changed)
            hooks_.changed();
    }
    for (const Pending& pending : requests) {
        if (pending.request && hooks_.request) {
            hooks_.request(*pending.request);
        } else if (pending.step && !closing_) {
            pending.step();
            Finish();
        }
    }
}

bool ConsoleModel::Connected() const
{
    return platform_.command.GetState() == ILineConnection::State::Connected;
}

void ConsoleModel::Send(const std::string& line)
{
    if (Connected())
        platform_.command.SendLine(line);
}

bool ConsoleModel::Polling() const
{
    return !settingcode_ && !closing_;
}

std::optional<Clock::time_point> ConsoleModel::NextDeadline() const
{
    std::optional<Clock::time_point> next;
    if (Polling())
        next = nextPoll_;
    if (const std::optional<Clock::time_point> search = search_.NextDeadline())
        next = next ? std::min(*next, *search) : *search;
    return next;
}

// --- The window -----------------------------------------------------------

void ConsoleModel::Start()
{
    Layout(LayoutPath::Compact);
    nextPoll_ = platform_.clock() + settings_.pollInterval;
    changed_ = true;
    Finish();
    platform_.command.Connect(settings_.host, settings_.port);
}

void ConsoleModel::Close()
{
    closing_ = true;
    prompt_.reset();
    search_.Cancel();
    if (Connected())
        platform_.command.CloseWhenSent();
    else
        platform_.command.Close();
    Finish();
}

/*
 * The two layouts. Compact: the status strip only, a fixed window 160 wide
 * whose client area ends at the bottom of labAccessCode. Configuration: the
 * panel too, 640 by 280, with each server row that Advanced or its shown
 * lamp brings in. Refresh (neither): the server rows follow Advanced and the
 * lamps again, and a row coming in makes room, but the height never shrinks.
 */
void ConsoleModel::Layout(LayoutPath path)
{
    if (path != LayoutPath::Refresh)
        configuration_ = path == LayoutPath::Configuration;
    int height = form::kConfigurationHeight;
    for (const ItemRow& row : settings_.items) {
        ItemView& item = ItemOf(row.id);
        const auto shown = [&](RowShown when) {
            switch (when) {
            case RowShown::Never: return false;
            case RowShown::Configuration: return configuration_;
            case RowShown::AdvancedOrLamp: return configuration_ && (advanced_ || item.lampShown);
            }
            return false;
        };
        item.rowShown = shown(row.shown);
        item.statusShown = shown(row.statusShown);
        if (item.rowShown)
            height = std::max(height, row.heightWithRow);
    }
    changed_ = true;
    switch (path) {
    case LayoutPath::Compact:
        Request(ResizeWindow{.width = form::kCompactWidth, .fixed = true});
        break;
    case LayoutPath::Configuration:
        Request(ResizeWindow{.width = form::kConfigurationWidth, .height = height});
        break;
    case LayoutPath::Refresh:
        if (configuration_ && height > form::kConfigurationHeight)
            Request(ResizeWindow{.height = height, .growOnly = true});
        break;
    }
}

void ConsoleModel::ToggleConfiguration()
{
    OperatorActed();
    Layout(configuration_ ? LayoutPath::Compact : LayoutPath::Configuration);
    Finish();
}

void ConsoleModel::ToggleAdvanced()
{
    OperatorActed();
    advanced_ = !advanced_;
    Layout(LayoutPath::Refresh);
    Finish();
}

void ConsoleModel::ToggleStayOnTop()
{
    OperatorActed();
    stayOnTop_ = !stayOnTop_;
    changed_ = true;
    Finish();
}

// --- The command connection and the poll ----------------------------------

/*
 * The controls that act on the service are usable only while the connection
 * stands; each new connection starts with the settings and the status. A
 * service command's failure is old news once the service has come or gone.
 */
void ConsoleModel::ConnectionSettled(bool connected)
{
    settled_ = true;
    if ((connected || up_) && !serviceRunning_)
        serviceMessage_.clear();
    up_ = connected;
    changed_ = true;
}

void ConsoleModel::OnConnected()
{
    if (closing_)
        return;
    ConnectionSettled(true);
    closeReason_ = {};
    greeted_ = false;
    Send(p::kSettings);
    Send(p::kStatus);
    Finish();
}

void ConsoleModel::OnClosed(const CloseReason& reason)
{
    if (closing_)
        return;
    turnedAway_ = up_ && !greeted_ && reason.kind == CloseReason::Closed;
    ConnectionSettled(false);
    closeReason_ = reason;
    Finish();
}

void ConsoleModel::Tick()
{
    if (!Polling())
        return;
    Poll();
    Finish();
}

void ConsoleModel::Advance()
{
    const Clock::time_point now = platform_.clock();
    if (Polling() && now >= nextPoll_)
        Poll();
    search_.Advance();
    Finish();
}

/*
 * The poll. Connected, it moves the lamps one step towards red (the answer
 * to this tick's "$STATUS" turns working items lime again) and asks for the
 * status, and for the access code while it is unknown. Not connected, it
 * shows the service as stopped and, once the socket is closed, tries again.
 */
void ConsoleModel::Poll()
{
    nextPoll_ = platform_.clock() + settings_.pollInterval;
    changed_ = true;
    if (Connected()) {
        if (accessCode_ == kNotApplicable) {
            accessCode_ = kWaiting;
            Send(p::kCode);
        }
        for (const ItemRow& row : settings_.items) {
            ItemView& item = ItemOf(row.id);
            if (!row.tickRule) {
                item.lamp = Lamp::Lime;
                continue;
            }
            if (!row.serverLamp)
                item.lampShown = true;
            item.lamp = Ticked(item.lamp);
        }
        Send(p::kStatus);
        return;
    }
    for (const ItemRow& row : settings_.items) {
        ItemView& item = ItemOf(row.id);
        if (row.tickRule)
            item.lampShown = false;
        else
            item.lamp = Lamp::Red;
    }
    if (platform_.command.GetState() == ILineConnection::State::Closed)
        platform_.command.Connect(settings_.host, settings_.port);
}

/*
 * A refused attempt means nothing listens on the command port: the service
 * is stopped. Any other failure is told as it is, as the lamp's click would
 * not mend a wrong host.
 */
std::string ConsoleModel::Message() const
{
    if (!serviceMessage_.empty())
        return serviceMessage_;
    if (Item(ItemId::Service).lamp != Lamp::Red)
        return {};
    if (closeReason_.kind == CloseReason::Failed)
        return "Service not reachable (" + closeReason_.text + "). Click Circle to Start Service.";
    if (turnedAway_)
        return kTurnedAway;
    return kStopped;
}

bool ConsoleModel::ButtonsEnabled() const
{
    return Connected();
}

bool ConsoleModel::FieldsEnabled() const
{
    return !settled_ || Connected();
}

std::string ConsoleModel::DisableCaption(ItemId id) const
{
    return Item(id).reportedDisabled ? "Enable" : "Disable";
}

std::string ConsoleModel::RestartCaption() const
{
    if (!settled_) {
        const char* caption = Row(ItemId::Service).set.caption;
        return caption ? caption : "";
    }
    return Connected() ? "Stop" : "Start";
}

/*
 * Which gesture on which control does what. A label acts on a double click,
 * a button and a check box on a click, a lamp on the mouse button going down
 * (with Ctrl or not); any other pair does nothing.
 */
void ConsoleModel::Act(const ControlSpec& control, Gesture gesture)
{
    if (closing_)
        return;
    const bool clicked = gesture == Gesture::Click &&
                         (control.kind == ControlKind::Button || control.kind == ControlKind::CheckBox);
    const bool doubleClicked = gesture == Gesture::DoubleClick && control.kind == ControlKind::Label;
    const bool pressed = gesture == Gesture::Press || gesture == Gesture::CtrlPress;
    if (!clicked && !doubleClicked && !pressed)
        return;
    OperatorActed();
    switch (control.role) {
    case Role::Lamp:
        if (pressed)
            PressLamp(control.item, gesture == Gesture::CtrlPress);
        break;
    case Role::Tool:
        if (clicked)
            UseTool(control.tool);
        break;
    case Role::Set:
        if (clicked && Row(control.item).setRunsService)
            RestartService();
        else if (clicked)
            SetItem(control.item);
        break;
    case Role::Disable:
        if (clicked)
            DisableItem(control.item);
        break;
    case Role::Switch:
        if (clicked || doubleClicked)
            ToggleSwitch(control.switchId);
        break;
    case Role::LampCaption:
    case Role::AccessCode:
        if (doubleClicked)
            AskAccessCode();
        break;
    case Role::Message:
        // The message stands where the input log's line would be read.
        if (doubleClicked)
            ToggleSwitch(SwitchId::InputLog);
        break;
    case Role::Status:
    case Role::Field:
    case Role::FieldCaption: break;
    }
    // An act that changed nothing else still shows the reports again.
    Finish();
}

void ConsoleModel::OperatorActed()
{
    if (!searchSpeaks_)
        return;
    searchSpeaks_ = false;
    ItemOf(ItemId::Service).status = serviceStatus_;
    changed_ = true;
}

void ConsoleModel::SetServiceStatus(const std::string& text)
{
    serviceStatus_ = text;
    if (!searchSpeaks_)
        ItemOf(ItemId::Service).status = text;
}

// The service answered the search: its answer is what labCommand shows.
void ConsoleModel::SearchAnswered()
{
    search_.ServiceAnswered();
    OperatorActed();
}

// --- Report lines ------------------------------------------------------------

void ConsoleModel::OnLine(const std::string& line)
{
    if (closing_)
        return;
    greeted_ = true;
    // Every report line may end up in a label, with text that a peer chose.
    const std::string shown = ShowControls(line);
    Handle(shown, ParseReport(shown));
    Finish();
}

void ConsoleModel::Handle(const std::string& line, const Report& report)
{
    if (std::holds_alternative<NotAReport>(report))
        return;
    changed_ = true;
    if (std::holds_alternative<SettingsReloaded>(report)) {
        SetServiceStatus("Service settings Reloaded");
    } else if (const auto* code = std::get_if<AccessCode>(&report)) {
        // A further report while the automatic prompt is open updates the
        // label but opens no second prompt.
        SetServiceStatus(line);
        accessCode_ = code->code;
        if (accessCode_ == p::kNoAccessCode && !settingcode_ && !prompt_) {
            settingcode_ = true;
            Ask(Prompt::AccessCode, std::string());
        }
    } else if (const auto* setting = std::get_if<ItemSetting>(&report)) {
        ItemView& item = ItemOf(setting->item);
        item.status = line;
        item.address = setting->address;
        item.port = setting->port;
        if (setting->item == ItemId::InputClient)
            foundSelected_ = -1;
        if (Row(setting->item).setToWorks)
            item.reportedDisabled = false;
    } else if (const auto* status = std::get_if<ItemStatus>(&report)) {
        // A working item's lamp turns lime (a server's lamp is shown first);
        // a disabled item's button reads "Enable", and a server's lamp turns
        // red. A client's lamp is left to the tick rule.
        const ItemRow& row = Row(status->item);
        ItemView& item = ItemOf(status->item);
        item.status = line;
        if (status->state == ItemState::Working) {
            item.lampShown = item.lampShown || row.serverLamp;
            item.lamp = Lamp::Lime;
            item.reportedDisabled = false;
        } else if (status->state == ItemState::Disabled) {
            if (row.serverLamp)
                item.lamp = Lamp::Red;
            item.reportedDisabled = true;
        }
    } else if (const auto* value = std::get_if<SwitchSetting>(&report)) {
        if (RowOf(value->id).showsLine)
            SwitchOf(value->id).line = line;
        else
            SetServiceStatus(line);
        SwitchOf(value->id).on = value->on;
    } else if (const auto* server = std::get_if<FoundServer>(&report)) {
        // Entry index of each input list receives the address and the port,
        // so the two lists stay aligned entry by entry; the fields' texts
        // and labCommand stay as they are.
        title_ = line;
        SearchAnswered();
        if (server->index < 0 || server->index >= kMaxFoundServers)
            return;
        if (found_.size() <= static_cast<std::size_t>(server->index))
            found_.resize(static_cast<std::size_t>(server->index) + 1);
        found_[static_cast<std::size_t>(server->index)] = {server->address, server->port};
    } else {
        // The service's scan ended early; the line says why.
        if (BeginsWith(line, std::string(p::kError) + p::kServers))
            SearchAnswered();
        SetServiceStatus(line);
    }
}

// --- Prompts ---------------------------------------------------------------

void ConsoleModel::Ask(Prompt prompt, std::string defaultText)
{
    prompt_ = prompt;
    static constexpr char kStreamServer[] = "Stream Server Configuration";
    switch (prompt) {
    case Prompt::AccessCode:
        Request(AskText{prompt, "Unique Email Address", "Enter Your email address for this account:",
                        std::move(defaultText)});
        break;
    case Prompt::InputAddress:
        Request(AskText{prompt, kStreamServer, "IP Address for Vorlund", std::move(defaultText)});
        break;
    case Prompt::InputPort:
        Request(AskText{prompt, kStreamServer, "Tivra Scoreboard Port (default 50000)", std::move(defaultText)});
        break;
    }
}

/*
 * The access-code prompt: asks for the account's e-mail address and sends
 * it. A code can only be sent on a connection, so without one the operator
 * is told instead of asked. One prompt at a time.
 */
void ConsoleModel::AskAccessCode()
{
    if (prompt_ || closing_)
        return;
    if (!Connected())
        Request(ShowMessage{kNotConnectedForCode});
    else
        Ask(Prompt::AccessCode, IsPlaceholderCode(accessCode_) ? std::string() : accessCode_);
    Finish();
}

/*
 * Only a real address goes out: never a placeholder of the label or the
 * service's own "Set email", never an empty text, nothing when cancelled.
 * The automatic prompt's close lets the poll go on one full interval later.
 * The input prompts: a cancelled box leaves its field as it was, and the
 * sequence goes on to the set.
 */
void ConsoleModel::Answer(Prompt prompt, const std::optional<std::string>& text)
{
    if (prompt_ != prompt)
        return;
    prompt_.reset();
    changed_ = true;
    switch (prompt) {
    case Prompt::AccessCode:
        if (settingcode_) {
            settingcode_ = false;
            nextPoll_ = platform_.clock() + settings_.pollInterval;
        }
        if (!text || IsPlaceholderCode(*text) || closing_)
            break;
        if (!Connected()) {
            Request(ShowMessage{kNotConnectedForCode});
            break;
        }
        accessCode_ = *text;
        Send(p::kSetCode + (" " + *text));
        break;
    case Prompt::InputAddress:
        if (text)
            SetField(ItemId::InputClient, Field::Address, *text);
        Ask(Prompt::InputPort, Item(ItemId::InputClient).port);
        break;
    case Prompt::InputPort:
        if (text)
            SetField(ItemId::InputClient, Field::Port, *text);
        SendSet(ItemId::InputClient);
        break;
    }
    Finish();
}

// --- The panel ---------------------------------------------------------------

void ConsoleModel::PressLamp(ItemId id, bool ctrl)
{
    switch (Row(id).press) {
    case LampPress::Nothing: break;
    case LampPress::ToggleService:
        // A red lamp starts the service with any click; a working one needs Ctrl.
        if (ctrl || Item(id).lamp == Lamp::Red)
            RestartService();
        break;
    case LampPress::ConfigureInput:
        if (ctrl && !prompt_ && !closing_) {
            Ask(Prompt::InputAddress, Item(id).address);
            Finish();
        }
        break;
    }
}

void ConsoleModel::SetItem(ItemId id)
{
    SendSet(id);
    Finish();
}

void ConsoleModel::SendSet(ItemId id)
{
    const ItemRow& row = Row(id);
    if (!row.setCommand || !Connected())
        return;
    const ItemView& item = Item(id);
    Send(row.setCommand + (" " + Trim(item.address)) + " " + Trim(item.port));
    if (row.settingsAfterSet)
        Send(p::kSettings);
}

// The Disable button's caption is its mode: "Enable" sets the item again,
// which is how the service enables it.
void ConsoleModel::DisableItem(ItemId id)
{
    const ItemRow& row = Row(id);
    if (!row.disableCommand || !Connected())
        return;
    if (Item(id).reportedDisabled)
        SendSet(id);
    else
        Send(row.disableCommand);
    Finish();
}

void ConsoleModel::EditField(ItemId id, Field field, const std::string& text)
{
    OperatorActed();
    SetField(id, field, text);
    Finish();
}

void ConsoleModel::SetField(ItemId id, Field field, const std::string& text)
{
    ItemView& item = ItemOf(id);
    (field == Field::Address ? item.address : item.port) = text;
    if (id == ItemId::InputClient)
        foundSelected_ = -1;
    changed_ = true;
}

// Entry n of the two input lists is one server: picking either half picks
// the other.
void ConsoleModel::ChooseFoundServer(int index)
{
    OperatorActed();
    if (index < 0 || static_cast<std::size_t>(index) >= found_.size())
        return;
    ItemView& input = ItemOf(ItemId::InputClient);
    input.address = found_[static_cast<std::size_t>(index)].first;
    input.port = found_[static_cast<std::size_t>(index)].second;
    foundSelected_ = index;
    changed_ = true;
    Finish();
}

/*
 * A log counts as on when its label shows the settings report's "TRUE"; the
 * refresh box flips its own mark on every click, connected or not (the
 * service's reports set it too), and sends the toggle when it can. Without
 * a connection nothing is switched.
 */
void ConsoleModel::ToggleSwitch(SwitchId id)
{
    const SwitchRow& row = RowOf(id);
    SwitchView& value = SwitchOf(id);
    changed_ = true;
    if (Connected()) {
        Send(value.on ? row.turnOff : row.turnOn);
        if (row.askAfter) {
            Send(p::kSettings);
            Send(p::kStatus);
        }
    }
    if (row.kind == SwitchRow::CheckBox)
        value.on = !value.on;
    Finish();
}

void ConsoleModel::UseTool(Tool tool)
{
    switch (tool) {
    case Tool::Reload:
        if (Connected()) {
            Send(p::kReload);
            Send(p::kSettings);
        }
        Finish();
        break;
    case Tool::Code: AskAccessCode(); break;
    case Tool::FindServers: FindServers(); break;
    }
}

/*
 * Unless the command connection is closed, the search is the service's
 * (while the connection is still being made, nothing can be sent, and
 * nothing is done). Otherwise the console searches this machine itself.
 */
void ConsoleModel::FindServers()
{
    if (closing_)
        return;
    if (platform_.command.GetState() != ILineConnection::State::Closed) {
        if (Connected()) {
            Send(p::kServers);
            search_.StartService(platform_.interfaces());
        }
    } else {
        search_.StartOffline(platform_.interfaces());
    }
    Finish();
}

/*
 * Stops or starts, never both: "Stop" while connected, start otherwise. A
 * request while a command still runs is dropped. Only a failure is told in
 * words: success shows in the next polls.
 */
void ConsoleModel::RestartService()
{
    const bool stop = RestartCaption() == "Stop";
    const std::weak_ptr<bool> alive = alive_;
    const bool started = platform_.service.Run(
        stop ? IServiceControl::Action::Stop : IServiceControl::Action::Start,
        [this, alive, stop](const std::string& failure) {
            if (alive.expired())
                return;
            serviceRunning_ = false;
            serviceMessage_ =
                failure.empty() ? std::string() : std::string("Could not ") + (stop ? "stop" : "start") +
                                                      " the service: " + failure + ".";
            changed_ = true;
            Finish();
        });
    if (!started)
        return;
    serviceRunning_ = true;
    serviceMessage_ = stop ? "Stopping the service ..." : "Starting the service ...";
    changed_ = true;
    Finish();
}

}  // namespace qel::console
