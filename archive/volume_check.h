// Each volume of a set with a table of contents recognised exactly: the
// volume file's size and the SHA-256 of each of its pieces are held
// against the table, and no byte of a piece is given out before its
// digest has matched.  A volume is read once: each piece is hashed as it
// is read.
//
// The table is loaded from disk 1 when the program starts (load_set_table);
// without one, or with one that cannot be read, nothing here is used and
// the set is read exactly as a set without a table.
#pragma once

#include "archive/set_toc.h"

#include <string>

// The table of the set being installed, or null.
const set_toc *set_table();

// Reads and checks the table at path (an old-form path, A:\INSTALL.TOC).
// Returns 1 when it is loaded; 0 when there is no such file (the set has
// no table); -1, with the reason in *why, when there is a file that
// cannot be read as a table: the set is then installed without one.
// bytes, when given, gets what was read, for the check of its signature.
int load_set_table(const char *path, std::string *why, std::string *bytes = nullptr);

// Installs toc as the table (tests and the front end's harnesses), or
// forgets it with null.
void use_set_table(const set_toc *toc);

// Whether the file open at handle is disk (from 1) of the set: its size
// and its first piece as the table says.  When it is, the volume becomes
// the one volume_read reads, from its first byte.  When it is not and its
// size and first piece are those of another disk of the set, *other is
// that disk, else 0.  When it is not and the file has a whole header,
// that header goes to *seen (when given), for the words of the refusal
// only: its bytes are not the set's.
bool volume_check_open(int handle, int disk, int *other, unsigned char *seen = nullptr, bool *header_seen = nullptr);

// The same test for a volume file on the host (the changer's choice of
// a medium), by its host path.
bool volume_file_is_disk(const char *host_path, int disk);

// Whether every volume the changer holds now is one of the table's: each
// loaded medium whose volume file has a whole header, of whatever set,
// disk or version, is read whole, and its size and SHA-256 must be those
// of a volume of the table.  False when one is not, with *disk the disk
// number its header names.  A disk that no medium holds now is checked
// as it enters the drive, as every disk still is.
bool volumes_at_hand_match_table(int *disk);

// Gives up to n further bytes of the volume volume_check_open accepted,
// each of a piece whose digest has matched.  Returns the count (short only
// at the volume's end), -1 when the file cannot be read, -2 when a piece
// differs from the table's.
long volume_read(void *to, long n);

// Forgets the open volume (its handle is the reader's to close).
void volume_check_close();
