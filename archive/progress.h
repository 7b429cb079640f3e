// The measure of an installation's progress, kept by the extraction, and
// its reports to the front end.
//
// The measure counts what is done in units of the total it has:
// - with the set's sizes known from its contents (content bytes and
//   members), the content bytes written plus MEMBER_WEIGHT for each member
//   done, so that a set of many small files moves too;
// - else, when the sizes of all the volume files are known (the changer
//   holds every volume), the bytes read from the volumes;
// - else there is no total: the reports carry the disk only.
// The share never goes back and stays below 100 until the extraction
// reaches its outcome: progress_finish, the only way to 100.
#pragma once

#include <cstdint>

constexpr long long MEMBER_WEIGHT = 4096;

struct progress_report {
    int percent = -1;       // 0..100; -1 when there is no total
    int permille = -1;      // the same in tenths of a percent
    int disk = 0;           // the disk being read or waited for, from 1
    int disks = 0;          // the disks of the set; 0 when not known
    bool waiting = false;   // a disk prompt is up, for disk
    bool finished = false;  // the outcome is reached: percent is 100
};

// Each report goes to active_context's progress (front_end.h), on the
// extraction's thread: at each change of the share (in tenths of a
// percent), of the disk, of waiting, and at the end; without a total, at
// each change of disk and each megabyte or so of work.

// The extraction's side.
// A fresh measure, without a total.
void progress_reset();
// The set's sizes from its contents: total content bytes and members.
void progress_set_content_total(long long content_bytes, long long members, int disks);
// The sizes of all the volume files, known at the start.
void progress_set_stream_total(long long volume_bytes, int disks);
void progress_content(long long bytes);  // content bytes written
void progress_member();                  // a member is done (installed or not)
void progress_stream(long long bytes);   // bytes read from the volumes
void progress_disk(int disk);            // disk is now in the drive
void progress_wait(int disk);            // a prompt for disk is up; 0: it is gone
void progress_finish();                  // the outcome: 100

// The measure as it stands.
progress_report progress_now();
