// Floppy images: the raw FAT12 file system of a diskette in a file, made
// and read with mtools (mformat, mcopy), never mounted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A diskette format of the old drives: its size, the sectors of 512 bytes
// per cluster and the entries of its root directory, as the formatters of
// the time laid them out (one reserved sector, two FATs).
struct floppy_geometry {
    const char *preset;       // 360K, 720K, 1.2M, 1.44M, 2.88M
    int kilobytes;            // the image's size, mformat -f
    int sectors;              // of 512 bytes
    int sectors_per_cluster;
    int root_entries;
};

const std::vector<floppy_geometry> &floppy_geometries();
// The format of a preset name (any case), or null.
const floppy_geometry *floppy_geometry_named(const std::string &preset);

std::uint64_t floppy_cluster_bytes(const floppy_geometry &g);
// The bytes a freshly formatted diskette offers its files: its clusters,
// after the boot sector, the two FATs of FAT12 (sized for those clusters)
// and the root directory.
std::uint64_t floppy_free_bytes(const floppy_geometry &g);

// The volume label for a set name (code page 437): upper case, only the
// characters a label may hold, at most 11; empty for no label.
std::string floppy_label(const std::string &set_name);

struct image_file {
    std::string host_path;  // copied in with its last-write time
    std::string name;       // in the image's root directory
};

// Writes image as a formatted diskette of geometry g with the label and
// serial number given, holding files.  The boot sector and the label carry
// a fixed time, so that the same files (with the same times) give the same
// bytes.  Returns false with the reason in *error (a file that does not
// fit is one).
bool write_floppy_image(const std::string &image, const floppy_geometry &g, const std::string &label,
                        std::uint32_t serial, const std::vector<image_file> &files, std::string *error);

// Puts one more file into an existing image's root directory, replacing
// one of that name.  Returns false with the reason in *error (also when it
// does not fit).
bool add_to_floppy_image(const std::string &image, const image_file &file, std::string *error);

// The names of the files in an image's root directory, or false.
bool list_floppy_image(const std::string &image, std::vector<std::string> *names, std::string *error);

// Copies the file name out of image to the host path to.  Returns false
// with the reason in *error.
bool copy_from_floppy_image(const std::string &image, const std::string &name, const std::string &to,
                            std::string *error);

// The time stamp of everything written into an image: 1980-01-01 00:00:00
// UTC, the first a FAT directory entry can hold.
constexpr long FLOPPY_IMAGE_TIME = 315532800;
