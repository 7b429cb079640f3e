// The one way from the extraction to the person while an installation
// runs: the status texts, the disk prompt and its wait, the measure of
// progress and the fatal end.  The front end implements it (the setup
// dialog's record, in windows and in the terminal alike) and hands it to
// extract_archive, which records it as active_context for the run.
//
// Everything here is called on the installation worker thread.
#pragma once

#include "archive/progress.h"

class extraction_front_end {
public:
    // The target drive as the messages name it: drive letter, colon,
    // terminator.
    char drive_text[3];

    // Shows text as the status line's, replacing the one before.  The
    // text is whole: formatted, its control bytes in caret notation.
    virtual void show_status(const char *text) = 0;

    // The status line's text as the person sees it now, cut to size - 1
    // characters.  Every text shown before has reached the screen when it
    // returns.
    virtual void shown_status(char *text, int size) = 0;

    // The disk prompt with text (a line the caller has formatted); waits
    // until the person answers.  DID_OK (1) for OK, DID_CANCEL (2) for
    // Cancel.
    virtual int disk_prompt(const char *text) = 0;

    // A change of the measure (progress.h says when one comes).  It must
    // not call back into the extraction.
    virtual void progress(const progress_report &report) = 0;

    // Tells message (a line, perhaps with line feeds around it) where the
    // person sees it, and ends the process with code.
    [[noreturn]] virtual void fatal_end(const char *message, int code) = 0;

protected:
    // Never deleted through this side.
    ~extraction_front_end() = default;
};

// The front end of the running installation; extract_archive sets it
// before its first message or prompt.
inline extraction_front_end *active_context = nullptr;

// Formats by the printf rules into a 256-byte buffer and shows the result
// in active_context's status line, replacing the previous one; control
// bytes (of the names in it) are shown in caret notation.  Callable only
// while an installation runs.
void print_status(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The fatal ends of the extraction and the decoder: message (a line,
// perhaps with line feeds around it) through active_context, which ends
// the process with code; without an installation, on standard error.
[[noreturn]] void fatal_end(const char *message, int code);
