// The program's two dialog templates, as plain data.
#pragma once

#include "platform/window.h"

constexpr ULONG SETUP_DIALOG_TEMPLATE = 1;

extern const dialog_template setup_dialog_template;
extern const dialog_template disk_dialog_template;

// Registers both templates as the program's resources.
void register_installer_templates();
