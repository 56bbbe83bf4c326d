// overlay_files of the input's second image on its first, by each course in
// turn: the streamed one must end exactly as the whole one does.
// Option bytes: x, y, opacity, output choice.
#include <algorithm>

#include "fuzz_support.hpp"
#include "operation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tavrel_fuzz;
    using tavrel::internal::course;
    input in;
    if (!split_input(data, size, option_count("overlay"), in)) return 0;
    const int x = offset_from(in.options[0]), y = offset_from(in.options[1]);
    // At least the base and 1 x 1, grown right and down to the top's far
    // edges; in 64 bits, so that a canvas too large for an int shows as such.
    const auto side = [](std::int64_t base_side, std::int64_t top_side, int offset) {
        return std::max(std::max<std::int64_t>(base_side, 1), top_side + offset);
    };
    const extent cb = claimed_extent(in.file(0)), ct = claimed_extent(in.file(1));
    if (!affordable({cb, ct}, side(cb.width, ct.width, x), side(cb.height, ct.height, y))) return 0;

    const float opacity = unit_from(in.options[2]);
    const auto run = [&](course how, run_files &files, const output &out) {
        return files.outcome_of(tavrel::internal::overlay_files(how, files.image(0).c_str(), files.image(1).c_str(),
                                                                out.path.c_str(), x, y, opacity));
    };
    run_files streamed_files(in, "streamed"), files(in, "whole");
    const output streamed_out = streamed_files.output_for(in.options[3]), out = files.output_for(in.options[3]);
    const outcome streamed = run(course::streamed, streamed_files, streamed_out);
    const outcome whole = run(course::whole, files, out);
    expect_same_outcome("overlay", streamed_files, streamed, files, whole);
    if (!call_succeeded(whole.result, out)) return 0;

    const extent eb = files.decoded_extent(0), et = files.decoded_extent(1);
    expect_output(out, side(eb.width, et.width, x), side(eb.height, et.height, y), in.file(1));
    return 0;
}
