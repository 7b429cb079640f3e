// INSTALL --uninstall: takes back the installation whose record lies in
// the target directory, with the drive and path that --drive and --path
// give (else the setup dialog's defaults).
#pragma once

#include <string>

// drive: "X:" or empty for the lowest drive from C: up; path: code page
// 437, as typed after the drive's backslash; when not path_given,
// base_name.  yes: no confirmation is asked, and the
// status tells the outcome: 0 when everything was removed, 3 when
// something was kept, 4 on a failure (no record among them), 5 when the
// person declined.  Without yes the status is 0, as for every ending of
// the setup dialog.  windows: the confirmation and the outcome are shown
// in message boxes; every removal is also told on standard output.
int run_uninstall(std::string drive, const std::string &path, bool path_given, const std::string &base_name, bool yes,
                  bool windows);
