// Tarnwick's cache folder and the unnamed scratch files made in it.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::platform {

// $XDG_CACHE_HOME/tarnwick where XDG_CACHE_HOME is set to an absolute path;
// else /var/cache/tarnwick for root and ~/.cache/tarnwick for anyone else;
// empty for a user without an absolute HOME.
std::string CacheFolder();

// An unnamed file, open for reading and writing, in `folder` (made, with its
// parents, where it is not there): it has no name from the start, so it
// goes with its last descriptor, whatever way the process ends. -1 with
// `error` (errno) when the folder cannot be made or written, or when its
// file system has less than `room` bytes free (ENOSPC).
int OpenScratchFile(const std::string& folder, uint64_t room, int& error);

// The file system `fd` lies on: the bytes a writer may still take there
// (the blocks it keeps for root left out) and its size. False with `error`
// (errno) when the file system does not tell.
bool FileSystemRoom(int fd, uint64_t& available, uint64_t& size, int& error);

}  // namespace tarnwick::platform
