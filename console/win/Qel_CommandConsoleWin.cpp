/*
 * Builds the console's main window on Win32 and draws a ConsoleModel in it. The constructor turns
 * the item table into ControlSpecs and creates one child window per spec, in the same order, so
 * controls_[i] belongs to specs_[i]. It then wires the model to two LineConnectionWin connections
 * on a NetThread and to the service control. From then on every event arrives at Handle as a
 * window message; the model's changed hook calls Redraw and its requests reach OnRequest. After
 * each event ScheduleAdvance arms one timer for the model's next deadline. Closing waits for the
 * command connection to close before the window is destroyed.
 */
#include "console/win/Qel_CommandConsoleWin.h"

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/TolvUtils.h"
#include "common/USock.h"
#include "console/core/Controls.h"
#include "console/win/InputBox.h"
#include "console/win/WideText.h"
#include "console/win/resource.h"
#include "platform/system/System.h"

namespace qel::console::win {

namespace {

// The event thread's deliveries, the end of the service command, a press on
// a lamp (wParam: the lamp's identifier, lParam: Ctrl held).
constexpr UINT kNetMessage = WM_APP + 1;
constexpr UINT kServiceMessage = WM_APP + 2;
constexpr UINT kLampPressed = WM_APP + 3;

// Two timer identifiers on the same window: one follows the model's deadlines, and the other
// bounds the wait while closing.
constexpr UINT_PTR kAdvanceTimer = 1;
constexpr UINT_PTR kCloseTimer = 2;
// Closing waits this long at most for the connection to hand over its lines.
constexpr UINT kCloseWaitMs = LineConnectionWin::kFlushLimitMs + 500;

// The application's title, on its message boxes.
constexpr wchar_t kTitle[] = L"Corvane";
// Tahoma 8 points.
constexpr wchar_t kFontName[] = L"Tahoma";
// Turned into a pixel height for the window's DPI in CreateFont.
constexpr int kFontPoints = 8;
// Space a button's or a check box's caption needs besides its text.
constexpr int kButtonPadding = 12;
constexpr int kCheckBoxPadding = 20;
// The height of a combo box's drop-down list.
constexpr int kDropDownHeight = 150;

// A value outside the switch is drawn white.
COLORREF ColourOf(Lamp lamp)
{
    switch (lamp) {
    case Lamp::White: return RGB(0xFF, 0xFF, 0xFF);
    case Lamp::Lime: return RGB(0x00, 0xFF, 0x00);
    case Lamp::Green: return RGB(0x00, 0x80, 0x00);
    case Lamp::Red: return RGB(0xFF, 0x00, 0x00);
    }
    return RGB(0xFF, 0xFF, 0xFF);
}

// A lamp's window text: its colour's name, for tests and screen readers.
const char* ColourName(Lamp lamp)
{
    switch (lamp) {
    case Lamp::White: return "clWhite";
    case Lamp::Lime: return "clLime";
    case Lamp::Green: return "clGreen";
    case Lamp::Red: return "clRed";
    }
    return "clWhite";
}

// Looked up at run time, so the program still starts where user32 lacks the export; the result is
// then nullptr.
template <typename Fn>
Fn User32Function(const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

// The window's DPI where Windows knows it per window (10 and later), else
// the system's.
UINT WindowDpi(HWND window)
{
    // static: looked up once, on the first call.
    static const auto getDpiForWindow = User32Function<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
    if (getDpiForWindow != nullptr)
        return getDpiForWindow(window);
    // Fallback: the horizontal DPI of the window's device context.
    const HDC dc = GetDC(window);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(window, dc);
    return static_cast<UINT>(dpi);
}

// Reads the style bit rather than calling IsWindowVisible, so a control counts as shown even while
// the main window is hidden.
bool Visible(HWND control) { return (GetWindowLongPtrW(control, GWL_STYLE) & WS_VISIBLE) != 0; }

std::wstring TextOf(HWND control)
{
    // The string is sized to the text; the +1 below lets GetWindowTextW write its terminating
    // null.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)), L'\0');
    GetWindowTextW(control, text.data(), static_cast<int>(text.size()) + 1);
    return text;
}

// Client rectangle of a child control.
RECT ChildRect(HWND parent, HWND control)
{
    RECT rect;
    GetWindowRect(control, &rect);
    // Both corners of the rectangle, two POINTs, are converted from screen to parent client
    // coordinates.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

}  // namespace

// Must run before the form is constructed: CreateWindowExW needs kWindowClass, and the lamps need
// kLampClass.
void TfrmQelCommandConsole::RegisterClasses(HINSTANCE instance)
{
    WNDCLASSEXW form{};
    form.cbSize = sizeof form;
    form.lpfnWndProc = WindowProc;
    form.hInstance = instance;
    form.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_QEL_COMMAND));
    form.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_QEL_COMMAND), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    form.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour index plus one, as window classes require for a colour brush.
    form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    form.lpszClassName = kWindowClass;
    RegisterClassExW(&form);

    WNDCLASSEXW lamp{};
    lamp.cbSize = sizeof lamp;
    lamp.lpfnWndProc = LampProc;
    // One LONG_PTR per lamp holds its COLORREF at index 0; Redraw writes it and LampProc paints
    // with it.
    lamp.cbWndExtra = sizeof(LONG_PTR);
    lamp.hInstance = instance;
    lamp.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    lamp.lpszClassName = kLampClass;
    RegisterClassExW(&lamp);
}

TfrmQelCommandConsole::TfrmQelCommandConsole(HINSTANCE instance, std::span<const ItemRow> items)
    : instance_(instance), specs_(MakeControls(items))
{
    // this goes in as the creation parameter, which WindowProc stores at WM_NCCREATE.
    window_ = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, Wide(form::kCaption).c_str(),
                              WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, 662, 312, nullptr, nullptr, instance, this);
    // Without the window nothing else can be built, so construction fails with the system's error
    // number.
    if (window_ == nullptr)
        throw std::runtime_error("cannot create the window (error " + std::to_string(GetLastError()) + ")");
    // The DPI is read before the font and the controls are made, because both are scaled by it.
    dpi_ = WindowDpi(window_);
    CreateFont();
    CreateControls();
    menu_ = LoadMenuW(instance, MAKEINTRESOURCEW(IDM_POPUP));

    // The NetThread posts to window_ with kNetMessage, so the window must exist before it.
    net_ = std::make_unique<NetThread>(window_, kNetMessage);
    command_ = std::make_unique<LineConnectionWin>(*net_, "CommandClient");
    probe_ = std::make_unique<LineConnectionWin>(*net_, "ProbeSocket");
    service_ = std::make_unique<ServiceControlWin>(window_, kServiceMessage);
    ConsoleModel::Settings settings;
    settings.version = GetFileVersionString(sys::ExecutablePath());
    settings.items = items;
    // Until this assignment completes, model_ is null. WindowProc then passes every message to
    // DefWindowProcW, and a changed hook fired by the model's constructor draws nothing.
    model_ = std::make_unique<ConsoleModel>(
        ConsoleModel::Platform{.command = *command_,
                               .probe = *probe_,
                               .service = *service_,
                               .clock = [] { return Clock::now(); },
                               .interfaces = [] { return QueryNetworkInterfaces(); }},
        ConsoleModel::Hooks{.changed = [this] { Redraw(); },
                            .request = [this](const ViewRequest& request) { OnRequest(request); }},
        settings);
    // Only the command connection gets the model as its listener here.
    command_->SetListener(model_.get());
    model_->Start();
    // Arms the timer for whatever deadline Start left pending.
    ScheduleAdvance();
}

TfrmQelCommandConsole::~TfrmQelCommandConsole()
{
    // The model first: it speaks to the connections, which end before the
    // event thread does.
    model_.reset();
    service_.reset();
    probe_.reset();
    command_.reset();
    net_.reset();
    // WM_DESTROY may already have destroyed the window, hence the IsWindow check.
    if (window_ != nullptr && IsWindow(window_))
        DestroyWindow(window_);
    // The tooltip has no owner, so it does not go with the window and is destroyed on its own.
    if (tooltip_ != nullptr && IsWindow(tooltip_))
        DestroyWindow(tooltip_);
    if (menu_ != nullptr)
        DestroyMenu(menu_);
    if (font_ != nullptr)
        DeleteObject(font_);
}

void TfrmQelCommandConsole::Show(int showCommand)
{
    ShowWindow(window_, showCommand);
    UpdateWindow(window_);
    SetForegroundWindow(window_);
}

void TfrmQelCommandConsole::CreateFont()
{
    if (font_ != nullptr)
        DeleteObject(font_);
    LOGFONTW font{};
    // A negative height asks for the character height in pixels: 8 points at 96 DPI gives
    // MulDiv(8, 96, 72) = 11, and at 144 DPI 16.
    font.lfHeight = -MulDiv(kFontPoints, static_cast<int>(dpi_), 72);
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfQuality = CLEARTYPE_QUALITY;
    lstrcpynW(font.lfFaceName, kFontName, LF_FACESIZE);
    font_ = CreateFontIndirectW(&font);
    // When the font is remade after a DPI change, every existing control gets the new one. On the
    // first call controls_ is still empty.
    for (HWND control : controls_)
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
}

/*
 * The form as designed: every control of the item table at its place with
 * its caption or text, all hidden but the status strip until the model's
 * first redraw says what to show.
 */
void TfrmQelCommandConsole::CreateControls()
{
    // Not owned by the window: wine keeps a window with a top-most owned
    // popup from becoming top-most itself ("Stay On Top").
    tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance_,
                               nullptr);
    for (const ControlSpec& spec : specs_) {
        // Defaults for a Label: a static control with no extra style.
        const wchar_t* windowClass = WC_STATICW;
        DWORD style = WS_CHILD | WS_CLIPSIBLINGS;
        DWORD exStyle = 0;
        switch (spec.kind) {
        case ControlKind::Lamp: windowClass = kLampClass; break;
        case ControlKind::Label: style |= SS_LEFT | SS_NOPREFIX | SS_NOTIFY; break;
        case ControlKind::Edit:
            windowClass = WC_EDITW;
            style |= WS_TABSTOP | ES_AUTOHSCROLL;
            exStyle = WS_EX_CLIENTEDGE;
            break;
        case ControlKind::ComboBox:
            windowClass = WC_COMBOBOXW;
            style |= WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL;
            break;
        case ControlKind::Button:
            windowClass = WC_BUTTONW;
            style |= WS_TABSTOP | BS_PUSHBUTTON;
            break;
        case ControlKind::CheckBox:
            windowClass = WC_BUTTONW;
            style |= WS_TABSTOP | BS_AUTOCHECKBOX;
            break;
        }
        // Created at zero size, since PlaceControls positions them all afterwards. The spec's id
        // goes in the menu slot and becomes the control id that GetDlgItem and WM_COMMAND use.
        const HWND control =
            CreateWindowExW(exStyle, windowClass, Wide(spec.text).c_str(), style, 0, 0, 0, 0, window_,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), instance_, nullptr);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        if (!spec.hint.empty()) {
            std::wstring hint = Wide(spec.hint);
            TOOLINFOW tool{};
            tool.cbSize = sizeof tool;
            // With TTF_IDISHWND, uId is the control's handle; TTF_SUBCLASS lets the tooltip see
            // the control's mouse messages itself.
            tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
            tool.hwnd = window_;
            tool.uId = reinterpret_cast<UINT_PTR>(control);
            tool.lpszText = hint.data();
            SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        }
        // The push order keeps controls_ aligned with specs_ by index, which Layout, PlaceControls
        // and Redraw all rely on.
        controls_.push_back(control);
    }
    PlaceControls();
}

// The form is designed at 96 DPI: for example, 12 at 144 DPI gives 18.
int TfrmQelCommandConsole::Scale(int designed) const
{
    return MulDiv(designed, static_cast<int>(dpi_), USER_DEFAULT_SCREEN_DPI);
}

SIZE TfrmQelCommandConsole::TextSize(const std::wstring& text) const
{
    SIZE size{0, 0};
    const HDC dc = GetDC(window_);
    const HGDIOBJ old = SelectObject(dc, font_);
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(window_, dc);
    return size;
}

// nullptr when no spec has that name.
HWND TfrmQelCommandConsole::Control(std::string_view name) const
{
    const ControlSpec* spec = FindControl(specs_, name);
    return spec != nullptr ? GetDlgItem(window_, spec->id) : nullptr;
}

// The core's layout of the controls as they are now, in the window's font.
WindowLayout TfrmQelCommandConsole::Layout() const
{
    // Texts and visibility are collected in controls_ order, matching specs_ for LayOut.
    std::vector<std::string> texts;
    std::vector<bool> shown;
    for (HWND control : controls_) {
        texts.push_back(Utf8(TextOf(control)));
        shown.push_back(Visible(control));
    }
    RECT outer;
    RECT client;
    GetWindowRect(window_, &outer);
    GetClientRect(window_, &client);
    LayoutMetrics metrics;
    metrics.dpi = static_cast<int>(dpi_);
    // The frame is the outer size minus the client size and is passed on so the layout can size
    // the whole window.
    metrics.frameWidth = (outer.right - outer.left) - client.right;
    metrics.frameHeight = (outer.bottom - outer.top) - client.bottom;
    // For example, a button whose text measures 50 pixels at 96 DPI needs 50 + 12 = 62.
    metrics.neededWidth = [this](ControlKind kind, const std::string& text) {
        const int width = static_cast<int>(TextSize(Wide(text)).cx);
        switch (kind) {
        case ControlKind::Button: return width + Scale(kButtonPadding);
        case ControlKind::CheckBox: return width + Scale(kCheckBoxPadding);
        default: return width + 1;
        }
    };
    // model_ is still null when CreateControls places the controls, and that counts as the compact
    // layout.
    return LayOut(specs_, texts, shown, model_ && model_->Configuration(), metrics);
}

// Every control where the core's layout puts it.
void TfrmQelCommandConsole::PlaceControls()
{
    const WindowLayout layout = Layout();
    for (std::size_t i = 0; i < controls_.size(); ++i) {
        const Rect& place = layout.controls[i];
        const bool combo = specs_[i].kind == ControlKind::ComboBox;
        // A combo box's height is its list's; what shows is the font's.
        const int height = place.height + (combo ? Scale(kDropDownHeight) : 0);
        const RECT now = ChildRect(window_, controls_[i]);
        // A combo box is not moved for its height alone; any other control is moved when any of
        // its four values differ.
        const bool moved = now.left != place.left || now.top != place.top || now.right - now.left != place.width ||
                           (!combo && now.bottom - now.top != height);
        if (moved) {
            MoveWindow(controls_[i], place.left, place.top, place.width, height, TRUE);
            // Drawn anew as a whole: bits kept from the old place or width
            // would show a text half old, half new.
            InvalidateRect(controls_[i], nullptr, TRUE);
        }
    }
}

/*
 * The compact window keeps a fixed size; the Configuration layout can still
 * be made wider, not narrower than its texts.
 */
void TfrmQelCommandConsole::FitWidth()
{
    RECT outer;
    RECT client;
    GetWindowRect(window_, &outer);
    GetClientRect(window_, &client);
    const int wanted = Layout().clientWidth + (outer.right - outer.left) - client.right;
    const int width = outer.right - outer.left;
    // Fixed means exactly the wanted width, while sizeable only grows. With width 700 and wanted
    // 680, a fixed window shrinks to 680 and a sizeable one stays at 700.
    if (fixed_ ? width != wanted : width < wanted)
        SetOuterSize(wanted, outer.bottom - outer.top);
}

void TfrmQelCommandConsole::SetText(HWND control, const std::string& utf8)
{
    const std::wstring text = Wide(utf8);
    // Setting only changed texts avoids needless repaints and the change notifications an edit
    // sends when its text is set.
    if (TextOf(control) != text)
        SetWindowTextW(control, text.c_str());
}

/*
 * Draws the model: every control's text, visibility and enabled state, the
 * lamps' colours, the input lists, the caption and the stay-on-top style.
 */
void TfrmQelCommandConsole::Redraw()
{
    // model_ is null while the model is being built, and the window may already be destroyed while
    // closing.
    if (!model_ || !IsWindow(window_))
        return;
    const ConsoleModel& model = *model_;
    // While set, OnCommand ignores the notifications that the texts, checks and selections set
    // below would cause.
    redrawing_ = true;
    SetText(window_, model.Title());

    const auto& found = model.FoundServers();
    const auto& specs = specs_;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const ControlSpec& spec = specs[i];
        const HWND control = controls_[i];
        const ItemView& item = model.Item(spec.item);
        const ItemRow& row = model.Row(spec.item);
        bool shown = true;
        bool enabled = true;
        switch (spec.role) {
        case Role::Lamp:
            shown = item.lampShown;
            // The lamp is repainted only when its colour changes, or while its text is empty, that
            // is, before its first draw.
            if (static_cast<COLORREF>(GetWindowLongPtrW(control, 0)) != ColourOf(item.lamp) ||
                TextOf(control).empty()) {
                SetWindowLongPtrW(control, 0, static_cast<LONG_PTR>(ColourOf(item.lamp)));
                InvalidateRect(control, nullptr, TRUE);
            }
            SetText(control, ColourName(item.lamp));
            break;
        case Role::LampCaption: break;
        case Role::AccessCode: SetText(control, model.AccessCodeText()); break;
        case Role::Message:
            shown = !model.Message().empty();
            if (shown)
                SetText(control, model.Message());
            break;
        case Role::Tool: shown = model.Configuration(); break;
        case Role::Switch: {
            shown = model.Configuration();
            const SwitchView& view = model.Switch(spec.switchId);
            if (spec.kind == ControlKind::CheckBox)
                SendMessageW(control, BM_SETCHECK, view.on ? BST_CHECKED : BST_UNCHECKED, 0);
            else
                SetText(control, view.line);
            break;
        }
        case Role::Status:
            shown = item.statusShown;
            SetText(control, item.status);
            break;
        case Role::FieldCaption: shown = item.rowShown; break;
        case Role::Field: {
            shown = item.rowShown;
            // A field is disabled only when its row is marked as enabled only while not connected
            // and the model does not allow fields now.
            enabled = !row.enabledWhileConnected || model.FieldsEnabled();
            const std::string& text = spec.field == ConsoleModel::Field::Address ? item.address : item.port;
            if (spec.kind == ControlKind::ComboBox) {
                // The list is rebuilt only when it differs from the found servers, entry by entry.
                // For example, the same count with a different second address triggers a rebuild.
                const int count = static_cast<int>(SendMessageW(control, CB_GETCOUNT, 0, 0));
                bool same = count == static_cast<int>(found.size());
                for (int entry = 0; same && entry < count; ++entry) {
                    std::wstring current(static_cast<std::size_t>(SendMessageW(control, CB_GETLBTEXTLEN, entry, 0)),
                                         L'\0');
                    SendMessageW(control, CB_GETLBTEXT, entry, reinterpret_cast<LPARAM>(current.data()));
                    const auto& pair = found[static_cast<std::size_t>(entry)];
                    same = current == Wide(spec.field == ConsoleModel::Field::Address ? pair.first : pair.second);
                }
                if (!same) {
                    SendMessageW(control, CB_RESETCONTENT, 0, 0);
                    for (const auto& [address, port] : found)
                        SendMessageW(
                            control, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(
                                Wide(spec.field == ConsoleModel::Field::Address ? address : port).c_str()));
                }
                // A selection is set only when the model has one, and only when it differs from
                // the current one.
                if (model.FoundSelected() >= 0 &&
                    SendMessageW(control, CB_GETCURSEL, 0, 0) != model.FoundSelected())
                    SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(model.FoundSelected()), 0);
            }
            // The model's text is set after the list and selection, since a combo box's selection
            // also writes its edit text.
            SetText(control, text);
            break;
        }
        case Role::Set:
            shown = item.rowShown;
            // The Service row's Set button shows the restart caption and stays enabled.
            if (spec.item == ItemId::Service)
                SetText(control, model.RestartCaption());
            else
                enabled = !row.enabledWhileConnected || model.ButtonsEnabled();
            break;
        case Role::Disable:
            shown = item.rowShown;
            enabled = !row.enabledWhileConnected || model.ButtonsEnabled();
            SetText(control, model.DisableCaption(spec.item));
            break;
        }
        // SW_SHOWNA shows the control without activating it.
        if (Visible(control) != shown)
            ShowWindow(control, shown ? SW_SHOWNA : SW_HIDE);
        // IsWindowEnabled returns a BOOL, which is turned into a bool before the comparison.
        if ((IsWindowEnabled(control) != FALSE) != enabled)
            EnableWindow(control, enabled);
    }
    redrawing_ = false;

    // The Z order is changed only when the model's choice changes.
    if (model.StayOnTop() != stayOnTop_) {
        stayOnTop_ = model.StayOnTop();
        SetWindowPos(window_, stayOnTop_ ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    // Texts may have changed widths, so the controls are placed again and the window width fitted
    // after them.
    PlaceControls();
    FitWidth();
}

void TfrmQelCommandConsole::OnRequest(const ViewRequest& request)
{
    if (const auto* ask = std::get_if<AskText>(&request)) {
        const Prompt prompt = ask->prompt;
        // While closing, every question counts as cancelled without showing the box.
        const std::optional<std::wstring> text =
            closing_ ? std::nullopt
                     : InputBox(window_, Wide(ask->caption), Wide(ask->label), Wide(ask->defaultText));
        // The answer goes back only if the model still exists.
        if (model_)
            model_->Answer(prompt, text ? std::optional<std::string>(Utf8(*text)) : std::nullopt);
    } else if (const auto* message = std::get_if<ShowMessage>(&request)) {
        if (!closing_)
            MessageBoxW(window_, Wide(message->text).c_str(), kTitle, MB_OK);
    } else if (const auto* size = std::get_if<ResizeWindow>(&request)) {
        Resize(*size);
    }
    // A request may have changed the model's deadlines, so the timer is armed again.
    ScheduleAdvance();
}

/*
 * The compact layout is a tool window of fixed size; the Configuration
 * layout a sizeable window. Both keep their taskbar button and Alt+Tab entry
 * (a tool window alone has neither). The taskbar takes the change of style
 * only while the window is hidden.
 */
void TfrmQelCommandConsole::SetFixed(bool fixed)
{
    // Set before any resizing, so WM_GETMINMAXINFO already sees the new mode.
    fixed_ = fixed;
    const LONG_PTR style = GetWindowLongPtrW(window_, GWL_STYLE);
    const LONG_PTR exStyle = GetWindowLongPtrW(window_, GWL_EXSTYLE);
    constexpr LONG_PTR kSizeable = WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX;
    const LONG_PTR newStyle = fixed ? style & ~kSizeable : style | kSizeable;
    // WS_EX_APPWINDOW is always kept, so the taskbar button stays in both modes.
    const LONG_PTR newExStyle = (fixed ? exStyle | WS_EX_TOOLWINDOW : exStyle & ~WS_EX_TOOLWINDOW) | WS_EX_APPWINDOW;
    // Nothing changes, so the window is not hidden and shown again.
    if (newStyle == style && newExStyle == exStyle)
        return;
    const bool visible = IsWindowVisible(window_) != FALSE;
    // The window is hidden only when the extended style changes, since that is what the taskbar
    // needs.
    if (visible && newExStyle != exStyle)
        ShowWindow(window_, SW_HIDE);
    SetWindowLongPtrW(window_, GWL_STYLE, newStyle);
    SetWindowLongPtrW(window_, GWL_EXSTYLE, newExStyle);
    // SWP_FRAMECHANGED makes the new frame styles take effect.
    SetWindowPos(window_, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    if (visible && newExStyle != exStyle)
        ShowWindow(window_, SW_SHOW);
}

void TfrmQelCommandConsole::Resize(const ResizeWindow& size)
{
    SetFixed(size.fixed);
    RECT outer;
    RECT client;
    GetWindowRect(window_, &outer);
    GetClientRect(window_, &client);
    const int outerWidth = outer.right - outer.left;
    const int outerHeight = outer.bottom - outer.top;
    // A width of 0 keeps the current outer width.
    int width = size.width != 0 ? Scale(size.width) : outerWidth;
    // A height of 0 gives the bottom of the access-code row plus the frame height, in scaled
    // pixels.
    int height = size.height != 0
                     ? Scale(size.height)
                     : Scale(form::kAccessCode.top + form::kLabelHeight) + outerHeight - client.bottom;
    // growOnly never shrinks the window in either direction.
    if (size.growOnly) {
        width = std::max(width, outerWidth);
        height = std::max(height, outerHeight);
    }
    SetOuterSize(width, height);
    // The layout's own width may still widen, or, for a fixed window, correct the width asked for.
    FitWidth();
    // The whole window anew: what the other layout showed must not linger.
    RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
}

void TfrmQelCommandConsole::SetOuterSize(int width, int height)
{
    // Stored before the move, so the WM_GETMINMAXINFO limits of a fixed window admit the new size.
    fixedSize_ = {width, height};
    SetWindowPos(window_, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TfrmQelCommandConsole::ScheduleAdvance()
{
    if (!model_ || !IsWindow(window_))
        return;
    const std::optional<Clock::time_point> next = model_->NextDeadline();
    if (!next) {
        KillTimer(window_, kAdvanceTimer);
        return;
    }
    // Truncated to milliseconds, plus one so the timer fires after the deadline, not just before
    // it. A deadline 2500.4 ms away gives 2501, a past one gives USER_TIMER_MINIMUM, and one 5
    // minutes away gives 60000, after which the timer is armed again.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count() + 1;
    SetTimer(window_, kAdvanceTimer,
             static_cast<UINT>(std::clamp<long long>(wait, USER_TIMER_MINIMUM, 60 * 1000)), nullptr);
}

void TfrmQelCommandConsole::OnCommand(int id, int code, HWND control)
{
    // Menu commands arrive here from OnContextMenu with no control and are handled before the
    // control check.
    switch (id) {
    case IDM_CONFIGURATION: model_->ToggleConfiguration(); return;
    case IDM_STAYONTOP: model_->ToggleStayOnTop(); return;
    case IDM_ADVANCED: model_->ToggleAdvanced(); return;
    case IDM_CLOSE: PostMessageW(window_, WM_CLOSE, 0, 0); return;
    default: break;
    }
    const ControlSpec* spec = ControlById(specs_, id);
    // A null control means the command did not come from a child control.
    if (spec == nullptr || control == nullptr || redrawing_)
        return;
    // STN_CLICKED shares BN_CLICKED's value 0, so a single click on a label also counts as Click.
    // For a field, EN_CHANGE and CBN_EDITCHANGE pass the typed text, and CBN_SELCHANGE passes the
    // chosen index, which is -1 when there is none.
    if (spec->role != Role::Field) {
        if (code == BN_CLICKED || code == STN_DBLCLK)
            model_->Act(*spec, code == BN_CLICKED ? Gesture::Click : Gesture::DoubleClick);
        return;
    }
    // A field's text is the model's at once.
    if (code == EN_CHANGE || code == CBN_EDITCHANGE)
        model_->EditField(spec->item, spec->field, Utf8(TextOf(control)));
    else if (code == CBN_SELCHANGE)
        model_->ChooseFoundServer(static_cast<int>(SendMessageW(control, CB_GETCURSEL, 0, 0)));
}

// The right button anywhere on the window opens the menu, and only the menu.
void TfrmQelCommandConsole::OnContextMenu(POINT screen)
{
    // A menu opened from the keyboard gives -1, -1; the menu then opens at the client area's
    // top-left corner.
    if (screen.x == -1 && screen.y == -1) {
        screen = {0, 0};
        ClientToScreen(window_, &screen);
    }
    const HMENU popup = GetSubMenu(menu_, 0);
    CheckMenuItem(popup, IDM_STAYONTOP, MF_BYCOMMAND | (model_->StayOnTop() ? MF_CHECKED : MF_UNCHECKED));
    CheckMenuItem(popup, IDM_ADVANCED, MF_BYCOMMAND | (model_->Advanced() ? MF_CHECKED : MF_UNCHECKED));
    // The window is brought to the foreground first, so the menu closes when the operator clicks
    // elsewhere.
    SetForegroundWindow(window_);
    // TPM_RETURNCMD returns the chosen id, or 0 when the menu is dismissed, instead of posting
    // WM_COMMAND; TPM_NONOTIFY suppresses the menu's notifications.
    const int chosen = static_cast<int>(
        TrackPopupMenu(popup, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, screen.x, screen.y, 0, window_, nullptr));
    if (chosen != 0)
        OnCommand(chosen, 0, nullptr);
}

/*
 * A request to close: no more polls, searches or prompts; the connection
 * hands the service its last lines and closes, then the window goes. A
 * service that does not take them is given kCloseWaitMs.
 */
void TfrmQelCommandConsole::OnClose()
{
    if (closing_)
        return;
    closing_ = true;
    // Ending the box makes its InputBox return nullopt, so the waiting OnRequest answers the model
    // as cancelled.
    if (const HWND box = OpenInputBox())
        EndDialog(box, IDCANCEL);
    KillTimer(window_, kAdvanceTimer);
    model_->Close();
    // The wait is the connection's flush limit plus 500 ms, so the connection's own limit normally
    // ends first.
    SetTimer(window_, kCloseTimer, kCloseWaitMs, nullptr);
    // A command connection that is already closed lets the window go at once.
    DestroyWhenClosed();
}

void TfrmQelCommandConsole::DestroyWhenClosed()
{
    // Also checked after every network delivery while closing, so the window goes as soon as
    // Closed is reported.
    if (command_->GetState() == ILineConnection::State::Closed && IsWindow(window_))
        DestroyWindow(window_);
}

LRESULT CALLBACK TfrmQelCommandConsole::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // WM_NCCREATE is the first message that carries this. Messages sent before it find no form and
    // get default handling.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* form = reinterpret_cast<TfrmQelCommandConsole*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Handle only runs once the model exists, so it can use model_ without checks.
    if (form == nullptr || form->model_ == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    return form->Handle(message, wParam, lParam);
}

LRESULT TfrmQelCommandConsole::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case kNetMessage:
        NetThread::Dispatch(lParam);
        // A delivery may be the Closed that closing waits for.
        if (closing_)
            DestroyWhenClosed();
        ScheduleAdvance();
        return 0;
    case kServiceMessage:
        service_->Finished();
        ScheduleAdvance();
        return 0;
    case kLampPressed:
        // Sent synchronously by LampProc; wParam is the lamp's control id and lParam is 1 with
        // Ctrl held.
        if (const ControlSpec* spec = ControlById(specs_, static_cast<int>(wParam)))
            model_->Act(*spec, lParam != 0 ? Gesture::CtrlPress : Gesture::Press);
        ScheduleAdvance();
        return 0;
    case WM_TIMER:
        if (wParam == kAdvanceTimer) {
            // SetTimer repeats, so the timer is killed before Advance and ScheduleAdvance arms it
            // again for the next deadline.
            KillTimer(window_, kAdvanceTimer);
            model_->Advance();
            ScheduleAdvance();
        } else if (wParam == kCloseTimer) {
            // The close wait has run out: the window goes whether or not the connection has
            // closed.
            DestroyWindow(window_);
        }
        return 0;
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
        ScheduleAdvance();
        return 0;
    case WM_CONTEXTMENU:
        // The short casts keep negative coordinates on monitors left of or above the primary one,
        // and keep the keyboard's -1, -1.
        OnContextMenu({static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
        ScheduleAdvance();
        return 0;
    // Not passed to DefWindowProcW, which would destroy the window at once.
    case WM_CLOSE: OnClose(); return 0;
    case WM_DESTROY:
        KillTimer(window_, kAdvanceTimer);
        KillTimer(window_, kCloseTimer);
        // Ends the application's message loop.
        PostQuitMessage(0);
        return 0;
    case WM_DPICHANGED: {
        // HIWORD is the new vertical DPI. The font is rebuilt, the window takes the suggested
        // rectangle, and the controls are placed again.
        dpi_ = HIWORD(wParam);
        CreateFont();
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        PlaceControls();
        FitWidth();
        return 0;
    }
    case WM_GETMINMAXINFO:
        // The compact window keeps the size the layout gave it.
        if (fixed_) {
            // Minimum and maximum tracking sizes are both set to the size last given, so a fixed
            // window cannot be resized by dragging.
            auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
            limits->ptMinTrackSize = {fixedSize_.cx, fixedSize_.cy};
            limits->ptMaxTrackSize = limits->ptMinTrackSize;
            return 0;
        }
        break;
    default: break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

/*
 * A lamp: a circle with a black outline filled with its colour, which the
 * window keeps in the lamp's extra bytes. A left press, with Ctrl or not,
 * goes to the window; the right button is the menu's.
 */
LRESULT CALLBACK TfrmQelCommandConsole::LampProc(HWND lamp, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        const HDC dc = BeginPaint(lamp, &paint);
        RECT client;
        GetClientRect(lamp, &client);
        // The circle takes the smaller side and is centred: a 20 by 16 client gives diameter 16,
        // left 2 and top 0.
        const int diameter = std::min(client.right, client.bottom);
        const int left = (client.right - diameter) / 2;
        const int top = (client.bottom - diameter) / 2;
        // A new brush is made for each paint and deleted once the old objects are selected back.
        const HBRUSH brush = CreateSolidBrush(static_cast<COLORREF>(GetWindowLongPtrW(lamp, 0)));
        const HGDIOBJ oldBrush = SelectObject(dc, brush);
        const HGDIOBJ oldPen = SelectObject(dc, GetStockObject(BLACK_PEN));
        Ellipse(dc, left, top, left + diameter, top + diameter);
        SelectObject(dc, oldPen);
        SelectObject(dc, oldBrush);
        DeleteObject(brush);
        EndPaint(lamp, &paint);
        return 0;
    }
    case WM_ERASEBKGND: {
        RECT client;
        GetClientRect(lamp, &client);
        // Returning 1 tells Windows the background is erased, in the window's face colour.
        FillRect(reinterpret_cast<HDC>(wParam), &client, GetSysColorBrush(COLOR_BTNFACE));
        return 1;
    }
    case WM_LBUTTONDOWN:
        // SendMessageW, so the model has acted before the press returns.
        SendMessageW(GetParent(lamp), kLampPressed, static_cast<WPARAM>(GetDlgCtrlID(lamp)),
                     (wParam & MK_CONTROL) != 0 ? 1 : 0);
        return 0;
    default: break;
    }
    return DefWindowProcW(lamp, message, wParam, lParam);
}

}  // namespace qel::console::win
