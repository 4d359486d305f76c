// For the sources that still work on files through the C runtime's POSIX-style calls (open, read,
// write, rename, mkdir): the few names the Windows runtime lacks, with their Windows meaning.
// Included first into those sources only (quillon_posix_file_calls in cmake/QuillonModule.cmake),
// until their file operations move behind the file seam's windows/ side. Known gaps meanwhile: the
// runtime's rename() does not replace an existing file, and paths go through the ANSI code page.
#pragma once

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Binary mode (no line-end translation) and not inherited by child processes.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_BINARY | _O_NOINHERIT)
#endif
// The runtime's stat() does not tell links apart.
#define lstat stat
#ifndef S_ISLNK
#define S_ISLNK(mode) 0
#endif
// Windows files have no permission bits beyond read-only, which new files never get.
inline int fchmod(int, int) { return 0; }
inline int fsync(int descriptor) { return _commit(descriptor); }
// Folders have no permission bits either.
#define mkdir(path, mode) _mkdir(path)
