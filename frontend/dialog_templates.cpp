// The dialog templates of the program's resources.  Texts are code page
// 437; positions and sizes are dialog units from the lower left corner.
#include "frontend/dialog_templates.h"

#include "frontend/progress_display.h"
#include "frontend/status_line.h"

namespace {

constexpr ULONG DIALOG_STYLE = WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_DLGBORDER;  // 0x94000080
constexpr ULONG PUSH_DEFAULT = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_DEFAULT;         // 0x80020400
constexpr ULONG PUSH = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;                              // 0x80020000
constexpr ULONG LABEL = WS_VISIBLE | WS_GROUP | SS_TEXT | DT_LEFT | DT_TOP | DT_MNEMONIC;    // 0x80012001
constexpr ULONG CENTRED_TEXT = WS_VISIBLE | WS_GROUP | SS_TEXT | DT_CENTER | DT_VCENTER | DT_MNEMONIC;  // 0x80012501
constexpr ULONG GROUP_BOX = WS_VISIBLE | WS_GROUP | SS_GROUPBOX | DT_MNEMONIC;               // 0x80012002
constexpr ULONG DROP_DOWN = WS_VISIBLE | WS_TABSTOP | WS_GROUP | CBS_DROPDOWNLIST;           // 0x80030004
constexpr ULONG ENTRY = WS_VISIBLE | WS_TABSTOP | WS_GROUP | ES_LEFT | ES_AUTOSCROLL | ES_MARGIN;  // 0x8003000c

const dialog_item setup_items[] = {
    {DID_OK, window_class::button, "OK", PUSH_DEFAULT, 4, 1, 33, 14},
    {DID_CANCEL, window_class::button, "Cancel", PUSH, 41, 1, 40, 14},
    {998, window_class::button, "Help", PUSH, 85, 1, 34, 14},
    {999, window_class::static_text, "Target Drive:", LABEL, 5, 65, 60, 8},
    // The rectangle includes the list that drops down; the selection field
    // is at its top, beside "Target Drive:".
    {102, window_class::combobox, "", DROP_DOWN, 70, 33, 32, 41},
    {999, window_class::static_text, "Target Path:", LABEL, 5, 52, 59, 8},
    {103, window_class::static_text, "Processing:", GROUP_BOX, 5, 19, 236, 25},
    {104, window_class::static_text, "", CENTRED_TEXT, 9, 23, 228, 10},
    {105, window_class::entryfield, "\\", ENTRY, 71, 52, 149, 8},
    // The bar over the whole installation, in the group beside its title
    // and above the status line, so that no control of the dialog moves;
    // hidden until OK.
    {PROGRESS_BAR_ID, window_class::progress_bar, "", 0, 62, 35, 175, 7},
};

const dialog_item disk_items[] = {
    {DID_OK, window_class::button, "OK", PUSH_DEFAULT, 2, 5, 43, 14},
    {DID_CANCEL, window_class::button, "Cancel", PUSH, 49, 5, 44, 14},
    {998, window_class::button, "Help", PUSH, 97, 5, 45, 14},
    {101, window_class::static_text, "Please Insert Disk #", CENTRED_TEXT, 4, 22, 145, 24},
    // Beside Help, in the room the dialog gains to its right: a file
    // dialog for the folder or image that holds the disk.
    {BROWSE_BUTTON_ID, window_class::button, "Browse...", PUSH, 146, 5, 50, 14},
};

}  // namespace

const dialog_template setup_dialog_template = {
    SETUP_DIALOG_TEMPLATE, "Quillbox Install", DIALOG_STYLE, FCF_TITLEBAR | FCF_TASKLIST,
    16, 25, 245, 76, setup_items, sizeof setup_items / sizeof setup_items[0],
};

const dialog_template disk_dialog_template = {
    DISK_PROMPT_TEMPLATE, "Insert Disk", DIALOG_STYLE, FCF_TITLEBAR,
    6, 52, 200, 50, disk_items, sizeof disk_items / sizeof disk_items[0],
};

void register_installer_templates()
{
    static const dialog_template *const table[] = {&setup_dialog_template, &disk_dialog_template};
    register_dialog_templates(table, 2);
}
