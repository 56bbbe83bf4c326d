// The rules that keep a name planted in a shared folder (/tmp, a team's
// drop folder) from turning one user's write into a write elsewhere, or
// into a file that its planter still controls. They are the kernel's
// strictest link and file protections, applied whatever its settings say.
// The tool uses them too, to say which rule refused an output.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace tavrel::internal {

// A sticky folder that others may write to: anyone may plant a name there,
// but only its owner, the folder's owner or root may remove it.
inline bool shared_sticky(const struct stat &folder, mode_t writable_by) noexcept {
    return (folder.st_mode & S_ISVTX) && (folder.st_mode & writable_by);
}

// A symbolic link in a sticky folder writable by all is followed only when
// it is the caller's own or the folder owner's.
inline bool link_may_be_followed(const struct stat &folder, const struct stat &link, uid_t caller) noexcept {
    return !shared_sticky(folder, S_IWOTH) || link.st_uid == caller || link.st_uid == folder.st_uid;
}

// An existing regular file or FIFO in a sticky folder writable by all or by
// its group is written only when it is the caller's own or the folder
// owner's. Other kinds (devices) are not planted by users.
inline bool file_may_be_written(const struct stat &folder, const struct stat &file, uid_t caller) noexcept {
    if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode)) return true;
    return !shared_sticky(folder, S_IWOTH | S_IWGRP) || file.st_uid == caller || file.st_uid == folder.st_uid;
}

}  // namespace tavrel::internal
