/*
 * Runs the resource script's input dialog modally and returns what was typed. InputBox hands
 * BoxProc a Box on its own stack through DialogBoxParamW's lParam. On WM_INITDIALOG BoxProc keeps
 * that address in the dialog's DWLP_USER slot and fills in the caption, prompt and default text.
 * On OK it copies the edit's text back into the Box before ending the dialog. openBox holds the
 * dialog from WM_INITDIALOG until WM_DESTROY, for OpenInputBox.
 */
#include "console/win/InputBox.h"

#include "console/win/resource.h"

namespace qel::console::win {

namespace {

// The references stay valid because the Box lives in InputBox until DialogBoxParamW has returned.
struct Box {
    const std::wstring& caption;
    const std::wstring& prompt;
    std::wstring text;
};

HWND openBox = nullptr;

INT_PTR CALLBACK BoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        auto* box = reinterpret_cast<Box*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        SetWindowTextW(dialog, box->caption.c_str());
        SetDlgItemTextW(dialog, IDC_PROMPT, box->prompt.c_str());
        SetDlgItemTextW(dialog, IDC_INPUT, box->text.c_str());
        openBox = dialog;
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            auto* box = reinterpret_cast<Box*>(GetWindowLongPtrW(dialog, DWLP_USER));
            const HWND edit = GetDlgItem(dialog, IDC_INPUT);
            box->text.assign(static_cast<std::size_t>(GetWindowTextLengthW(edit)), L'\0');
            // The +1 leaves room for the terminating null that GetWindowTextW writes after the
            // text.
            GetWindowTextW(edit, box->text.data(), static_cast<int>(box->text.size()) + 1);
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        break;
    case WM_DESTROY:
        openBox = nullptr;
        break;
    }
    return FALSE;
}

}  // namespace

std::optional<std::wstring> InputBox(HWND owner, const std::wstring& caption, const std::wstring& prompt,
                                     const std::wstring& text)
{
    Box box{caption, prompt, text};
    const INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_INPUTBOX), owner, BoxProc,
                                           reinterpret_cast<LPARAM>(&box));
    // Cancel, closing the box and a failed DialogBoxParamW (-1) all give nullopt.
    if (result != IDOK)
        return std::nullopt;
    return box.text;
}

HWND OpenInputBox() { return openBox; }

}  // namespace qel::console::win
