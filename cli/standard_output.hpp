// `-o -`: the library writes into an in-memory file, which the tool then
// copies to descriptor 1 as it is, whatever it is: a file opened for
// appending keeps what it held, and a socket or a pipe takes the bytes as
// they come.
#pragma once

#include <string>

namespace tavrel_cli {

class standard_output_buffer {
public:
    standard_output_buffer() = default;
    standard_output_buffer(const standard_output_buffer &) = delete;
    standard_output_buffer &operator=(const standard_output_buffer &) = delete;
    ~standard_output_buffer();

    // False, with `error` set, when the in-memory file cannot be made.
    bool open(std::string &error);
    // The path that names the file for the library: /proc/self/fd/N.
    const std::string &path() const { return path_; }

    // Writes all of it to descriptor 1; false with errno set otherwise. A
    // file-size limit fails the write (EFBIG) instead of ending the process.
    bool copy_to_standard_output() const;

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace tavrel_cli
