#pragma once
// The operator console's one window. It draws the console model (the
// service's state as lamps and report lines) and forwards the operator's
// actions and the connection's events to it; it keeps no state of its own in
// its controls.
//
// The window lives in files by concern:
//   Qel_CommandConsole.cpp  creation of the controls from the item table,
//                           their events, closing
//   Qel_CommandDraw.cpp     drawing the model: texts, colours, visibility,
//                           the layouts' sizes, fitting the texts
//   Qel_CommandActions.cpp  the model's requests: prompts and message
//                           boxes, and the timer for its next wait

#include <QAction>
#include <QCheckBox>
#include <QInputDialog>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/CorvaneProtocol.h"
#include "console/qt/LineClient.h"
#include "console/qt/ServiceControl.h"
#include "console/qt/FormControls.h"
#include "console/core/ConsoleModel.h"
#include "console/core/Layout.h"

class TfrmQelCommandConsole : public QWidget {
    Q_OBJECT
public:
    using Settings = qel::console::ConsoleModel::Settings;

    // host and port: where the console connects at start and reconnects to.
    explicit TfrmQelCommandConsole(const QString& host = qel::protocol::kLocalHost,
                                   const QString& port = qel::protocol::kDefaultCommandPort, QWidget* parent = nullptr);
    // With the model's settings (the version is the executable's).
    explicit TfrmQelCommandConsole(Settings settings, QWidget* parent = nullptr);
    ~TfrmQelCommandConsole() override;

    // The boxes. ShowMessage is modal. InputBox, when set, answers a prompt
    // at once (nothing when cancelled); unset, the prompt is a box modal to
    // the window that answers when it is closed.
    std::function<std::optional<QString>(const QString& caption, const QString& prompt, const QString& defaultText)>
        InputBox;
    std::function<void(const QString& text)> ShowMessage;

    // The model the window draws and hands every event to.
    const qel::console::ConsoleModel& Model() const { return *model; }
    qel::console::ConsoleModel& Model() { return *model; }

    // Non-visual components. Timer lets the model act on its clock (the
    // poll, the search's waits).
    qel::console::LineClient* CommandClient;
    qel::console::LineClient* ProbeSocket;
    QTimer* Timer;
    QMenu* PopupMenu;
    QAction* mnuConfiguration;
    QAction* mnuStayOnTop;
    QAction* mnuAdvanced;
    qel::console::ServiceControl* serviceControl;

    // Disables "Stay On Top", with a hint, where the platform ignores it.
    void ApplyPlatform(const QString& platformName);

protected:
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The controls of one item.
    struct ItemControls {
        qel::console::TShape* lamp = nullptr;
        qel::console::TLabel* status = nullptr;
        QWidget* address = nullptr;
        QWidget* port = nullptr;
        QWidget* addressCaption = nullptr;
        QWidget* portCaption = nullptr;
        QPushButton* set = nullptr;
        QPushButton* disable = nullptr;
    };

    // Qel_CommandConsole.cpp
    void FormCreate();
    void FormCloseQuery(bool& CanClose);
    void FormClose();
    void CreateControls();
    void BindEvents();
    ItemControls& ControlsOf(qel::console::ItemId id);
    QWidget* SwitchControl(qel::console::SwitchId id) const;
    // The control the core's list names so; nullptr when there is none.
    QWidget* Control(std::string_view name) const;

    // Qel_CommandDraw.cpp
    // Draws the whole model.
    void Redraw();
    void DrawItem(const qel::console::ItemRow& row);
    void DrawInputLists();
    void DrawMessage();
    void DrawStayOnTop();
    // The core's layout of the controls as they are now.
    qel::console::WindowLayout Layout() const;
    // Places every control where the layout puts it.
    void PlaceControls();
    // Widens the window so that every text shown in it is whole.
    void FitWidth();
    void Resize(const qel::console::ResizeWindow& size);
    QSize OuterSize() const;
    void SetOuterSize(int width, int height);
    void FitToAccessCode();
    void SetFixedWindow(bool fixed);
    void SetWindowFlags(Qt::WindowFlags flags);

    // Qel_CommandActions.cpp
    void Request(const qel::console::ViewRequest& request);
    void Prompt(const qel::console::AskText& ask);
    // Ends the model's next wait when it is due.
    void ArmTimer();

    std::array<ItemControls, qel::console::kItemCount> items;
    // The controls the window draws by name.
    qel::console::TLabel* labAccessCode = nullptr;
    qel::console::TLabel* labMessage = nullptr;
    qel::console::TComboBox* cbxInputAddr = nullptr;
    qel::console::TComboBox* cbxInputPort = nullptr;
    // The core's list of controls for the model's item table; entry i of
    // controls_ is the control of its entry i.
    std::vector<qel::console::ControlSpec> specs_;
    std::vector<QWidget*> controls_;
    // Never shown: asked how wide a button or check box must be for a text.
    QPushButton* measureButton = nullptr;
    QCheckBox* measureCheckBox = nullptr;
    // The prompt open, if any.
    QPointer<QInputDialog> promptBox;
    std::unique_ptr<qel::console::ConsoleModel> model;
};
