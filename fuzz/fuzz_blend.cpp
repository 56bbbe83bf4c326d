// blend_files on two images from the input, by each course in turn: the
// streamed one must end exactly as the whole one does.
// Option bytes: weight, output choice.
#include <algorithm>

#include "fuzz_support.hpp"
#include "operation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tavrel_fuzz;
    using tavrel::internal::course;
    input in;
    if (!split_input(data, size, option_count("blend"), in)) return 0;
    const extent ca = claimed_extent(in.file(0)), cb = claimed_extent(in.file(1));
    if (!affordable({ca, cb}, std::max(ca.width, cb.width), std::max(ca.height, cb.height)))
        return 0;
    const float weight = unit_from(in.options[0]);
    const auto run = [&](course how, run_files &files, const output &out) {
        return files.outcome_of(tavrel::internal::blend_files(how, files.image(0).c_str(), files.image(1).c_str(),
                                                              out.path.c_str(), weight));
    };
    run_files streamed_files(in, "streamed"), files(in, "whole");
    const output streamed_out = streamed_files.output_for(in.options[1]), out = files.output_for(in.options[1]);
    const outcome streamed = run(course::streamed, streamed_files, streamed_out);
    const outcome whole = run(course::whole, files, out);
    expect_same_outcome("blend", streamed_files, streamed, files, whole);
    if (!call_succeeded(whole.result, out)) return 0;

    // As wide as the wider input, as tall as the taller.
    const extent ea = files.decoded_extent(0), eb = files.decoded_extent(1);
    expect_output(out, std::max(ea.width, eb.width), std::max(ea.height, eb.height), in.file(1));
    return 0;
}
