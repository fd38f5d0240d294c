#pragma once
// Everything the console window shows, as data, and every decision the
// window makes: what to send, when to poll, when to ask for the access code.
// A front end creates its controls from the item table, forwards each event
// here and redraws from the model when told that it changed; it keeps no
// state of its own in its controls.
//
// Events in: the command connection's (through ILineListener), the clock
// (Advance, or Tick for a poll now), and the operator's actions. Out: lines
// on the command connection, the service command, requests to the view, and
// one Changed after each event that changed what the window shows.
//
// Requests are made after the event's own changes, so a front end may answer
// a prompt at once with a modal box: events that arrive meanwhile find the
// model in order. Waits are deadlines, never nested loops: the front end
// calls Advance at NextDeadline, or simply every 100 ms.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/CorvaneProtocol.h"
#include "console/core/Controls.h"
#include "console/core/FeedSearch.h"
#include "console/core/ItemTable.h"
#include "console/core/Platform.h"
#include "console/core/Report.h"

namespace qel::console {

enum class Lamp { White, Lime, Green, Red };

// What one item shows.
struct ItemView {
    Lamp lamp = Lamp::White;
    bool lampShown = true;
    // The last report line about the item ("N/A" until the first).
    std::string status = "N/A";
    // The texts of its address and port fields.
    std::string address;
    std::string port;
    // The service reported it disabled: its Disable button reads "Enable".
    bool reportedDisabled = false;
    // Its panel row and status label as the layout last placed them.
    bool rowShown = false;
    bool statusShown = false;
};

struct SwitchView {
    // The last report line about the switch ("N/A" until the first).
    std::string line = "N/A";
    bool on = false;
};

// The prompts the console opens.
enum class Prompt { AccessCode, InputAddress, InputPort };

// Ask the operator for a text; answer with Answer(prompt, ...).
struct AskText {
    Prompt prompt;
    std::string caption;
    std::string label;
    std::string defaultText;
};
// A message box with an OK button.
struct ShowMessage {
    std::string text;
};
// Give the window this outer size. width 0: keep the width; height 0: fit
// the client area to the bottom of labAccessCode. growOnly: never smaller
// than now. fixed: the compact tool window, else sizeable.
struct ResizeWindow {
    int width = 0;
    int height = 0;
    bool growOnly = false;
    bool fixed = false;
};
using ViewRequest = std::variant<AskText, ShowMessage, ResizeWindow>;

class ConsoleModel : public ILineListener {
public:
    using Field = FieldId;

    // What differs by platform.
    struct Platform {
        ILineConnection& command;
        ILineConnection& probe;
        IServiceControl& service;
        std::function<Clock::time_point()> clock;
        // The machine's IPv4 interfaces, for the feed search.
        std::function<Interfaces()> interfaces;
    };
    // How the model tells the view.
    struct Hooks {
        std::function<void()> changed;
        std::function<void(const ViewRequest&)> request;
    };
    struct Settings {
        // Where the console connects at start and reconnects to.
        std::string host = protocol::kLocalHost;
        std::string port = protocol::kDefaultCommandPort;
        // The program's file version, shown in the caption.
        std::string version;
        Clock::duration pollInterval = std::chrono::seconds(1);
        SearchTimes search;
        // The rows the window shows; a trial table in tests. It outlives
        // the model.
        std::span<const ItemRow> items = kItems;
    };

    ConsoleModel(Platform platform, Hooks hooks, Settings settings);
    ~ConsoleModel() override;
    ConsoleModel(const ConsoleModel&) = delete;
    ConsoleModel& operator=(const ConsoleModel&) = delete;

    // --- Events ---------------------------------------------------------
    // The window is up: the compact layout, then the first connection.
    void Start();
    // A poll tick now (the front end's one-second timer).
    void Tick();
    // Whatever the clock has made due: the poll tick, the search's waits.
    void Advance();
    std::optional<Clock::time_point> NextDeadline() const;
    // The window closes: no more polls, searches or prompts; the connection
    // hands over what is queued and closes.
    void Close();

    // The command connection.
    void OnConnected() override;
    void OnClosed(const CloseReason& reason) override;
    void OnLine(const std::string& line) override;

    // The operator.
    // A gesture on one of the window's controls: the model decides what it
    // does (most do nothing). Every view forwards its controls' events here.
    void Act(const ControlSpec& control, Gesture gesture);
    void ToggleConfiguration();
    void ToggleAdvanced();
    void ToggleStayOnTop();
    // A press on an item's lamp (the left button), Ctrl held or not.
    void PressLamp(ItemId item, bool ctrl);
    void SetItem(ItemId item);
    void DisableItem(ItemId item);
    void EditField(ItemId item, Field field, const std::string& text);
    // Picks entry index of the found servers for the input.
    void ChooseFoundServer(int index);
    void ToggleSwitch(SwitchId id);
    void UseTool(Tool tool);
    void RestartService();
    void AskAccessCode();
    // The answer to an AskText; nullopt when cancelled.
    void Answer(Prompt prompt, const std::optional<std::string>& text);

    // --- What the window shows -----------------------------------------
    // The rows of the item table the model was made with.
    std::span<const ItemRow> Items() const { return settings_.items; }
    // The row of that table, or the real table's when it has none.
    const ItemRow& Row(ItemId id) const;
    const ItemView& Item(ItemId id) const { return items_[static_cast<std::size_t>(id)]; }
    const SwitchView& Switch(SwitchId id) const { return switches_[static_cast<std::size_t>(id)]; }
    const std::string& Title() const { return title_; }
    const std::string& AccessCodeText() const { return accessCode_; }
    // labMessage's text; empty: hidden.
    std::string Message() const;
    // The Set and Disable buttons; the fields of the rows.
    bool ButtonsEnabled() const;
    bool FieldsEnabled() const;
    std::string DisableCaption(ItemId id) const;
    // btnRestartService: "Restart" until the first connection settles.
    std::string RestartCaption() const;
    // The input lists: entry n is the n-th server found (address, port).
    const std::vector<std::pair<std::string, std::string>>& FoundServers() const { return found_; }
    // The entry picked, -1 when the fields hold other text.
    int FoundSelected() const { return foundSelected_; }
    bool Configuration() const { return configuration_; }
    bool Advanced() const { return advanced_; }
    bool StayOnTop() const { return stayOnTop_; }
    // The poll runs (not while the automatic prompt is open or closing).
    bool Polling() const;
    bool Connected() const;
    // The prompt open, if any.
    std::optional<Prompt> OpenPrompt() const { return prompt_; }

private:
    ItemView& ItemOf(ItemId id) { return items_[static_cast<std::size_t>(id)]; }
    SwitchView& SwitchOf(SwitchId id) { return switches_[static_cast<std::size_t>(id)]; }
    // Sends one line when connected.
    void Send(const std::string& line);
    void Request(ViewRequest request);
    // Tells the view: Changed once, then the requests made meanwhile.
    void Finish();
    void Poll();
    void Handle(const std::string& line, const Report& report);
    void Ask(Prompt prompt, std::string defaultText);
    void AskInput();
    void FindServers();
    enum class LayoutPath { Compact, Configuration, Refresh };
    void Layout(LayoutPath path);
    void ConnectionSettled(bool connected);
    void SendSet(ItemId id);
    void SetField(ItemId id, Field field, const std::string& text);
    // The operator acted: the search's last word may give way to the reports.
    void OperatorActed();
    // labCommand's text from a report; held back while the search speaks.
    void SetServiceStatus(const std::string& text);
    void SearchAnswered();

    // The probe's events go to the search, then the view is told.
    struct ProbeEvents : ILineListener {
        explicit ProbeEvents(ConsoleModel& owner) : model(owner) {}
        void OnConnected() override;
        void OnClosed(const CloseReason& reason) override;
        void OnLine(const std::string& line) override;
        ConsoleModel& model;
    };

    Platform platform_;
    Hooks hooks_;
    Settings settings_;
    FeedSearch search_;
    ProbeEvents probeEvents_{*this};

    std::array<ItemView, kItemCount> items_;
    std::array<SwitchView, kSwitchCount> switches_;
    std::string title_;
    std::string accessCode_ = "N/A";
    // The search's own words stay in labCommand while it runs, and its
    // outcome until the operator acts; the last report meanwhile waits here.
    bool searchSpeaks_ = false;
    std::string serviceStatus_ = "N/A";
    std::vector<std::pair<std::string, std::string>> found_;
    int foundSelected_ = -1;
    bool configuration_ = false;
    bool advanced_ = false;
    bool stayOnTop_ = false;

    // Nothing settled yet: "Restart", and the fields usable.
    bool settled_ = false;
    // The connection stood at its last change.
    bool up_ = false;
    // Why the last attempt failed; empty once connected.
    CloseReason closeReason_;
    // A line came on the connection that stands; the last one closed before any.
    bool greeted_ = false;
    bool turnedAway_ = false;
    // The service command's progress or failure; empty when nothing to tell.
    std::string serviceMessage_;
    bool serviceRunning_ = false;
    std::optional<Prompt> prompt_;
    // True while the prompt that the reply handling opened by itself is open.
    bool settingcode_ = false;
    bool closing_ = false;
    Clock::time_point nextPoll_;

    bool changed_ = false;
    // Requests to the view, and steps of the model's own that wait for the
    // requests before them, in order.
    struct Pending {
        std::optional<ViewRequest> request;
        std::function<void()> step;
    };
    std::vector<Pending> requests_;
    // The service command's callback does nothing once the model has gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qel::console
