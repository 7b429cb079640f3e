/*
 * Runs one extraction in a fresh harness with standard error sent to a scratch file and a process
 * end turned into an exception, then gathers the results in one outcome record. run_extraction
 * fills the record while the harness's directories still exist, and expect_a_known_end judges it
 * afterwards, taking a negative result to mean that the process would have ended. The hooks,
 * descriptor 2 and the scratch file belong to the whole process, so runs must follow one another
 * and not overlap.
 */
#include "tests/support/extraction_run.h"

#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/install_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

const char *const unexpected_eof_message = "* * * Unexpected EOF in A:\\INSTALL.arc";
// Compared with the whole captured text, so both line breaks count.
const char *const fatal_unexpected_eof = "\n* * * Unexpected EOF in A:\\INSTALL.arc\n";

namespace {

// Thrown by the exit hook to unwind from the ending code back to run_extraction, carrying the code
// before it is masked.
struct process_ended {
    int code;
};

}  // namespace

bool extraction_outcome::shows(const std::string &message) const
{
    return std::find(status.begin(), status.end(), message) != status.end();
}

bool extraction_outcome::is_whole(const std::string &name) const
{
    return std::find(whole.begin(), whole.end(), name) != whole.end();
}

std::string extraction_outcome::describe() const
{
    std::ostringstream d;
    d << "result " << result << ", exit " << exit_status << ", stderr \"" << standard_error << "\"\n";
    for (const std::string &s : status)
        d << "  " << s << "\n";
    if (!outside.empty())
        d << "outside: " << outside;
    if (!temporaries.empty())
        d << "temporary files: " << temporaries;
    return d.str();
}

extraction_outcome run_extraction(const std::vector<std::string> &volumes, const std::vector<set_member> &members,
                                  const std::function<void()> &before_run, const std::function<void()> &after_run)
{
    static std::FILE *error_file = std::tmpfile();
    // Text buffered before the run must leave through the old descriptor, not land in the capture.
    std::fflush(stderr);
    int saved = dup(2);
    if (ftruncate(fileno(error_file), 0) != 0)
        std::abort();
    // Truncating leaves the file offset where the last run ended; without the rewind new text
    // would follow a gap of zero bytes.
    std::rewind(error_file);
    dup2(fileno(error_file), 2);

    extraction_outcome o;
    {
        install_harness h;
        h.volumes = volumes;
        int prompts = 0;
        h.on_prompt = [&](const std::string &prompt, int) {
            // "Please place  disk N in drive A": put volume N in place.
            std::size_t at = prompt.find("disk ");
            // "disk " is five characters long, so "disk 2 in" yields 2 and volume index 1. No
            // match or no digits yields 0, which cancels.
            std::size_t disk = at == std::string::npos ? 0 : std::strtoul(prompt.c_str() + at + 5, nullptr, 10);
            if (++prompts > 5 || disk == 0 || disk > h.volumes.size())
                return prompt_answer::cancel;
            h.insert_volume(disk - 1);
            return prompt_answer::ok_as_is;
        };
        set_process_exit_hook([](int code) { throw process_ended{code}; });
        // The count runs on across the process, so only the difference belongs to this run.
        long misses = file_handle_misses();
        if (before_run)
            before_run();
        try {
            o.result = h.run();
        } catch (const process_ended &e) {
            // Keeps the low eight bits, as a host exit status does: -1 becomes 255. The result
            // stays -1, since the assignment was never reached.
            o.exit_status = e.code & 0xff;
        }
        // Cleared on both ways out, before after_run and the checks, so that no hook reaches into
        // them or into the next run.
        set_file_fault_hook(nullptr, nullptr);
        set_process_exit_hook(nullptr);
        if (after_run)
            after_run();
        o.handle_misses = file_handle_misses() - misses;
        // An exception skips the harness's own copy into its status member, so the texts are read
        // from the status line itself.
        o.status = h.status_so_far();
        for (const set_member &m : members) {
            std::string host_name = m.name;
            // SUB\A.TXT is looked up as SUB/A.TXT, while the lists keep the member's own spelling.
            std::replace(host_name.begin(), host_name.end(), '\\', '/');
            if (m.directory)
                continue;
            struct stat st;
            bool present = lstat((h.target_dir + "/" + host_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
            // Differing contents count as damaged only when a regular file, not a link, bears the
            // name; otherwise the member goes into neither list.
            if (h.target_file(host_name) == m.content)
                o.whole.push_back(m.name);
            else if (present)
                o.damaged.push_back(m.name);
        }
        o.outside = h.outside_target();
        o.temporaries = h.temporaries();
    }

    // Pushes text still buffered into the capture before descriptor 2 goes back.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::rewind(error_file);
    char buffer[512];
    // Keeps at most 512 bytes of the output.
    std::size_t n = std::fread(buffer, 1, sizeof buffer, error_file);
    o.standard_error.assign(buffer, n);
    return o;
}

void expect_a_known_end(const extraction_outcome &o)
{
    EXPECT_EQ(o.outside, "");
    EXPECT_EQ(o.temporaries, "");
    EXPECT_EQ(o.handle_misses, 0);
    if (o.result < 0) {
        // 255 is the masked -1 of a write error; the other accepted endings leave with 1.
        if (o.exit_status == 255) {
            EXPECT_EQ(o.standard_error.rfind("Write error for file ", 0), 0u) << o.standard_error;
            return;
        }
        EXPECT_EQ(o.exit_status, 1);
        bool known = o.standard_error == fatal_unexpected_eof || o.standard_error == "file not in compressed format\n" ||
                     o.standard_error == "corrupt input\n" || o.standard_error.rfind("file compressed with ", 0) == 0;
        EXPECT_TRUE(known);
        return;
    }
    EXPECT_EQ(o.standard_error, "");
    const std::string last = o.last_status();
    const bool summary = last.rfind("Files installed : ", 0) == 0;
    switch (o.result) {
    case 0:
        EXPECT_TRUE(summary);
        break;
    case 1:
        // A cancelled prompt, a cut or damaged header, or a volume the
        // reader could not take, whose message stays the last.
        EXPECT_TRUE(summary || last == unexpected_eof_message || last == "* * * Damaged member header in A:\\INSTALL.arc" ||
                    last == "Read error A:\\INSTALL.arc" || last == "Read error for file A:\\INSTALL.arc" ||
                    last == "Error in closing A:\\INSTALL.arc" || last.rfind("This disk was created with version ", 0) == 0);
        break;
    case 2:
        EXPECT_TRUE(last == unexpected_eof_message || last == "Write error on drive C:");
        break;
    default:
        ADD_FAILURE() << "result " << o.result;
    }
}
