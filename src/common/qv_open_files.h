// The limit of open files: raised once for the operations that hold a
// descriptor per resource, and named in the message of an open that failed
// because of it.
#pragma once

#include <cstddef>
#include <string>

namespace quarvel {

// Raises the soft limit of open files of this process (and of the programs
// it starts) to the hard limit.  Returns the soft limit now in force.  One
// getrlimit and at most one setrlimit; never throws.
std::size_t raise_open_files_limit();

// The soft limit of open files in force; SIZE_MAX when unlimited.
std::size_t open_files_limit();

// The descriptors this process holds open now (counted in /proc/self/fd).
std::size_t open_files_in_use();

// True for the errors of an open that failed because this process (EMFILE)
// or the whole system (ENFILE) has no descriptor left.
bool is_too_many_open_files(int error);

// "too many open files (the limit is N)", or "... (the system's table of
// open files is full)" for ENFILE: the cause to name in an Error record.
std::string too_many_open_files_text(int error);

}  // namespace quarvel
