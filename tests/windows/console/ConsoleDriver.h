#pragma once
// Drives Qel_Command.exe from outside, as an operator and the service would:
// a scripted service on the command port, local listeners that stand in for
// a feed, the console's process with its window read and driven through
// window messages (FindWindow, GetDlgItem, WM_GETTEXT, BM_CLICK, ...), real
// mouse clicks through xdotool and screenshots through xwd. Runs under wine
// on an X server of the test's own (own-display.sh), in a network namespace
// where the console's fixed ports are free.

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::console::wintest {

constexpr int kWaitMs = 10000;

// Waits up to ms for condition, pumping this thread's messages.
bool WaitFor(const std::function<bool()>& condition, int ms = kWaitMs);

// A listening TCP server on 127.0.0.1:port on a thread of its own, one client
// at a time. It records the lines each client sends and the order of the
// connections; greeting is sent to each new client. One that hangs up closes
// each client at once.
class Listener {
public:
    enum Mode { Keep, HangUp };
    explicit Listener(int port, std::string greeting = {}, Mode mode = Keep);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Sends one line and CR LF to the client connected now.
    void Send(const std::string& line);
    // Ends the connection of the client connected now.
    void Disconnect();
    std::vector<std::string> Lines() const;
    int Connections() const { return connections_; }
    bool Connected() const { return client_ != INVALID_SOCKET; }
    bool WaitForLine(const std::string& line, int ms = kWaitMs) const;
    // The number of times line was received.
    int Count(const std::string& line) const;
    // When the first client came, as a count of this process's clock.
    std::chrono::steady_clock::time_point FirstConnection() const;

private:
    void Run();

    std::string greeting_;
    Mode mode_;
    SOCKET listener_ = INVALID_SOCKET;
    std::atomic<SOCKET> client_{INVALID_SOCKET};
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::chrono::steady_clock::time_point first_;
    std::thread thread_;
};

// Qel_Command.exe, started by the test and ended with it.
class ConsoleProcess {
public:
    // environment: NAME=value entries added to the test's own.
    explicit ConsoleProcess(const std::vector<std::wstring>& environment = {});
    ~ConsoleProcess();
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

    HWND Window() const { return window_; }
    HANDLE Process() const { return process_.hProcess; }
    // The control of that name (the item table's), nullptr when absent.
    HWND Control(const char* name) const;
    std::string Text(HWND window) const;
    std::string Text(const char* name) const { return Text(Control(name)); }
    bool Visible(const char* name) const;
    bool Enabled(const char* name) const;
    // The control's rectangle in the window's client area.
    RECT Place(const char* name) const;
    // The window's client size and outer size.
    SIZE ClientSize() const;
    SIZE OuterSize() const;

    // Clicks a button as the keyboard would (BM_CLICK, posted).
    void Click(const char* name) const;
    // Types text into an edit or a combo box's edit, replacing its text.
    void Type(const char* name, const std::string& text) const;
    void Type(HWND edit, const std::string& text) const;
    // A menu command, as if chosen from the pop-up menu.
    void Menu(int id) const;
    // A real mouse click (xdotool) on the middle of a control; button 1 left,
    // 3 right; ctrl held or not.
    void RealClick(const char* name, int button, bool ctrl = false) const;
    // A real key press (xdotool), e.g. "Escape".
    void RealKey(const char* key) const;

    // The dialog of another thread's modal loop with that caption, owned by
    // this console; nullptr when none is open.
    HWND Dialog(const std::wstring& caption) const;
    // The message box owned by the window whose text satisfies wanted, once
    // one is open (at most ms); nullptr when none came.
    HWND WaitForMessageBox(const std::function<bool(const std::string& text)>& wanted, int ms = kWaitMs) const;
    // The text of a message box.
    std::string MessageText(HWND box) const;
    // Presses OK on a message box until it has gone (a press that comes
    // before the box is ready would be lost); false if it stays.
    bool Dismiss(HWND box) const;

    // Saves the screen under the window, and under also (a menu) when given
    // (SaveScreen).
    void Screenshot(const std::string& name, HWND also = nullptr) const;
    // The same of one window alone (a box that opens apart from the window).
    void ScreenshotOf(const std::string& name, HWND window) const;

private:
    PROCESS_INFORMATION process_{};
    HWND window_ = nullptr;
};

// Runs a Unix command line through /bin/sh (wine starts Unix programs).
void RunUnix(const std::string& command);

// Saves the screen within rect as <name>.png in the directory QEL_SCREENSHOTS
// names; nothing without it.
void SaveScreen(const std::string& name, const RECT& rect);

}  // namespace qel::console::wintest
