// The real installer in a child process, laid out as a person finds it: a
// diskette directory holding the program INSTALL and its volume file
// INSTALL.ARC, and a target drive C: of its own.
#pragma once

#include <map>
#include <string>
#include <vector>

struct program_layout {
    program_layout();
    ~program_layout();

    std::string root;
    std::string disk;     // the source diskette, drive A:
    std::string drive_c;  // mapped as C:
    std::vector<std::string> volumes;
    // The program that program_child starts; empty: disk/INSTALL.
    std::string program;

    // Puts volume i (0-based) in the drive, as INSTALL.ARC.
    void insert_volume(std::size_t i) const;
    // Puts the window module libinstaller-qt.so beside the program, as
    // arcset create --installer-windows does.
    void add_window_module() const;
};

class program_child {
public:
    // Starts disk/INSTALL with args; env adds to (or, with an empty value,
    // removes from) the test's environment less every display variable.
    // file_size_limit, when above 0, caps every file the child writes, as
    // a full disk would (SIGXFSZ is left to the program, as a shell leaves
    // it).  as_nobody runs it as the user nobody (through
    // setpriv) when the test runs as root, where root would hide a
    // permission fault; the layout is then opened up for nobody.
    program_child(const program_layout &layout, const std::vector<std::string> &args,
                  const std::map<std::string, std::string> &env = {}, long file_size_limit = 0,
                  bool as_nobody = false);
    // The child's process id, while it runs.
    int pid() const { return pid_; }
    ~program_child();

    // Waits for the next complete line of standard output; false at its
    // end.
    bool next_line(std::string *line);
    // Sends one line to standard input; close_input ends it.
    void send(const std::string &line);
    void close_input();
    // Closes the reading end of standard output, as "| head" does once it
    // has its lines.
    void close_output();
    // Waits for the child to end; returns its exit status, or -1 when a
    // signal ended it.  Collects the rest of both outputs.
    int wait();
    // False once the child has ended (it is then waited for).
    bool running();

    std::string output;  // everything read from standard output
    std::string errors;  // everything read from standard error

private:
    bool pump();  // reads what is there; false when both outputs ended
    int pid_ = -1;
    int status_ = 0;  // once ended
    int in_ = -1, out_ = -1, err_ = -1;
    std::size_t taken_ = 0;  // of output, handed out as lines
};
