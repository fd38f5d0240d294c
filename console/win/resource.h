#pragma once
// Identifiers of the console's resources (Qel_Command.rc), shared by the
// window's code and its tests.

#define IDI_QEL_COMMAND 1

// The window's pop-up menu.
#define IDM_POPUP 100
#define IDM_CONFIGURATION 101
#define IDM_STAYONTOP 102
#define IDM_ADVANCED 103
#define IDM_CLOSE 104

// The input box: a prompt, an edit and OK / Cancel (IDOK, IDCANCEL).
#define IDD_INPUTBOX 200
#define IDC_PROMPT 201
#define IDC_INPUT 202
