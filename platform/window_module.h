// The Qt window backend lives in a module of its own, libinstaller-qt.so,
// so that the program starts where Qt is missing and fits on a diskette
// with room to spare.  The program loads it only when a display is there.
#pragma once

#include "platform/window_backends.h"

#include <string>
#include <sys/types.h>

// The module's one entry point, extern "C" under this name.  The program
// calls it once to learn its version and once with the presets, each time
// with an argv that holds the program's name only, so that Qt never takes
// an argument meant for the program; each call does what use_qt_windows
// does.  It returns 0, having done nothing, when the module
// is not of the given version: window_presets and the platform calls it
// relies on may differ between versions.
#define WINDOW_MODULE_ENTRY "installer_qt_windows"
using window_module_entry = int (*)(const char *version, int *argc, char **argv, const window_presets *presets);

#define WINDOW_MODULE_FILE "libinstaller-qt.so"
// The name of the copy that an installation keeps beside its install
// record, with the copy of the installer: a name no member can have
// (U+2039 and U+203A are in no code page of the old system's).
#define WINDOW_MODULE_KEPT_FILE "\xe2\x80\xb9libinstaller-qt\xe2\x80\xba.so"

// Where the program in program_dir, a file of user program_owner, finds
// the module: beside itself (under either name), else in the installed
// library directory, the absolute path fixed when the build was
// configured; never anywhere else,
// such as a path relative to program_dir that leads out of it.  A module
// is taken only when nobody but root and program_owner can write it or
// any directory on its path (a sticky directory such as /tmp excepted,
// where others cannot touch what is not theirs).  Returns its path, with
// every link resolved, or empty with the reason in *why: the first module
// refused and why, or that there is none.
std::string find_window_module(const std::string &program_dir, std::string *why, uid_t program_owner);

// Finds the module as above, for this program's file, and loads it.
// Returns its entry, or null with the reason in *why.
window_module_entry load_window_module(const std::string &program_dir, std::string *why);
