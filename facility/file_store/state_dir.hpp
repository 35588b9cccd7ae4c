// SPDX-License-Identifier: GPL-2.0-or-later
// Files of the state directory and the journal, opened so that no planted link or special file is followed or waited
// on.
#pragma once

#include <string>

namespace dravelune {

// Opens the state directory, made with mode 0700 when missing. It must be a directory of the
// caller's own that neither its group nor others may write: 0, or EACCES for any other.
int open_state(const std::string &path, int &dir);

// Takes the exclusive lock of the state directory: 0 or EIO. Temporary files that a killed run left
// behind (regular files of the caller's, named exactly as replace_state_file names them) are removed
// under it; nothing else in the directory is touched.
int lock_state(int dir, int &lock);

// Reads a whole regular file of the directory: 0, ENOENT, or EIO for anything else.
int read_state_file(int dir, const char *name, std::string &data);

// Replaces a file of the directory whole, through a temporary file of its own that is synced and
// renamed over it: a reader or a crash sees the old content or the new. 0 or EIO.
int replace_state_file(int dir, const char *name, const std::string &data);

// Appends to a regular file, never through a link and never waiting on a special file; false when
// it cannot, or when the line would pass the process's file-size limit.
bool append_to_file(const std::string &path, const std::string &text);

} // namespace dravelune
