// Files that readers poll (the statistics and metrics files): written to
// "<path>.tmp" and renamed over <path>, so a reader sees the old document or
// the new one, never a half-written one.
#pragma once

#include <cstddef>

// Writes the n bytes at data to path through "<path>.tmp". Failures go to
// standard error: "Error opening <tmp> due to <reason>" (nothing written, the
// old file untouched), "Error writing <tmp> due to <reason>" (a short write:
// both the temporary file and the old file removed, so nothing stale stays),
// a failed close (both removed, no message), "Error renaming ...". Returns
// true when the new file is in place.
bool replace_file(const char *path, const char *data, size_t n);
