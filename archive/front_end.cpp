// The extraction's side of the way to the front end.
#include "archive/front_end.h"

#include "platform/codepage.h"
#include "platform/process.h"

#include <cstdarg>
#include <cstdio>

void print_status(const char *format, ...)
{
    char message[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // The names in a message come from the set: a control byte in one
    // would reach the terminal, or the window, as a control.
    char shown[2 * sizeof message];
    show_control_bytes(message, shown, sizeof shown);
    active_context->show_status(shown);
}

void fatal_end(const char *message, int code)
{
    if (active_context != nullptr)
        active_context->fatal_end(message, code);
    error_output(message);
    process_exit(code);
}
