// Where an output path leads: found name by name as the kernel walks it,
// links followed, but with the shared-folder rules applied to every link
// met on the way and to the file at its end, and with a descriptor of the
// last folder, so that nothing after the walk goes by a path again.
#pragma once

#include <sys/stat.h>

#include <memory>

#include "descriptor.hpp"
#include "image.hpp"

namespace tavrel::internal {

using c_text = std::unique_ptr<char[], free_deleter>;

struct output_place {
    enum class kind {
        absent,       // nothing there yet: a new file is made
        regular,      // a regular file, replaced whole
        special,      // a FIFO, a device or a file of /proc: written in place
        handed_over,  // a link of /proc (/dev/stdout, /proc/self/fd/N): the kernel walks on
    };
    kind what = kind::absent;
    descriptor folder;  // the folder `name` is looked up in (opened O_PATH)
    struct stat folder_status {};
    struct stat status {};  // of the file there, unless absent or handed over
    // The last name in `folder`; when handed over, the rest of the path
    // from there, which may hold slashes and links of its own.
    c_text name;
};

// False, with errno set, for a path that cannot be an output: a component
// missing or not a folder (ENOENT, ENOTDIR), a folder at its end (EISDIR),
// too many links (ELOOP), no search permission (EACCES), or a link or file
// that the shared-folder rules refuse (EACCES).
bool find_output(const char *path, output_place &place) noexcept;

}  // namespace tavrel::internal
