#pragma once
// The operator console's one window on the Win32 API. It draws the console
// model (console/core) and forwards every event to it; it keeps no state of
// its own in its controls. Its controls come from the item table
// (Controls.h), its menu and input box from the resource script.
//
//   WM_TIMER (the model's next deadline)   -> ConsoleModel::Advance
//   operator: buttons, edits, lamps, menu  -> ConsoleModel actions
//   kNetMessage (event thread's delivery)  -> ILineListener of the model
//   kServiceMessage (the net command ended)-> IServiceControl's Done
//   ConsoleModel hooks: changed            -> Redraw
//                       request            -> input box, message box, size

#include <windows.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "console/core/ConsoleModel.h"
#include "console/core/Layout.h"
#include "console/win/NetThread.h"
#include "console/win/ServiceControlWin.h"

namespace qel::console::win {

// The window class's name, as the form's class is called.
inline constexpr wchar_t kWindowClass[] = L"TfrmQelCommandConsole";
// The lamps' window class.
inline constexpr wchar_t kLampClass[] = L"TShape";

class TfrmQelCommandConsole {
public:
    // Creates the window (hidden) and starts the console: the compact
    // layout, then the first connection attempt. items: the rows the window
    // shows (a trial table in tests); it outlives the window.
    explicit TfrmQelCommandConsole(HINSTANCE instance, std::span<const ItemRow> items = kItems);
    ~TfrmQelCommandConsole();
    TfrmQelCommandConsole(const TfrmQelCommandConsole&) = delete;
    TfrmQelCommandConsole& operator=(const TfrmQelCommandConsole&) = delete;

    HWND Handle() const { return window_; }
    void Show(int showCommand);

    // Registers the window classes; once per process.
    static void RegisterClasses(HINSTANCE instance);

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK LampProc(HWND lamp, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

    void CreateControls();
    void CreateFont();
    void OnCommand(int id, int code, HWND control);
    void OnContextMenu(POINT screen);
    void OnClose();
    // Closing waits for the command connection to hand over its last lines.
    void DestroyWhenClosed();

    // The model's hooks.
    void Redraw();
    void OnRequest(const ViewRequest& request);
    void Resize(const ResizeWindow& size);
    void SetFixed(bool fixed);
    // Sets the outer size, which the compact layout then keeps.
    void SetOuterSize(int width, int height);

    // The core's layout of the controls as they are now.
    WindowLayout Layout() const;
    // Places every control where the layout puts it.
    void PlaceControls();
    // Widens the window so that every control shown is whole.
    void FitWidth();
    // The timer for the model's next deadline.
    void ScheduleAdvance();

    int Scale(int designed) const;
    SIZE TextSize(const std::wstring& text) const;
    HWND Control(std::string_view name) const;
    // Sets a control's text only when it differs (no flicker, no change event).
    void SetText(HWND control, const std::string& utf8);

    HINSTANCE instance_;
    HWND window_ = nullptr;
    HWND tooltip_ = nullptr;
    HFONT font_ = nullptr;
    HMENU menu_ = nullptr;
    UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
    // The core's list of controls for the item table; entry i of controls_
    // is the control of its entry i.
    std::vector<ControlSpec> specs_;
    std::vector<HWND> controls_;
    // True while Redraw writes into the controls: their change events are
    // the model's own, not the operator's.
    bool redrawing_ = false;
    bool fixed_ = false;
    SIZE fixedSize_{};
    bool stayOnTop_ = false;
    bool closing_ = false;

    std::unique_ptr<NetThread> net_;
    std::unique_ptr<LineConnectionWin> command_;
    std::unique_ptr<LineConnectionWin> probe_;
    std::unique_ptr<ServiceControlWin> service_;
    std::unique_ptr<ConsoleModel> model_;
};

}  // namespace qel::console::win
