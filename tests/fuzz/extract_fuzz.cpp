// The volume reader and the member extraction on arbitrary volume bytes:
// a whole installation per input, in a recorded setup dialog, into a
// scratch target directory, with a user who changes diskettes at every
// prompt and cancels once there are none left, and with the file layer
// failing where the input says.
//
// The seeds are sets that arcset writes, with checksums and without, so
// the checks of a marked set are fuzzed too.
//
// Input:
//   byte 0     bits 0-1: volumes, 1 + (value % 3); bits 2-4: the fault
//              (see fault_kind); bits 5-7: the "TZ" of the run
//   byte 1     the fault's argument
//   then       for each volume but the last its size, 3 bytes
//              little-endian (cut to what is left), then the volumes'
//              bytes one after the other; the last takes the rest.
#include "archive/extract.h"
#include "archive/volume_reader.h"
#include "frontend/dialog_templates.h"
#include "frontend/install_context.h"
#include "frontend/status_line.h"
#include "lzw/lzw_decoder.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/window_record.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum fault_kind {
    no_fault,
    disk_full,      // the disk holds argument * 509 bytes
    close_fails,    // the argument-th close (from 0) fails
    create_fails,   // the argument-th create fails
    read_fails,     // the argument-th read fails
    read_short,     // the argument-th read gets half of what it asks for
    metadata_fails, // the argument-th directory creation or attribute or time change fails
    open_fails,     // the argument-th open of a volume fails
};

// Beyond this the disk is full whatever the input says: it bounds the time
// of a run through a member that decodes to far more than it stores.
constexpr long disk_capacity = 8L << 20;

const char *const zones[8] = {nullptr, "EST5EDT", "CET-1CEST", "GMT0", "PST8PDT", "JST-9", "AAA-12BBB", "X"};

struct fault_plan {
    fault_kind kind = no_fault;
    long argument = 0;
    long calls = 0;
    long written = 0;
    bool write_refused = false;
};

bool counts_for(fault_kind kind, file_op op)
{
    switch (kind) {
    case close_fails:
        return op == file_op::close;
    case create_fails:
        return op == file_op::create;
    case read_fails:
    case read_short:
        return op == file_op::read;
    case metadata_fails:
        return op == file_op::create_dir || op == file_op::set_attributes || op == file_op::set_write_time;
    case open_fails:
        return op == file_op::open_read;
    default:
        return false;
    }
}

long fault_hook(file_op op, long count, void *context)
{
    auto &plan = *static_cast<fault_plan *>(context);
    if (op == file_op::write) {
        long room = plan.kind == disk_full ? plan.argument * 509 : disk_capacity;
        room = room > plan.written ? room - plan.written : 0;
        if (count > room) {
            plan.write_refused = true;
            plan.written += room;
            return room;
        }
        plan.written += count;
        return count;
    }
    if (!counts_for(plan.kind, op) || plan.calls++ != plan.argument)
        return count;
    return plan.kind == read_short ? count / 2 : -1;
}

struct volumes_input {
    std::vector<std::string> volumes;
    fault_plan plan;
    const char *zone = nullptr;
};

volumes_input split_input(const std::uint8_t *data, std::size_t size)
{
    volumes_input in;
    std::size_t count = 1;
    if (size >= 2) {
        count = 1 + (data[0] & 3) % 3;
        in.plan.kind = static_cast<fault_kind>(data[0] >> 2 & 7);
        in.plan.argument = data[1];
        in.zone = zones[data[0] >> 5];
        data += 2;
        size -= 2;
    }
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i + 1 < count; i++) {
        std::size_t n = 0;
        for (int k = 0; k < 3 && size > 0; k++, data++, size--)
            n |= static_cast<std::size_t>(*data) << (8 * k);
        sizes.push_back(n);
    }
    for (std::size_t n : sizes) {
        n = n < size ? n : size;
        in.volumes.emplace_back(reinterpret_cast<const char *>(data), n);
        data += n;
        size -= n;
    }
    in.volumes.emplace_back(reinterpret_cast<const char *>(data), size);
    return in;
}

void put_volume(const fuzz_scratch &scratch, const std::string &volume)
{
    scratch.put_volume(reinterpret_cast<const unsigned char *>(volume.data()), volume.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static fuzz_scratch scratch;
    static const bool ready = [] {
        install_fuzz_exit_hook();
        register_installer_templates();
        return true;
    }();
    (void)ready;

    volumes_input in = split_input(data, size);
    scratch.begin_run();
    tz_set(in.zone);
    use_recording_windows();
    put_volume(scratch, in.volumes[0]);

    std::size_t prompts = 0;
    int result = -1;
    bool exited = false;
    int exit_code = 0;
    HWND status_line = NULLHANDLE;
    set_record_dialog_handler([&](HWND dialog, ULONG template_id) {
        if (template_id == SETUP_DIALOG_TEMPLATE) {
            install_context context{};
            std::strcpy(context.drive_text, "C:");
            context.ok_button = WinWindowFromID(dialog, DID_OK);
            context.cancel_button = WinWindowFromID(dialog, DID_CANCEL);
            context.status_line = status_line = WinWindowFromID(dialog, 104);
            context.drive_list = WinWindowFromID(dialog, 102);
            context.setup_dialog = dialog;
            context.path_entry = WinWindowFromID(dialog, 105);
            set_file_fault_hook(fault_hook, &in.plan);
            try {
                result = extract_archive(&context);
            } catch (const fuzz_exit &e) {
                exited = true;
                exit_code = e.code;
            }
            set_file_fault_hook(nullptr, nullptr);
            record_press(dialog, DID_OK);
            return;
        }
        // The disk prompt: the next diskette while there is one, then
        // Cancel, which also ends the prompts for a volume that will not
        // open.
        if (++prompts < in.volumes.size()) {
            put_volume(scratch, in.volumes[prompts]);
            record_press(dialog, DID_OK);
        } else {
            record_press(dialog, DID_CANCEL);
        }
    });
    WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, WinDefDlgProc, NULLHANDLE, SETUP_DIALOG_TEMPLATE, nullptr);
    set_record_dialog_handler(nullptr);

    // For looking into a kept input: FUZZ_VERBOSE=1 shows what the user saw.
    static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        for (const std::string &text : record_text_history(status_line))
            std::fprintf(stderr, "  status: %s\n", text.c_str());
        std::fprintf(stderr, "  %zu prompts, %s %d\n", prompts, exited ? "exit" : "result", exited ? exit_code : result);
    }

    if (prompts > in.volumes.size())
        fuzz_fail("a prompt came after Cancel");
    if (block_count < 0 || block_count > BLOCK_BUFFER_SIZE)
        fuzz_fail("block_count out of range", std::to_string(block_count));
    if (exited) {
        // Only the decoder and a failed write of a member's data end the
        // process: 1 for the stream, -1 for a write, which only a full
        // disk refuses here.
        if (exit_code != 1 && exit_code != -1)
            fuzz_fail("unexpected exit code", std::to_string(exit_code));
        if (exit_code == -1 && !in.plan.write_refused)
            fuzz_fail("a write error without a full disk");
        if (out_handle < 0)
            fuzz_fail("the process ended outside a compressed member");
    } else {
        if (result < 0 || result > 2)
            fuzz_fail("unexpected result", std::to_string(result));
        if (out_handle != -1)
            fuzz_fail("an output file is still open after the extraction");
        std::vector<std::string> history = record_text_history(status_line);
        if (result == 0 && (history.empty() || history.back().rfind("Files installed : ", 0) != 0))
            fuzz_fail("a successful extraction without its summary");
        // A member's name may read like any message: the lines that show
        // one as it starts ("Installing %s (%ld)", "%s continued.") are
        // left out of the checks of messages below.
        auto names_a_member = [](const std::string &text) {
            const std::string continued = " continued.";
            return text.rfind("Installing ", 0) == 0 ||
                   (text.size() >= continued.size() &&
                    text.compare(text.size() - continued.size(), continued.size(), continued) == 0);
        };
        if (!in.plan.write_refused)
            for (const std::string &text : history)
                if (text.rfind("Write error", 0) == 0 && !names_a_member(text))
                    fuzz_fail("a write error without a full disk", text);
        // Checksums are held only in a set whose first volume bears the
        // mark, and the end of the checks is told once.
        bool marked = in.volumes[0].size() >= VOLUME_HEADER_SIZE &&
                      volume_is_marked(reinterpret_cast<const unsigned char *>(in.volumes[0].data()));
        int checks_ended = 0;
        for (const std::string &text : history) {
            if (names_a_member(text))
                continue;
            // Without the mark only a compressed member that decodes to
            // another size than its header's fails its check: the
            // decoder's width is 0 until a stream of this run passed its
            // header (extraction_state_reset forgets the table).
            if (!marked && text.rfind("* * * Checksum error in ", 0) == 0 && lzw_decoder_state.code_width == 0)
                fuzz_fail("a checksum error in a set without the mark", text);
            if (text.find(" is not marked like disk 1") != std::string::npos && ++checks_ended > 1)
                fuzz_fail("the end of the checks told twice", text);
        }
    }

    extraction_state_reset();
    check_no_open_handles();
    scratch.check_contained();
    return 0;
}
