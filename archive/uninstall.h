// Taking an installation back: the files and directories that the install
// record of the current directory lists, removed where they are still as
// the installation left them.
#pragma once

#include "archive/install_record.h"

#include <functional>
#include <string>
#include <vector>

// What the record lists, as the target holds it now.
struct uninstall_survey {
    install_record record;
    long long unchanged_files = 0;  // still of the recorded size and CRC-32: to be removed
    long long changed_files = 0;    // changed since, or no longer a plain file: kept
    long long directories = 0;      // made by the installation: removed once empty
};

// Reads the record of the current directory.  Returns 0; 1 when there is
// none; 2 when it cannot be read or is damaged (the reason in *why).
int uninstall_read(install_record *record, std::string *why);

// Looks at every entry of the record as the target holds it now.
void uninstall_examine(uninstall_survey *survey);

struct uninstall_result {
    long long files_removed = 0;
    long long directories_removed = 0;
    std::vector<std::string> kept;  // old-form paths of what stays: changed, unknown, or not removable
    bool failed = false;            // a removal, or the rewriting of the record, failed
};

// Removes each recorded file that still has its recorded size and CRC-32,
// then each recorded directory that the installation made, deepest first,
// once it is empty; names what stays.  Nothing is followed through a link
// and nothing is removed recursively.  The record goes when everything it
// listed went, else it is rewritten to list what stays.  tell gets one
// line for each removal and each entry kept.
uninstall_result uninstall_run(const install_record &record, const std::function<void(const std::string &)> &tell);
