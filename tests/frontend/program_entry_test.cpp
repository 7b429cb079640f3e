// The system's entry function and the OK command's refusals, on the
// recording window backend.
#include "archive/extract.h"
#include "archive/volume_check.h"
#include "frontend/dialog_templates.h"
#include "frontend/install_worker.h"
#include "frontend/setup_dialog.h"
#include "platform/files.h"
#include "platform/window_driver.h"
#include "platform/window_record.h"
#include "tests/support/install_harness.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

namespace {

class program_entry : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = make_temp_dir();
        drive_c = root + "/c";
        mkdir(drive_c.c_str(), 0755);
        drive_map_init(root.c_str(), ("C=" + drive_c).c_str());
        use_recording_windows();
        register_installer_templates();
        setup_dialog_reset();
        extraction_state_reset();
    }
    void TearDown() override
    {
        set_record_dialog_handler(nullptr);
        remove_tree(root);
    }

    std::string root, drive_c;
};

TEST_F(program_entry, archive_path_loses_only_the_file_names_extension)
{
    struct path_case {
        std::string program;
        std::string archive;
        std::string base_name;
    } cases[] = {
        {"A:\\INSTALL", "A:\\INSTALL", "INSTALL"},
        {"A:\\INSTALL.EXE", "A:\\INSTALL", "INSTALL"},
        {"A:\\MY.APP.EXE", "A:\\MY.APP", "MY.APP"},
        {"A:\\SET.UP\\INSTALL", "A:\\SET.UP\\INSTALL", "INSTALL"},
        // The longest path that leaves room for ".arc".
        {"A:\\" + std::string(42, 'N') + ".EXE", "A:\\" + std::string(42, 'N'), std::string(42, 'N')},
    };
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.program);
        setup_dialog_reset();
        std::string title, entry;
        int dialogs = 0;
        set_record_dialog_handler([&](HWND dialog, ULONG) {
            dialogs++;
            title = record_text(dialog);
            entry = record_text(WinWindowFromID(dialog, 105));
            record_press(dialog, DID_CANCEL);
        });
        std::string program = c.program;
        char *argv[] = {program.data(), nullptr};
        EXPECT_EQ(installer_main(1, argv), 0);
        EXPECT_EQ(dialogs, 1);
        EXPECT_EQ(archive_path, c.archive);
        EXPECT_EQ(title, c.base_name + " Install");
        EXPECT_EQ(entry, c.base_name);
    }
}

TEST_F(program_entry, a_path_too_long_for_the_archive_name_ends_with_a_message)
{
    int dialogs = 0;
    set_record_dialog_handler([&](HWND, ULONG) { dialogs++; });
    std::strcpy(archive_path, "untouched");
    std::string program = "A:\\" + std::string(43, 'N') + ".EXE";
    char *argv[] = {program.data(), nullptr};
    testing::internal::CaptureStderr();
    int result = installer_main(1, argv);
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(result, 0);
    EXPECT_EQ(dialogs, 0);
    EXPECT_STREQ(archive_path, "untouched");
    EXPECT_NE(message.find(program), std::string::npos) << message;
    EXPECT_NE(message.find("too long"), std::string::npos) << message;
}

// The drive list that the window layer fills: with a send_msg that drops
// every inserted item it stays empty, as on a machine without a drive from
// C: up.
const window_driver *recording_driver = nullptr;
MRESULT send_without_items(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == LM_INSERTITEM)
        return MRFROMLONG(0);
    return recording_driver->send_msg(hwnd, msg, mp1, mp2);
}

TEST_F(program_entry, ok_without_a_target_drive_starts_nothing_and_says_why)
{
    recording_driver = current_window_driver();
    static window_driver without_drives;
    without_drives = *recording_driver;
    without_drives.send_msg = send_without_items;
    set_window_driver(&without_drives);

    std::strcpy(archive_path, "A:\\INSTALL");
    std::string status;
    bool ok_enabled = false;
    set_record_dialog_handler([&](HWND dialog, ULONG) {
        record_press(dialog, DID_OK);
        status = record_text(WinWindowFromID(dialog, 104));
        ok_enabled = record_enabled(WinWindowFromID(dialog, DID_OK));
        record_press(dialog, DID_CANCEL);
    });
    ULONG result = WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, setup_dlg_proc, NULLHANDLE, SETUP_DIALOG_TEMPLATE, nullptr);
    set_window_driver(recording_driver);

    EXPECT_EQ(result, DID_CANCEL);
    EXPECT_EQ(status, NO_TARGET_DRIVE_TEXT);
    EXPECT_TRUE(ok_enabled);
    EXPECT_EQ(worker_thread_id, 0);
    struct stat st {};
    EXPECT_NE(stat((drive_c + "/INSTALL").c_str(), &st), 0) << "a target directory was made";
}

// The old system answers 5 for an existing directory and for one it may
// not make: only a directory is taken as the target, and nothing starts
// for anything else.
TEST_F(program_entry, a_target_that_is_not_a_directory_starts_nothing)
{
    struct target_case {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"a file", [&] { write_host_file(drive_c + "/INSTALL", "a file"); }},
        {"a link to a directory", [&] { ASSERT_EQ(symlink(root.c_str(), (drive_c + "/INSTALL").c_str()), 0); }},
    };
    for (const target_case &c : cases) {
        SCOPED_TRACE(c.what);
        setup_dialog_reset();
        remove((drive_c + "/INSTALL").c_str());
        c.make();
        std::strcpy(archive_path, "A:\\INSTALL");
        std::string status;
        set_record_dialog_handler([&](HWND dialog, ULONG) {
            record_press(dialog, DID_OK);
            status = record_text(WinWindowFromID(dialog, 104));
            record_press(dialog, DID_CANCEL);
        });
        WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, setup_dlg_proc, NULLHANDLE, SETUP_DIALOG_TEMPLATE, nullptr);
        EXPECT_EQ(status, "Error 5 creating C:\\INSTALL");
        EXPECT_EQ(worker_thread_id, 0);
        EXPECT_EQ(installation_outcome(), install_outcome::failed) << "a Cancel after a failure keeps it";
    }
}

// The fault seam in place of statvfs: the room the test gives, and the
// host path asked about.
struct room_answer {
    file_system_room room;
    std::string asked;
};

bool answer_room(const std::string &host_path, file_system_room *room, void *context)
{
    auto *a = static_cast<room_answer *>(context);
    a->asked = host_path;
    *room = a->room;
    return true;
}

set_toc table_of(std::vector<toc_member> members)
{
    set_toc t;
    toc_volume v;
    v.size = 100000;
    v.pieces.resize(toc_piece_count(v.size, t.piece_size));
    t.volumes.push_back(v);
    t.members = std::move(members);
    toc_fill_totals(&t);
    return t;
}

TEST_F(program_entry, the_room_a_table_of_contents_asks_for_is_held_against_the_target_before_anything_is_made)
{
    // In blocks of 4096: a directory not there yet takes one; A.BIN three,
    // B.BIN two, C.TXT one; and the largest, A.BIN, three more for its
    // temporary name: 40960 bytes.  With APP\A.BIN there already at 9000
    // bytes (three blocks) and APP with it, 24576.
    set_toc table = table_of({{"APP", 'D', 1, 80, 0, 0, 0},
                              {"APP\\A.BIN", 'S', 1, 172, 10000, 10000, 0},
                              {"APP\\B.BIN", 'Z', 1, 10266, 5000, 300, 0},
                              {"C.TXT", 'S', 1, 10660, 1, 1, 0}});
    use_set_table(&table);
    room_answer answer;
    set_file_room_hook(answer_room, &answer);
    struct room_case {
        const char *what;
        const char *a_bin_there;  // the directory and the file's host names, or none
        unsigned long long free;
        bool enough;
        const char *message;
    } cases[] = {
        {"just enough", nullptr, 40960, true, ""},
        {"one block short", nullptr, 40960 - 4096, false, "Not enough room on drive C: 40 KB needed, 36 KB free"},
        {"one byte short", nullptr, 40959, false, "Not enough room on drive C: 40 KB needed, 39 KB free"},
        {"an existing file replaced, just enough", "APP/A.BIN", 24576, true, ""},
        {"an existing file replaced, one block short", "APP/A.BIN", 24576 - 4096, false,
         "Not enough room on drive C: 24 KB needed, 20 KB free"},
        {"an existing file in another case", "app/a.bin", 24576, true, ""},
    };
    for (const room_case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_tree(drive_c + "/INSTALL");
        if (c.a_bin_there != nullptr) {
            std::string there = c.a_bin_there;
            mkdir((drive_c + "/INSTALL").c_str(), 0755);
            mkdir((drive_c + "/INSTALL/" + there.substr(0, 3)).c_str(), 0755);
            ASSERT_TRUE(write_host_file(drive_c + "/INSTALL/" + there, std::string(9000, 'a')));
        }
        answer.room = {c.free, 4096};
        char message[160] = "";
        EXPECT_EQ(room_for_the_set("C:\\INSTALL", "C:", message, sizeof message), c.enough);
        EXPECT_EQ(std::string(message), c.message);
        // A target not made yet is looked at where it would be made.
        EXPECT_EQ(answer.asked, drive_c + (c.a_bin_there != nullptr ? "/INSTALL" : ""));
    }
    EXPECT_EQ(readable_size(5 * 1024 * 1024 + 1, true), "5.1 MB");
    EXPECT_EQ(readable_size(5 * 1024 * 1024 + 1, false), "5.0 MB");

    // Through OK: the status line says so, nothing is made, no worker
    // starts; --no-space-check goes on to make the target (here a file
    // stands in its way, so that nothing starts either).
    for (bool check : {true, false}) {
        SCOPED_TRACE(check ? "checked" : "--no-space-check");
        setup_dialog_reset();
        space_check_enabled = check;
        remove_tree(drive_c + "/INSTALL");
        if (!check) {
            ASSERT_TRUE(write_host_file(drive_c + "/INSTALL", "a file"));
        }
        answer.room = {40960 - 4096, 4096};
        std::strcpy(archive_path, "A:\\INSTALL");
        std::string status;
        set_record_dialog_handler([&](HWND dialog, ULONG) {
            record_press(dialog, DID_OK);
            status = record_text(WinWindowFromID(dialog, 104));
            record_press(dialog, DID_CANCEL);
        });
        WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, setup_dlg_proc, NULLHANDLE, SETUP_DIALOG_TEMPLATE, nullptr);
        EXPECT_EQ(status, check ? "Not enough room on drive C: 40 KB needed, 36 KB free" : "Error 5 creating C:\\INSTALL");
        EXPECT_EQ(worker_thread_id, 0);
        EXPECT_EQ(installation_outcome(), install_outcome::failed);
        struct stat st {};
        if (check) {
            EXPECT_NE(stat((drive_c + "/INSTALL").c_str(), &st), 0) << "the target was made";
        }
    }
    space_check_enabled = true;
    set_file_room_hook(nullptr, nullptr);
    use_set_table(nullptr);
}

}  // namespace
