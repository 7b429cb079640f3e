// Writes an archive stream, as it comes, into the volume files of a set:
// OUT_DIR/DISK1/NAME, OUT_DIR/DISK2/NAME, ..., each file at most the
// volume size, each starting with its volume header.  Every volume but the
// last is filled to the volume size, which keeps the reader's rule that
// such a volume holds at least MIN_VOLUME_STREAM_BYTES stream bytes as
// long as the size is at least MIN_VOLUME_FILE_SIZE.
//
// The files are written under partial names beside their final ones and
// take their final names only on commit, so that a failed run leaves an
// earlier set in place; a writer destroyed before commit removes what it
// wrote.
#pragma once

#include "archive/archive_format.h"
#include "tools/set_writer.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr std::uint64_t MIN_VOLUME_FILE_SIZE = VOLUME_HEADER_SIZE + MIN_VOLUME_STREAM_BYTES;

struct volume_writer_options {
    std::string out_dir;
    std::string volume_name = "INSTALL.ARC";
    std::uint64_t volume_size = 1457664;   // bytes of a volume file, header included
    std::uint64_t first_volume_size = 0;   // DISK1's, when it must leave room; 0: volume_size
    std::string set_name;                  // code page 437, at most 65 characters
    // The checksum mark and each volume's slice CRC in its header; the
    // members' CRCs are the stream's business (set_builder).
    bool checksums = true;
};

// The directory of volume number disk (from 1) under out_dir.
std::string disk_directory(const std::string &out_dir, int disk);

class volume_writer {
public:
    explicit volume_writer(volume_writer_options options);
    ~volume_writer();
    volume_writer(const volume_writer &) = delete;
    volume_writer &operator=(const volume_writer &) = delete;

    // Appends size stream bytes.  Returns false on a failed write or
    // directory creation (error() says which); the writer is then spent.
    bool write(const void *data, std::size_t size);

    // Ends the stream: marks the last volume 'Y' and closes it.  A stream
    // without a byte still gets its one volume.  Returns false on failure.
    bool finish();

    // Cuts the finished stream again with another size of the first
    // volume (the room beside it on DISK1 having changed): the stream
    // bytes are read back from the volumes written and written anew.
    // Returns false on failure.
    bool recut(std::uint64_t first_volume_size);

    // Gives every finished volume file its final name, replacing a file of
    // that name.  Returns false on failure.
    bool commit();

    const std::string &error() const { return error_; }
    std::size_t volume_count() const { return volumes_.size(); }
    // The final path of volume i (from 0).
    std::string volume_path(std::size_t i) const;
    // Where volume i (from 0) lies now: its partial name until commit.
    std::string written_path(std::size_t i) const { return committed_ ? volume_path(i) : partial_path(i); }
    std::uint64_t stream_bytes() const { return stream_bytes_; }

private:
    bool open_next_volume();
    bool close_volume(bool last);
    bool make_directory(const std::string &path);
    bool fail(const std::string &what, const std::string &path);
    std::string partial_path(std::size_t i) const;

    volume_writer_options options_;
    std::FILE *file_ = nullptr;
    std::uint64_t room_ = 0;           // stream bytes the open volume still takes
    std::uint32_t slice_crc_ = 0;      // of the open volume's stream bytes so far
    std::uint64_t stream_bytes_ = 0;
    std::vector<std::string> volumes_;       // final paths
    std::vector<std::string> made_dirs_;     // directories this writer created
    bool finished_ = false;
    bool committed_ = false;
    bool failed_ = false;
    std::string error_;
};
