// The sample archive set: a small product tree of directories, plain and
// compressed files with their dates and attributes, in two volumes.  The
// demonstration lays it out as diskettes; the program tests install it.
#pragma once

#include "tools/set_writer.h"

#include <string>
#include <vector>

std::vector<set_member> sample_members();

// The volume files of the sample set: two, cut inside a member.
std::vector<std::string> sample_volumes();
