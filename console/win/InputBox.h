#pragma once
// The modal input box of the resource script (IDD_INPUTBOX): a caption, a
// prompt, an edit with a default text, OK and Cancel.

#include <windows.h>

#include <optional>
#include <string>

namespace qel::console::win {

// Shows the box over owner until it is closed; the text entered, nullopt when
// cancelled.
std::optional<std::wstring> InputBox(HWND owner, const std::wstring& caption, const std::wstring& prompt,
                                     const std::wstring& text);

// The box open now, if any (closing the window cancels it).
HWND OpenInputBox();

}  // namespace qel::console::win
