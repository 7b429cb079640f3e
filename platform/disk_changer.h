// The changer of drive A:.  A product set today is a folder per diskette
// or a floppy image per diskette; the changer holds all of them loaded at
// once and puts the one that holds the disk the installer asks for in
// drive A:, so that a set of any size installs without swapping.
//
// What is loaded:
// - by default the directory of drive A: (the program's), and, when its
//   name ends in the number 1 (DISK1, disk1, "Disk 1", SET_1: a stem, an
//   optional blank, '_' or '-', the digit 1, any case), the directories
//   beside it of the same stem numbered 2, 3, ..., in number order; these
//   are looked for again at every search, so a folder added while the
//   installer waits is found;
// - else the folders and floppy images given as --disk (in that order),
//   or in INSTALLER_DISKS separated by ';'.
//
// A medium holds a disk when its volume file (named as the installer's,
// found without regard to case) has a whole header of the format with
// that disk number and the set name of the set's first volume.  A floppy
// image (FAT12 or FAT16) is read through mtools only, never mounted, with
// nothing of the person's mtools configuration: the volume file of every
// image is read from when the changer is set up (and again when the image
// has changed; an image mtools cannot read gives none), its header at
// once, and it is copied out, each into a directory of its own inside a
// private temporary directory, only when the image goes into the drive or
// holds the next disk, and never beyond the image's size.  Putting the
// image in the drive maps drive A: to that directory.  A copy is dropped
// when its image leaves the drive; everything is removed when the process
// ends (process_exit, which SIGINT, SIGTERM and SIGHUP pass through).  An
// image without the volume file holds no disk, nor does a folder whose
// volume file is not a regular file.  The changer never writes to a
// medium.
//
// disk_changer_init runs on the main thread before any installation;
// disk_changer_load on the installation worker.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Loads the media and puts the first that holds disk 1 in drive A: (when
// none does, the first medium).  disk_paths are the --disk values in
// order, disks_setting the value of INSTALLER_DISKS or null (used when
// disk_paths is empty), volume_name the volume file's name in code page
// 437.  Paths are shown in messages as given (UTF-8).  Returns 0, or 2
// after a message on standard error when a path is neither a folder nor a
// file that can be read.  The readers of the images are started here and
// go on in the background.
int disk_changer_init(const std::vector<std::string> &disk_paths, const char *disks_setting,
                      const std::string &volume_name);

// Puts in drive A: the first loaded medium that holds disk (from 1) of the
// set.  Returns true when one does (it is then in the drive); false, with
// the drive as it was, when none does or the changer was never set up.
// A set whose disk 1 has no set name takes a disk of any name.
//
// A medium whose volume has the disk's number but is of another set or
// another format version is passed over.  When that medium is the only
// one with the number and its version is another, it is put in the drive
// all the same (and true returned), so that the installer's own check of
// the header says what it holds.  Otherwise, when false is returned and
// passed_over is given, *passed_over is why the first such medium was
// passed over, in code page 437 ("DISK2 holds Disk 2 of BETA, not of
// ALPHA"), or empty when there was none.
bool disk_changer_load(int disk, std::string *passed_over = nullptr);

// Loads one more folder or floppy image (a volume file stands for its
// folder), as --disk does, for the disk prompt's Browse: an image's volume
// file is copied out at once.  False with the reason in *why (UTF-8) when
// the path is neither a folder nor a file that can be read, or the changer
// was never set up.
bool disk_changer_add(const std::string &path, std::string *why);

// The size of the whole set when the loaded media hold every disk of it,
// from disk 1 to the one whose header says it is the last: *disks and
// *bytes, the sum of the sizes of their volume files.  False when a disk is
// missing or the changer was never set up.  Waits for the copy-outs.
bool disk_changer_set_size(int *disks, long long *bytes);

// True when the changer was set up without --disk or INSTALLER_DISKS: drive
// A: is the program's own directory (and its numbered siblings), not media
// the person chose.
bool disk_changer_uses_defaults();

// A further test that a medium's volume file must pass to hold disk: in a
// set with a table of contents, that its size and first piece are the
// table's for that disk.  host_path is the volume file (of a folder, or
// the copy out of an image).  Null, the default, tests nothing further.
using disk_volume_test = bool (*)(const char *host_path, int disk);
void disk_changer_set_volume_test(disk_volume_test test);

// What reads a loaded medium's volume file whole (disk_changer_read_volumes).
struct volume_reading {
    // The next bytes of the volume file, in order from its first; false
    // to read no more of it.
    virtual bool take(const unsigned char *data, std::size_t n) = 0;
    // The end of one medium's volume file: whole when every byte of it
    // was taken.  True to go on with the next medium that holds the disk.
    virtual bool next(bool whole) = 0;

protected:
    ~volume_reading() = default;
};

// Reads whole, one after the other, the volume file of every loaded
// medium that has one with a whole header, whatever set, disk or format
// version the header names, in the order disk_changer_load looks at them,
// until reading.next returns false.  An image is read through mtools as
// it would be copied out, without a copy left in TMPDIR; its copy when it
// has one already (the disk in the drive, the next one copied ahead) is
// read instead.  Returns how many media were read (0 when the changer was
// never set up).
int disk_changer_read_volumes(volume_reading &reading);

// Makes the set's table of contents (the volume file's stem with .TOC) of
// the medium in drive A: readable there: a floppy image's is copied out
// beside its volume file (and removed with it), with its signature
// (INSTALL.TOC.minisig) when it has one; a folder shows its own.
// Returns false when an image has none.
bool disk_changer_show_table_of_contents();
