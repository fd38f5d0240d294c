/*
 * Drives the Qel_Command.exe console from a test under wine. WaitFor polls a condition while
 * dispatching this thread's messages. Listener is a loopback TCP server on its own thread that
 * greets each client and collects the lines it sends; the socket swaps go through the atomic
 * client_, and lines_ and first_ sit under mutex_. ConsoleProcess starts the program, finds its
 * window with EnumWindows and FindOwned, and works its controls with window messages. Real pointer
 * and key input and screenshots run as Unix commands through RunUnix.
 */
#include "tests/windows/console/ConsoleDriver.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "console/core/Controls.h"
#include "console/win/Qel_CommandConsoleWin.h"
#include "console/win/WideText.h"

namespace qel::console::wintest {

using console::win::Utf8;
using console::win::Wide;

namespace {

// Milliseconds slept between checks in WaitFor.
constexpr int kStepMs = 20;

std::string WindowText(HWND window)
{
    // The length excludes the terminating null; WM_GETTEXT is given one more so the null fits in
    // the string's own terminator.
    std::wstring text(static_cast<std::size_t>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0)), L'\0');
    SendMessageW(window, WM_GETTEXT, text.size() + 1, reinterpret_cast<LPARAM>(text.data()));
    return Utf8(text);
}

// The filters for FindOwned; a null className, owner or caption is not checked, and found holds
// the last match.
struct Search {
    DWORD process;
    HWND owner;
    const wchar_t* className;
    const std::wstring* caption;
    HWND found;
    // When set, every match is collected here and the search goes on.
    std::vector<HWND>* all = nullptr;
};

// Only visible top-level windows of the given process count; returning FALSE ends EnumWindows at
// the first match unless all collects every match.
BOOL CALLBACK FindOwned(HWND window, LPARAM lParam)
{
    auto* search = reinterpret_cast<Search*>(lParam);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != search->process || !IsWindowVisible(window))
        return TRUE;
    wchar_t className[64] = L"";
    GetClassNameW(window, className, 64);
    if (search->className != nullptr && std::wstring(className) != search->className)
        return TRUE;
    if (search->owner != nullptr && GetWindow(window, GW_OWNER) != search->owner)
        return TRUE;
    if (search->caption != nullptr) {
        wchar_t caption[256] = L"";
        GetWindowTextW(window, caption, 256);
        if (*search->caption != caption)
            return TRUE;
    }
    search->found = window;
    if (search->all == nullptr)
        return FALSE;
    search->all->push_back(window);
    return TRUE;
}

}  // namespace

// The condition is checked before any waiting, so a true one returns at once; otherwise each round
// dispatches this thread's pending messages and sleeps 20 ms, so a 200 ms wait takes about ten
// rounds.
bool WaitFor(const std::function<bool()>& condition, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        Sleep(kStepMs);
    }
    return true;
}

/*
 * Wine starts a Unix program from CreateProcess but gives back no usable
 * handles (none to wait on; closing them would close handles of ours), so
 * the command leaves a mark in /tmp when it is done, seen here as drive Z:.
 */
void RunUnix(const std::string& command)
{
    // The process id and a per-process counter make each mark name distinct.
    static int runs = 0;
    const std::string mark = "/tmp/qel-console-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(++runs) + ".done";
    // touch follows ";", so the mark appears whatever the command's exit status.
    std::wstring line = L"/bin/sh -c \"" + Wide(command) + L"; touch " + Wide(mark) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        throw std::runtime_error("cannot run " + command);
    // "/tmp/x" becomes "Z:\tmp\x".
    std::wstring windowsMark = L"Z:" + Wide(mark);
    std::replace(windowsMark.begin(), windowsMark.end(), L'/', L'\\');
    if (!WaitFor([&] { return GetFileAttributesW(windowsMark.c_str()) != INVALID_FILE_ATTRIBUTES; }))
        throw std::runtime_error("no end of " + command);
    DeleteFileW(windowsMark.c_str());
}

// ---- Listener ---------------------------------------------------------------

Listener::Listener(int port, std::string greeting, Mode mode) : greeting_(std::move(greeting)), mode_(mode)
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    // The port of the test before may still wait out its last connection.
    const BOOL reuse = TRUE;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    // The socket is checked only after setsockopt, whose result is not used; the thread starts
    // only after listen succeeds.
    if (listener_ == INVALID_SOCKET || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    thread_ = std::thread([this] { Run(); });
}

Listener::~Listener()
{
    // Run sees stop_ within one 20 ms select timeout, so join returns soon.
    stop_ = true;
    thread_.join();
    if (client_ != INVALID_SOCKET)
        closesocket(client_);
    closesocket(listener_);
    WSACleanup();
}

// One client at a time: a new one replaces the one before.
void Listener::Run()
{
    std::string input;
    while (!stop_) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener_, &readable);
        // A snapshot, because Send and Disconnect may swap client_ from another thread; select and
        // recv use this copy.
        const SOCKET client = client_;
        if (client != INVALID_SOCKET)
            FD_SET(client, &readable);
        timeval wait{0, 20000};
        // Winsock ignores the first argument, so 0 is accepted; the 20 ms timeout keeps stop_
        // checked.
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0)
            continue;
        if (FD_ISSET(listener_, &readable)) {
            const SOCKET accepted = accept(listener_, nullptr, nullptr);
            if (accepted == INVALID_SOCKET)
                continue;
            // The previous client is closed and its unfinished line dropped.
            if (client_ != INVALID_SOCKET)
                closesocket(client_.exchange(INVALID_SOCKET));
            input.clear();
            {
                const std::lock_guard lock(mutex_);
                // first_ is set once, at the very first connection.
                if (connections_ == 0)
                    first_ = std::chrono::steady_clock::now();
            }
            client_ = accepted;
            ++connections_;
            if (!greeting_.empty())
                Send(greeting_);
            // HangUp sends the greeting, then closes at once.
            if (mode_ == HangUp)
                Disconnect();
            // Continue, so the snapshot of the replaced client is not read.
            continue;
        }
        char buffer[4096];
        const int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
            SOCKET expected = client;
            // Closed only if it is still the current client; when Disconnect has taken it,
            // Disconnect already closed it.
            if (client_.compare_exchange_strong(expected, INVALID_SOCKET))
                closesocket(client);
            continue;
        }
        input.append(buffer, static_cast<std::size_t>(n));
        // Splits on CRLF: "a\r\nb" stores "a" and keeps "b" until the rest arrives.
        for (std::size_t end; (end = input.find("\r\n")) != std::string::npos; input.erase(0, end + 2)) {
            const std::lock_guard lock(mutex_);
            lines_.push_back(input.substr(0, end));
        }
    }
}

void Listener::Send(const std::string& line)
{
    // Each line gets CRLF; with no client the line is dropped and the send result is not checked.
    const std::string bytes = line + "\r\n";
    const SOCKET client = client_;
    if (client != INVALID_SOCKET)
        send(client, bytes.data(), static_cast<int>(bytes.size()), 0);
}

void Listener::Disconnect()
{
    // exchange gives the socket to one closer only, either here or in Run.
    const SOCKET client = client_.exchange(INVALID_SOCKET);
    if (client != INVALID_SOCKET)
        closesocket(client);
}

std::vector<std::string> Listener::Lines() const
{
    const std::lock_guard lock(mutex_);
    // Returned as a copy, so callers read it without holding the lock.
    return lines_;
}

int Listener::Count(const std::string& line) const
{
    const auto lines = Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

bool Listener::WaitForLine(const std::string& line, int ms) const
{
    return WaitFor([&] { return Count(line) > 0; }, ms);
}

std::chrono::steady_clock::time_point Listener::FirstConnection() const
{
    const std::lock_guard lock(mutex_);
    return first_;
}

// ---- ConsoleProcess ---------------------------------------------------------

ConsoleProcess::ConsoleProcess(const std::vector<std::wstring>& environment)
{
    // Entries are "NAME=value" put into our own environment for the child to inherit; "NAME=" then
    // removes each from ours.
    for (const std::wstring& entry : environment)
        _wputenv(entry.c_str());
    std::wstring line = L"\"" + Wide(QEL_COMMAND_EXE) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_);
    for (const std::wstring& entry : environment)
        _wputenv((entry.substr(0, entry.find(L'=')) + L"=").c_str());
    if (!started)
        throw std::runtime_error("cannot start " + std::string(QEL_COMMAND_EXE));
    // Waits up to kWaitMs for a visible window of the new process with the console's window class.
    WaitFor(
        [this] {
            Search search{process_.dwProcessId, nullptr, console::win::kWindowClass, nullptr, nullptr};
            EnumWindows(FindOwned, reinterpret_cast<LPARAM>(&search));
            window_ = search.found;
            return window_ != nullptr;
        },
        kWaitMs);
    if (window_ == nullptr)
        throw std::runtime_error("Qel_Command.exe shows no window");
}

// WM_CLOSE asks the program to end; if it has not within kWaitMs, it is terminated.
ConsoleProcess::~ConsoleProcess()
{
    if (IsWindow(window_))
        PostMessageW(window_, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process_.hProcess, kWaitMs) != WAIT_OBJECT_0)
        TerminateProcess(process_.hProcess, 1);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
}

// An unknown name gives nullptr, so Visible and Enabled then report false and Place gives a zero
// rect.
HWND ConsoleProcess::Control(const char* name) const
{
    const console::ControlSpec* spec = console::FindControl(name);
    return spec != nullptr ? GetDlgItem(window_, spec->id) : nullptr;
}

std::string ConsoleProcess::Text(HWND window) const { return WindowText(window); }

bool ConsoleProcess::Visible(const char* name) const { return IsWindowVisible(Control(name)) != FALSE; }

bool ConsoleProcess::Enabled(const char* name) const { return IsWindowEnabled(Control(name)) != FALSE; }

RECT ConsoleProcess::Place(const char* name) const
{
    RECT rect{};
    GetWindowRect(Control(name), &rect);
    // Screen coordinates mapped to the main window's client area.
    MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

SIZE ConsoleProcess::ClientSize() const
{
    RECT client;
    GetClientRect(window_, &client);
    // A client rect always starts at 0,0, so right and bottom are the width and height.
    return {client.right, client.bottom};
}

SIZE ConsoleProcess::OuterSize() const
{
    RECT outer;
    GetWindowRect(window_, &outer);
    return {outer.right - outer.left, outer.bottom - outer.top};
}

// Posted, not sent, so a click that opens a modal dialog does not block the test.
void ConsoleProcess::Click(const char* name) const { PostMessageW(Control(name), BM_CLICK, 0, 0); }

void ConsoleProcess::Type(const char* name, const std::string& text) const
{
    HWND target = Control(name);
    wchar_t className[32] = L"";
    GetClassNameW(target, className, 32);
    // A drop-down combo box is typed into through its edit.
    if (std::wstring(className) == L"ComboBox")
        target = GetWindow(target, GW_CHILD);
    Type(target, text);
}

void ConsoleProcess::Type(HWND edit, const std::string& text) const
{
    // Selects all and clears, then sends each UTF-16 unit as WM_CHAR with repeat count 1, so the
    // control's own character handling runs.
    SendMessageW(edit, EM_SETSEL, 0, -1);
    SendMessageW(edit, WM_CLEAR, 0, 0);
    for (const wchar_t c : Wide(text))
        SendMessageW(edit, WM_CHAR, c, 1);
}

// A menu command: the id in the low word, lParam 0.
void ConsoleProcess::Menu(int id) const { PostMessageW(window_, WM_COMMAND, static_cast<WPARAM>(id), 0); }

void ConsoleProcess::RealClick(const char* name, int button, bool ctrl) const
{
    RECT rect;
    GetWindowRect(Control(name), &rect);
    // The centre of the control in screen coordinates, where xdotool moves the real pointer; ctrl
    // is held around the click when asked.
    const std::string move = "mousemove " + std::to_string((rect.left + rect.right) / 2) + " " +
                             std::to_string((rect.top + rect.bottom) / 2);
    const std::string click = "click " + std::to_string(button);
    RunUnix("xdotool " + move + (ctrl ? " keydown ctrl " + click + " keyup ctrl" : " " + click));
}

void ConsoleProcess::RealKey(const char* key) const { RunUnix(std::string("xdotool key ") + key); }

HWND ConsoleProcess::Dialog(const std::wstring& caption) const
{
    // "#32770" is the dialog class; the dialog must be owned by the main window and carry exactly
    // this caption.
    Search search{process_.dwProcessId, window_, L"#32770", &caption, nullptr};
    EnumWindows(FindOwned, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND ConsoleProcess::WaitForMessageBox(const std::function<bool(const std::string& text)>& wanted, int ms) const
{
    HWND found = nullptr;
    WaitFor(
        [&] {
            std::vector<HWND> boxes;
            // Every owned dialog is collected and its text tested; the last matching one is kept.
            Search search{process_.dwProcessId, window_, L"#32770", nullptr, nullptr, &boxes};
            EnumWindows(FindOwned, reinterpret_cast<LPARAM>(&search));
            for (HWND box : boxes)
                if (wanted(MessageText(box)))
                    found = box;
            return found != nullptr;
        },
        ms);
    return found;
}

std::string ConsoleProcess::MessageText(HWND box) const
{
    // A message box holds its text in the static control 0xFFFF.
    return WindowText(GetDlgItem(box, 0xFFFF));
}

bool ConsoleProcess::Dismiss(HWND box) const
{
    // IDOK is posted each round until the box is gone or hidden.
    return WaitFor([box] {
        if (!IsWindow(box) || !IsWindowVisible(box))
            return true;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        return false;
    });
}

void ConsoleProcess::Screenshot(const std::string& name, HWND also) const
{
    RECT rect;
    GetWindowRect(window_, &rect);
    if (also != nullptr) {
        RECT other;
        GetWindowRect(also, &other);
        // The shot covers both windows, so a dialog beside the main window is included.
        UnionRect(&rect, &rect, &other);
    }
    SaveScreen(name, rect);
}

void ConsoleProcess::ScreenshotOf(const std::string& name, HWND window) const
{
    RECT rect;
    GetWindowRect(window, &rect);
    SaveScreen(name, rect);
}

void SaveScreen(const std::string& name, const RECT& rect)
{
    // Without QEL_SCREENSHOTS no screenshot is taken.
    const char* directory = std::getenv("QEL_SCREENSHOTS");
    if (directory == nullptr)
        return;
    // Let the window finish painting first.
    WaitFor([] { return false; }, 200);
    // xwd gives up when a window goes while it reads the screen: tried again.
    const std::string file = std::string(directory) + "/" + name;
    // The crop geometry is WxH+X+Y from the screen rect: (100,50)-(500,350) gives 400x300+100+50;
    // the rm after ";" runs even if convert fails.
    RunUnix("mkdir -p '" + std::string(directory) + "' && for i in 1 2 3 4 5; do xwd -root -silent >'" + file +
            ".xwd' 2>/dev/null && break; sleep 0.2; done && convert 'xwd:" + file + ".xwd' -crop " +
            std::to_string(rect.right - rect.left) + "x" + std::to_string(rect.bottom - rect.top) + "+" +
            std::to_string(rect.left) + "+" + std::to_string(rect.top) + " +repage '" + file + ".png'; rm -f '" +
            file + ".xwd'");
}

}  // namespace qel::console::wintest
