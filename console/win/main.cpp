// Qel_Command: the operator console of the relay service, on the Win32 API.

#include <windows.h>

#include <commctrl.h>

#include <exception>

#include "console/win/Qel_CommandConsoleWin.h"
#include "console/win/WideText.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand)
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    using qel::console::win::TfrmQelCommandConsole;
    TfrmQelCommandConsole::RegisterClasses(instance);
    try {
        TfrmQelCommandConsole frmQelCommandConsole(instance);
        frmQelCommandConsole.Show(showCommand);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            // Tab and Shift+Tab move between the window's fields and buttons.
            if (IsDialogMessageW(frmQelCommandConsole.Handle(), &message))
                continue;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        return static_cast<int>(message.wParam);
    } catch (const std::exception& error) {
        MessageBoxW(nullptr, qel::console::win::Wide(error.what()).c_str(), L"Corvane", MB_OK | MB_ICONERROR);
        return 1;
    }
}
