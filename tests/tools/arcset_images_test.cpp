// arcset create --images, judged by the real mtools and dosfstools: each
// image is a clean diskette of its format, the volumes are those a folder
// set of the same format gets and fill every image but the last, and list
// and verify read the folder of images.
#include "tests/support/install_harness.h"
#include "tests/support/peer_tools.h"
#include "tests/tools/arcset_run.h"
#include "tools/floppy_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <utility>

namespace {

// Merges the tool's error output into the returned text, so that a failing check can print the
// tool's complaint. The redirection binds to the last command in the string, so pass one simple
// command.
std::string shell(const std::string &command, int *status)
{
    return run_filter(command + " 2>&1", "", status);
}

// Disks count from 1 here, while the vectors from read_volumes count from 0.
std::string image_path(const std::string &dir, int disk) { return dir + "/DISK" + std::to_string(disk) + ".IMG"; }

TEST(arcset_images, every_format_gives_clean_diskettes_filled_with_the_volumes_of_a_folder_set)
{
    struct row {
        const char *preset;
        // Neither size is a multiple of 512, so the installer's last sector is partly empty and a
        // volume sized from the plain byte count would not fit disk 1 exactly.
        std::size_t installer_bytes;  // 0: no installer
    } rows[] = {{"360K", 0}, {"720K", 3000}, {"1.2M", 0}, {"1.44M", 700}, {"2.88M", 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.preset);
        const floppy_geometry *g = floppy_geometry_named(r.preset);
        ASSERT_NE(g, nullptr);
        // Each format gets its own directory. The data is one and a half times the free space and
        // random, so it does not shrink: 360K has 362496 free bytes, the file 543744, and the
        // second disk stays about half empty.
        scratch s;
        // Two volumes: the first full, the second not.
        make_tree(s / "src", {{"DATA.BIN", random_corpus(floppy_free_bytes(*g) * 3 / 2, 3)}, {"A.TXT", "a\r\n"}});
        // The name holds characters a FAT label cannot: the label expected below is upper case,
        // with the run ": ü/" turned into one space.
        std::vector<std::string> common = {"--volume-size", r.preset, "--set-name", "Test set: ü/1"};
        if (r.installer_bytes > 0) {
            ASSERT_TRUE(write_host_file(s / "INSTALL", std::string(r.installer_bytes, 'i')));
            common.insert(common.end(), {"--installer", s / "INSTALL"});
        }
        // The runs differ only in --images and the output directory, which makes the folder set a
        // fair reference for the images.
        auto create = [&](const std::string &out, bool images) {
            std::vector<std::string> args = {"create", s / "src", out};
            args.insert(args.end(), common.begin(), common.end());
            if (images)
                args.push_back("--images");
            return run_arcset(args);
        };
        arcset_result made = create(s / "images", true);
        ASSERT_EQ(made.status, 0) << made.err;
        // A second run with the same input shows whether anything that varies between runs, such
        // as the clock, gets into an image.
        ASSERT_EQ(create(s / "again", true).status, 0);
        ASSERT_EQ(create(s / "folders", false).status, 0);
        std::vector<std::string> folder_volumes = read_volumes(s / "folders");
        ASSERT_EQ(folder_volumes.size(), 2u);
        EXPECT_FALSE(host_exists(image_path(s / "images", 3)));

        for (int disk = 1; disk <= 2; disk++) {
            SCOPED_TRACE("disk " + std::to_string(disk));
            std::string image = image_path(s / "images", disk);
            struct stat st {};
            ASSERT_EQ(stat(image.c_str(), &st), 0);
            // The image is a whole diskette, unused sectors included: 360 * 1024 is 368640 bytes.
            EXPECT_EQ(st.st_size, g->kilobytes * 1024);
            EXPECT_EQ(read_host_file(image), read_host_file(image_path(s / "again", disk))) << "not the same bytes";
            int status = -1;
            std::string fsck = shell("fsck.fat -n " + image, &status);
            EXPECT_EQ(status, 0) << fsck;
            // A clean check prints a version line and a summary line. Remarks that leave the exit
            // status at zero would add lines, so the count is checked too.
            EXPECT_EQ(std::count(fsck.begin(), fsck.end(), '\n'), 2) << "fsck.fat has more to say:\n" << fsck;
            std::string listing = shell("mdir -i " + image + " ::", &status);
            EXPECT_EQ(status, 0) << listing;
            EXPECT_NE(listing.find("Volume in drive : is TEST SET 1"), std::string::npos) << listing;
            EXPECT_NE(listing.find("INSTALL  ARC"), std::string::npos) << listing;
            // mdir pads the name to eight columns and sets the extension apart by a space.
            // INSTALL.ARC therefore has two spaces after INSTALL, and three match only the file
            // without an extension.
            bool installer_listed = listing.find("\nINSTALL   ") != std::string::npos;
            EXPECT_EQ(installer_listed, disk == 1 && r.installer_bytes > 0) << listing;
            if (disk == 1) {
                // The space before the 0 keeps it from matching the last digit of a larger number.
                EXPECT_NE(listing.find(" 0 bytes free"), std::string::npos) << "the volume leaves room:\n" << listing;
            }
            std::string copy = s / ("volume" + std::to_string(disk));
            shell("mcopy -i " + image + " ::INSTALL.ARC " + copy, &status);
            // EXPECT_TRUE on the comparison keeps a mismatch from printing two whole binary
            // volumes.
            EXPECT_TRUE(read_host_file(copy) == folder_volumes[disk - 1]) << "not the folder set's volume";
        }
        arcset_result verified = run_arcset({"verify", s / "images"});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        arcset_result listed = run_arcset({"list", s / "images"});
        EXPECT_NE(listed.out.find("DISK2.IMG/INSTALL.ARC"), std::string::npos) << listed.out;
    }
}

TEST(arcset_images, a_byte_count_is_refused_and_force_turns_folders_into_images_and_back)
{
    scratch s;
    make_tree(s / "src", {{"DATA.BIN", random_corpus(500000, 4)}});
    // 362496 is exactly the free space of a 360K diskette, yet a number names no format to build
    // an image from.
    arcset_result refused = run_arcset({"create", s / "src", s / "out", "--images", "--volume-size", "362496"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("not the byte count '362496'"), std::string::npos) << refused.err;
    // The refusal has to come before the output directory is made.
    EXPECT_FALSE(host_exists(s / "out"));

    ASSERT_EQ(run_arcset({"create", s / "src", s / "out", "--volume-size", "360K"}).status, 0);
    arcset_result kept = run_arcset({"create", s / "src", s / "out", "--volume-size", "360K", "--images"});
    EXPECT_EQ(kept.status, 1) << "an existing set is replaced only with --force";
    ASSERT_EQ(run_arcset({"create", s / "src", s / "out", "--volume-size", "360K", "--images", "--force"}).status, 0);
    EXPECT_TRUE(read_volumes(s / "out").empty());
    EXPECT_FALSE(host_exists(s / "out/DISK1"));
    // 500000 random bytes exceed the 362496 of one diskette, so there is a second image.
    EXPECT_TRUE(host_exists(image_path(s / "out", 2)));

    // The new set has a single volume, so DISK2.IMG has no successor to overwrite it and must be
    // removed on its own.
    ASSERT_EQ(run_arcset({"create", s / "src", s / "out", "--force"}).status, 0);
    EXPECT_EQ(read_volumes(s / "out").size(), 1u);
    EXPECT_FALSE(host_exists(image_path(s / "out", 1)));
    EXPECT_FALSE(host_exists(image_path(s / "out", 2)));
}

// arcset's mtools read nothing of the person's either: a ~/.mtoolsrc that
// mtools cannot parse changes nothing, and "@@" in the folder's name is a
// name, not an offset into the image.
TEST(arcset_images, mtools_works_with_nothing_of_the_persons_whatever_the_folder_is_named)
{
    scratch s;
    make_tree(s / "src", {{"DATA.BIN", random_corpus(500000, 5)}, {"A.TXT", "a\r\n"}});
    mkdir((s / "home").c_str(), 0755);
    ASSERT_TRUE(write_host_file(s / "home/.mtoolsrc", "this is no setting of mtools\n"));
    const std::vector<std::pair<std::string, std::string>> env = {{"HOME", s / "home"}};
    std::string out = s / "set@@1k";
    arcset_result created = run_arcset({"create", s / "src", out, "--images", "--volume-size", "360K"}, "", env);
    ASSERT_EQ(created.status, 0) << created.err;
    arcset_result verified = run_arcset({"verify", out}, "", env);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    // Starts at 0 because failure is expected below: a status left unset cannot pass for one.
    int status = 0;
    // The counter-check: given the same path directly, mtools must fail. Otherwise the name would
    // be harmless and the runs above would prove nothing about it.
    std::string listing = shell("MTOOLSRC=/dev/null mdir -b -i '" + image_path(out, 1) + "' ::/", &status);
    EXPECT_NE(status, 0) << "mtools itself misreads the name: " << listing;
}

}  // namespace
