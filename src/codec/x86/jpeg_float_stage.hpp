// The reference writer's float arithmetic, written once for any vector type
// with +, -, * and a static splat(float), so that each lane of every kernel
// goes through exactly the reference's sequence of float operations: the
// colour conversion, the chroma average and the forward DCT. Included by the kernel files alone, each of
// which defines its vector type in its own unnamed namespace, so
// that no instance is shared between files built for different CPUs.
#pragma once

namespace tavrel::internal {
namespace {

// One lane of R, G and B (0 to 255, as floats) to Y (less 128), Cb and Cr.
template <class V>
inline void jpeg_ycbcr(V r, V g, V b, V &y, V &cb, V &cr) {
    y = V::splat(0.29900f) * r + V::splat(0.58700f) * g + V::splat(0.11400f) * b - V::splat(128.0f);
    cb = V::splat(-0.16874f) * r - V::splat(0.33126f) * g + V::splat(0.50000f) * b;
    cr = V::splat(0.50000f) * r - V::splat(0.41869f) * g - V::splat(0.08131f) * b;
}

// The mean of a 2 x 2 square of chroma samples, summed in the reference's
// order: upper left, upper right, lower left, lower right.
template <class V>
inline V jpeg_average4(V upper_left, V upper_right, V lower_left, V lower_right) {
    return (upper_left + upper_right + lower_left + lower_right) * V::splat(0.25f);
}

// The forward DCT of 8 values (the AAN butterfly, scaled later by the
// quantisation factors).
template <class V>
inline void jpeg_dct8(V &d0, V &d1, V &d2, V &d3, V &d4, V &d5, V &d6, V &d7) {
    const V tmp0 = d0 + d7, tmp7 = d0 - d7;
    const V tmp1 = d1 + d6, tmp6 = d1 - d6;
    const V tmp2 = d2 + d5, tmp5 = d2 - d5;
    const V tmp3 = d3 + d4, tmp4 = d3 - d4;

    // Even part.
    const V tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const V tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    d0 = tmp10 + tmp11;
    d4 = tmp10 - tmp11;
    const V z1 = (tmp12 + tmp13) * V::splat(0.707106781f);
    d2 = tmp13 + z1;
    d6 = tmp13 - z1;

    // Odd part.
    const V odd10 = tmp4 + tmp5, odd11 = tmp5 + tmp6, odd12 = tmp6 + tmp7;
    const V z5 = (odd10 - odd12) * V::splat(0.382683433f);
    const V z2 = odd10 * V::splat(0.541196100f) + z5;
    const V z4 = odd12 * V::splat(1.306562965f) + z5;
    const V z3 = odd11 * V::splat(0.707106781f);
    const V z11 = tmp7 + z3, z13 = tmp7 - z3;
    d5 = z13 + z2;
    d3 = z13 - z2;
    d1 = z11 + z4;
    d7 = z11 - z4;
}

}  // namespace
}  // namespace tavrel::internal
