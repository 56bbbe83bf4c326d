// A stand-in until the row decoder lands: the own decoder never starts,
// so stb decodes every input whole.
#include "codec/jpeg_decoder.hpp"

namespace tavrel::internal {

jpeg_row_decoder::jpeg_row_decoder() noexcept = default;
jpeg_row_decoder::~jpeg_row_decoder() = default;
bool jpeg_row_decoder::begin(jpeg_headers &, const unsigned char *, std::size_t) noexcept { return false; }
bool jpeg_row_decoder::read_rows(unsigned char *, std::size_t, int) noexcept { return false; }

}  // namespace tavrel::internal
