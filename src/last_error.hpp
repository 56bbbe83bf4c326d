// The last-error text: the one message the library keeps between calls.
#pragma once

namespace tavrel::internal {

// Replaces the last-error text with the formatted message, cut to 511
// characters. `fmt` is always one of the library's own constant strings.
[[gnu::format(printf, 1, 2)]] const char *set_err(const char *fmt, ...) noexcept;

// set_err for an entry point that refuses: returns the entry point's 0, so
// that a refusal is one line.
[[gnu::format(printf, 1, 2)]] int refuse(const char *fmt, ...) noexcept;

// Empties the last-error text; every successful operation ends with it.
void clear_err() noexcept;

}  // namespace tavrel::internal
