#include "last_error.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "tavrel.h"

namespace tavrel::internal {
namespace {

// One buffer for the whole process, zero-filled at load so it starts empty.
char s_err[512];

[[gnu::format(printf, 1, 0)]] void format_err(const char *fmt, va_list args) noexcept {
    const int kept = errno;  // the reason of the failure being reported, for the host
    std::vsnprintf(s_err, sizeof s_err, fmt, args);
    errno = kept;
}

}  // namespace

const char *set_err(const char *fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    format_err(fmt, args);
    va_end(args);
    return s_err;
}

int refuse(const char *fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    format_err(fmt, args);
    va_end(args);
    return 0;
}

void clear_err() noexcept { s_err[0] = '\0'; }

}  // namespace tavrel::internal

extern "C" {

int tavrel_init(void) {
    tavrel::internal::clear_err();
    return 1;
}

void tavrel_cleanup(void) { tavrel::internal::clear_err(); }

const char *tavrel_last_error(void) { return tavrel::internal::s_err; }

}  // extern "C"
