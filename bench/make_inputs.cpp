// Makes the inputs of the end-to-end benchmark, from real photographs or,
// where none are at hand, photo-like pictures painted here.
//
//   make_inputs DIR --photos P0 .. P9 --logo LOGO [--batch]
//   make_inputs DIR [--batch]
//
// With photos (ten pictures of at least 2000 x 1500) and a logo (RGBA with
// soft alpha), writes into DIR, skipping files already there:
//   strip_0.jpg .. strip_7.jpg     2000 x 1500 centre crops of P0 .. P7
//   pair_a.jpg, pair_b.jpg         4000 x 3000 mosaics of four centre crops,
//                                  of P0 .. P3 and of P6 .. P9
//   badge.png                      the logo fitted into 1200 x 800, centred,
//                                  with transparent margins
//   sheet_000.jpg .. sheet_099.jpg 1600 x 1200 crops, ten different ones of
//                                  each photo
//   watermark/photo_000.jpg ..     640 x 480 pictures, crops of 1280 x 960 to
//     watermark/photo_199.jpg      1920 x 1440 shrunk, twenty of each photo
//   watermark/logo.png             the logo fitted into 160 x 60, centred,
//                                  with transparent margins
//   big_00.jpg .. big_15.jpg       4000 x 3000 mosaics of four 2000 x 1500
//                                  crops each, no two mosaics alike: the
//                                  sixteen-photo stacked concat's inputs
// With --batch, also the batch benchmark's many small photos, all 800 x 600,
// crops of 1600 x 1200 to 2000 x 1500 shrunk (or painted), none the same:
//   batch/photos/photo_0000.jpg .. photo_0999.jpg
//   batch/sheets/folder_000/photo_00.jpg .. folder_099/photo_19.jpg
// Without, the same files from painted pictures (the watermark's photos
// painted at 640 x 480): smooth light and colour
// fields, shapes with hard and soft edges, and sensor-like grain, so that
// JPEG sizes and decode times are those of photos rather than of flat test
// cards, and the badge a painted picture with a soft-edged alpha. Every JPEG
// is written at quality 90, with 4:2:0 chroma.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

namespace {

std::uint32_t mix32(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352dU;
    h ^= h >> 15;
    h *= 0x846ca68bU;
    h ^= h >> 16;
    return h;
}

// A value in [0, 1) fixed by a lattice point and a seed.
double lattice(std::int32_t x, std::int32_t y, std::uint32_t seed) {
    const std::uint32_t h = mix32(std::uint32_t(x) * 0x9e3779b1U ^ mix32(std::uint32_t(y) + seed));
    return h * (1.0 / 4294967296.0);
}

// Smooth value noise with a feature size of `scale` pixels.
double smooth(double x, double y, double scale, std::uint32_t seed) {
    x /= scale;
    y /= scale;
    const double fx = std::floor(x), fy = std::floor(y);
    const auto ix = std::int32_t(fx), iy = std::int32_t(fy);
    double tx = x - fx, ty = y - fy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const double top = lattice(ix, iy, seed) * (1 - tx) + lattice(ix + 1, iy, seed) * tx;
    const double bottom = lattice(ix, iy + 1, seed) * (1 - tx) + lattice(ix + 1, iy + 1, seed) * tx;
    return top * (1 - ty) + bottom * ty;
}

// Octaves of value noise, in [0, 1).
double field(double x, double y, double scale, std::uint32_t seed) {
    double sum = 0, weight = 0, w = 1;
    for (int octave = 0; octave < 4; ++octave, scale /= 2.3, w *= 0.5) {
        sum += w * smooth(x, y, scale, seed + 7919U * octave);
        weight += w;
    }
    return sum / weight;
}

unsigned char to_byte(double v) { return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<unsigned char>(v + 0.5); }

struct shape {
    double cx, cy, rx, ry;  // an ellipse, or a rectangle when `box`
    double r, g, b;
    bool box;
};

// Paints rows [first, last) of one photo-like RGBA image, alpha 255.
void paint_rows(int w, int h, std::uint32_t seed, const std::vector<shape> &shapes, int first, int last,
                unsigned char *pixels) {
    const double side = std::max(w, h);
    const double sky[3] = {60 + 150 * lattice(1, 2, seed), 80 + 150 * lattice(3, 4, seed), 120 + 120 * lattice(5, 6, seed)};
    const double ground[3] = {40 + 120 * lattice(7, 8, seed), 30 + 110 * lattice(9, 10, seed), 20 + 80 * lattice(11, 12, seed)};
    for (int y = first; y < last; ++y) {
        const double t = double(y) / h;
        for (int x = 0; x < w; ++x) {
            const double light = 0.55 + 0.9 * (field(x, y, side / 3, seed) - 0.5);
            const double tint = field(x, y, side / 8, seed + 17) - 0.5;
            // Fine texture, stronger where a slow field says so, as foliage
            // or fabric would be beside sky.
            const double busy = std::clamp((smooth(x, y, side / 5, seed + 23) - 0.3) * 2.5, 0.0, 1.0);
            const double texture = busy * 70 * (smooth(x, y, 2.5, seed + 29) + 0.6 * smooth(x, y, 7, seed + 37) - 0.8);
            const double shade = 0.7 + 0.5 * smooth(x, y, 60, seed + 31);
            double c[3];
            for (int k = 0; k < 3; ++k) c[k] = (sky[k] * (1 - t) + ground[k] * t) * light + texture;
            c[0] += 50 * tint;
            c[2] -= 50 * tint;
            for (const shape &s : shapes) {
                const double dx = (x - s.cx) / s.rx, dy = (y - s.cy) / s.ry;
                if (std::abs(dx) >= 1 || std::abs(dy) >= 1) continue;
                double cover = 1;  // a box: a hard edge
                if (!s.box) cover = std::clamp((1.0 - std::sqrt(dx * dx + dy * dy)) * 8, 0.0, 1.0);  // soft
                c[0] = c[0] * (1 - cover) + (s.r * shade + texture) * cover;
                c[1] = c[1] * (1 - cover) + (s.g * shade + texture) * cover;
                c[2] = c[2] * (1 - cover) + (s.b * shade + texture) * cover;
            }
            // Grain: sensor noise per pixel and channel.
            const std::uint32_t grain = mix32(std::uint32_t(y) * 0x01000193U ^ std::uint32_t(x) * 0x9e3779b1U ^ seed);
            unsigned char *px = pixels + (std::size_t(y) * w + x) * 4;
            for (int k = 0; k < 3; ++k) px[k] = to_byte(c[k] + double(int(grain >> (8 * k) & 31) - 16) * 0.5);
            px[3] = 255;
        }
    }
}

// One photo-like image, painted in bands on every core.
std::vector<unsigned char> photo(int w, int h, std::uint32_t seed) {
    const double side = std::max(w, h);
    std::vector<shape> shapes;
    for (int k = 0; k < 24; ++k) {
        const auto q = [&](int n) { return lattice(k, 100 + n, seed); };
        shapes.push_back({q(0) * w, q(1) * h, (0.02 + 0.12 * q(2)) * side, (0.02 + 0.12 * q(3)) * side,
                          255 * q(4), 255 * q(5), 255 * q(6), q(7) < 0.4});
    }
    std::vector<unsigned char> pixels(std::size_t(w) * h * 4);
    const int bands = int(std::max(1U, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (int b = 0; b < bands; ++b)
        workers.emplace_back(paint_rows, w, h, seed, std::cref(shapes), int(std::int64_t(h) * b / bands),
                             int(std::int64_t(h) * (b + 1) / bands), pixels.data());
    for (std::thread &t : workers) t.join();
    return pixels;
}

// A picture with a soft-edged alpha: opaque in the middle, fading to fully
// transparent well inside its borders, as a logo or cut-out would.
std::vector<unsigned char> badge(int w, int h, std::uint32_t seed) {
    std::vector<unsigned char> pixels = photo(w, h, seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = (x - w / 2.0) / (w * 0.42), dy = (y - h / 2.0) / (h * 0.42);
            const double d = std::sqrt(dx * dx + dy * dy);
            const double wobble = 0.08 * (field(x, y, 90, seed + 5) - 0.5);
            const double a = std::clamp((1.0 - d + wobble) / 0.25, 0.0, 1.0);
            pixels[(std::size_t(y) * w + x) * 4 + 3] = to_byte(255 * a);
        }
    return pixels;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct rgba_picture {
    int w = 0, h = 0;
    std::vector<unsigned char> pixels;
};

// Writes `path` (PNG for .png, else JPEG at quality 90) from what `paint`
// gives, unless the file is there already.
template <class Paint>
bool make(const std::string &path, Paint paint) {
    if (exists(path)) return true;
    const std::string partial = path + ".part";
    const rgba_picture p = paint();
    const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    const int ok = p.pixels.empty() ? 0
                   : png            ? stbi_write_png(partial.c_str(), p.w, p.h, 4, p.pixels.data(), p.w * 4)
                                    : stbi_write_jpg(partial.c_str(), p.w, p.h, 4, p.pixels.data(), 90);
    if (!ok || std::rename(partial.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "make_inputs: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

rgba_picture painted(int w, int h, std::uint32_t seed, bool soft) {
    return {w, h, soft ? badge(w, h, seed) : photo(w, h, seed)};
}

rgba_picture load(const char *path) {
    rgba_picture p;
    int channels = 0;
    unsigned char *pixels = stbi_load(path, &p.w, &p.h, &channels, 4);
    if (!pixels) {
        std::fprintf(stderr, "make_inputs: cannot decode %s\n", path);
        return {};
    }
    p.pixels.assign(pixels, pixels + std::size_t(p.w) * p.h * 4);
    stbi_image_free(pixels);
    return p;
}

// The w x h part of `src` whose top left corner is at (x, y), drawn into
// `dst` at (dx, dy).
void copy_part(const rgba_picture &src, int x, int y, int w, int h, rgba_picture &dst, int dx, int dy) {
    for (int r = 0; r < h; ++r)
        std::copy_n(&src.pixels[(std::size_t(y + r) * src.w + x) * 4], std::size_t(w) * 4,
                    &dst.pixels[(std::size_t(dy + r) * dst.w + dx) * 4]);
}

rgba_picture blank(int w, int h) { return {w, h, std::vector<unsigned char>(std::size_t(w) * h * 4)}; }

rgba_picture centre_crop(const rgba_picture &src, int w, int h) {
    rgba_picture out = blank(w, h);
    copy_part(src, (src.w - w) / 2, (src.h - h) / 2, w, h, out, 0, 0);
    return out;
}

// `logo` scaled to fit w x h whole, centred on a transparent w x h picture.
// Each output pixel averages the source pixels whose centres fall in its
// footprint, colours weighted by their alpha, so that soft edges stay soft.
rgba_picture fitted(const rgba_picture &logo, int w, int h) {
    rgba_picture out = blank(w, h);
    const double scale = std::min(double(w) / logo.w, double(h) / logo.h);
    const int fw = std::max(1, int(logo.w * scale)), fh = std::max(1, int(logo.h * scale));
    const int ox = (w - fw) / 2, oy = (h - fh) / 2;
    for (int y = 0; y < fh; ++y) {
        const int y0 = int(double(y) * logo.h / fh), y1 = std::max(y0 + 1, int(double(y + 1) * logo.h / fh));
        for (int x = 0; x < fw; ++x) {
            const int x0 = int(double(x) * logo.w / fw), x1 = std::max(x0 + 1, int(double(x + 1) * logo.w / fw));
            double sum[4] = {0, 0, 0, 0};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx) {
                    const unsigned char *p = &logo.pixels[(std::size_t(sy) * logo.w + sx) * 4];
                    for (int k = 0; k < 3; ++k) sum[k] += double(p[k]) * p[3];
                    sum[3] += p[3];
                }
            unsigned char *q = &out.pixels[(std::size_t(oy + y) * w + ox + x) * 4];
            for (int k = 0; k < 3; ++k) q[k] = sum[3] > 0 ? to_byte(sum[k] / sum[3]) : 0;
            q[3] = to_byte(sum[3] / (double(x1 - x0) * (y1 - y0)));
        }
    }
    return out;
}

// The cw x ch part of `src` at (x, y) shrunk to w x h, each output pixel
// the plain average of the source pixels whose centres fall in its
// footprint: as a camera's or an editor's downscale would leave it.
rgba_picture shrunk(const rgba_picture &src, int x, int y, int cw, int ch, int w, int h) {
    rgba_picture out = blank(w, h);
    for (int oy = 0; oy < h; ++oy) {
        const int y0 = y + oy * ch / h, y1 = y + (oy + 1) * ch / h;
        for (int ox = 0; ox < w; ++ox) {
            const int x0 = x + ox * cw / w, x1 = x + (ox + 1) * cw / w;
            double sum[4] = {0, 0, 0, 0};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx)
                    for (int k = 0; k < 4; ++k) sum[k] += src.pixels[(std::size_t(sy) * src.w + sx) * 4 + k];
            const double n = double(x1 - x0) * (y1 - y0);
            for (int k = 0; k < 4; ++k) out.pixels[(std::size_t(oy) * w + ox) * 4 + k] = to_byte(sum[k] / n);
        }
    }
    return out;
}

// The sixteen-photo stacked concat's inputs: picture(k) gives the k-th.
template <class Picture>
bool big_mosaics(const std::string &dir, Picture picture) {
    bool ok = true;
    for (int k = 0; ok && k < 16; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "/big_%02d.jpg", k);
        ok = make(dir + name, [&] { return picture(k); });
    }
    return ok;
}

// The watermark loop's inputs: many small photos and one small logo.
bool watermark_photos(const std::string &dir, const std::vector<rgba_picture> &photos, const rgba_picture &logo) {
    mkdir((dir + "/watermark").c_str(), 0777);
    bool ok = make(dir + "/watermark/logo.png", [&] { return fitted(logo, 160, 60); });
    for (int k = 0; ok && k < 200; ++k) {
        char name[40];
        std::snprintf(name, sizeof name, "/watermark/photo_%03d.jpg", k);
        ok = make(dir + name, [&] {
            const rgba_picture &src = photos[k % 10];
            // Crops 2 to 3 times the output's size, their corners spread
            // over the room each leaves.
            const int i = k / 10, f4 = 8 + i % 5, cw = 160 * f4, ch = 120 * f4;
            return shrunk(src, (src.w - cw) * (i * 7 % 20) / 19, (src.h - ch) * (i * 3 % 20) / 19, cw, ch, 640, 480);
        });
    }
    return ok;
}

bool from_photos(const std::string &dir, const std::vector<rgba_picture> &photos, const rgba_picture &logo) {
    bool ok = true;
    for (int k = 0; ok && k < 8; ++k)
        ok = make(dir + "/strip_" + std::to_string(k) + ".jpg", [&] { return centre_crop(photos[k], 2000, 1500); });
    for (int pair = 0; ok && pair < 2; ++pair)
        ok = make(dir + (pair == 0 ? "/pair_a.jpg" : "/pair_b.jpg"), [&] {
            rgba_picture mosaic = blank(4000, 3000);
            for (int q = 0; q < 4; ++q) {
                const rgba_picture &src = photos[pair * 6 + q];
                copy_part(src, (src.w - 2000) / 2, (src.h - 1500) / 2, 2000, 1500, mosaic, 2000 * (q % 2),
                          1500 * (q / 2));
            }
            return mosaic;
        });
    ok = ok && make(dir + "/badge.png", [&] { return fitted(logo, 1200, 800); });
    // Ten crops of each photo, their corners spread over the room it leaves.
    for (int k = 0; ok && k < 100; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "/sheet_%03d.jpg", k);
        ok = make(dir + name, [&] {
            const rgba_picture &src = photos[k % 10];
            const int i = k / 10;
            rgba_picture crop = blank(1600, 1200);
            copy_part(src, (src.w - 1600) * i / 9, (src.h - 1200) * (i * 7 % 10) / 9, 1600, 1200, crop, 0, 0);
            return crop;
        });
    }
    ok = ok && big_mosaics(dir, [&](int k) {
        rgba_picture mosaic = blank(4000, 3000);
        for (int q = 0; q < 4; ++q) {
            const rgba_picture &src = photos[(k + 3 * q) % 10];
            // Corners spread over the room each photo leaves, so that the
            // mosaics that share a photo show different parts of it.
            copy_part(src, (src.w - 2000) * ((k + q) % 4) / 3, (src.h - 1500) * ((k / 4 + q) % 4) / 3, 2000, 1500,
                      mosaic, 2000 * (q % 2), 1500 * (q / 2));
        }
        return mosaic;
    });
    return ok && watermark_photos(dir, photos, logo);
}

bool painted_inputs(const std::string &dir) {
    bool ok = make(dir + "/pair_a.jpg", [] { return painted(4000, 3000, 1, false); }) &&
              make(dir + "/pair_b.jpg", [] { return painted(4000, 3000, 2, false); }) &&
              make(dir + "/badge.png", [] { return painted(1200, 800, 3, true); });
    for (int k = 0; ok && k < 8; ++k)
        ok = make(dir + "/strip_" + std::to_string(k) + ".jpg", [k] { return painted(2000, 1500, 10 + k, false); });
    for (int k = 0; ok && k < 100; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "/sheet_%03d.jpg", k);
        ok = make(dir + name, [k] { return painted(1600, 1200, 100 + k, false); });
    }
    ok = ok && big_mosaics(dir, [](int k) { return painted(4000, 3000, 200 + k, false); });
    mkdir((dir + "/watermark").c_str(), 0777);
    ok = ok && make(dir + "/watermark/logo.png", [] { return painted(160, 60, 4, true); });
    for (int k = 0; ok && k < 200; ++k) {
        char name[40];
        std::snprintf(name, sizeof name, "/watermark/photo_%03d.jpg", k);
        ok = make(dir + name, [k] { return painted(640, 480, 1000 + k, false); });
    }
    return ok;
}

// The batch benchmark's photos: picture(k) gives the k-th, the first 1000
// loose, the next 2000 twenty to a folder.
template <class Picture>
bool batch_photos(const std::string &dir, Picture picture) {
    for (const char *sub : {"/batch", "/batch/photos", "/batch/sheets"}) mkdir((dir + sub).c_str(), 0777);
    bool ok = true;
    for (int k = 0; ok && k < 1000; ++k) {
        char name[48];
        std::snprintf(name, sizeof name, "/batch/photos/photo_%04d.jpg", k);
        ok = make(dir + name, [&] { return picture(k); });
    }
    for (int folder = 0; ok && folder < 100; ++folder) {
        char name[48];
        std::snprintf(name, sizeof name, "/batch/sheets/folder_%03d", folder);
        mkdir((dir + name).c_str(), 0777);
        for (int k = 0; ok && k < 20; ++k) {
            char file[64];
            std::snprintf(file, sizeof file, "%s/photo_%02d.jpg", name, k);
            ok = make(dir + file, [&] { return picture(1000 + folder * 20 + k); });
        }
    }
    return ok;
}

rgba_picture batch_crop(const std::vector<rgba_picture> &photos, int k) {
    const rgba_picture &src = photos[k % 10];
    const int i = k / 10, f = 8 + i % 3, cw = 200 * f, ch = 150 * f;
    return shrunk(src, (src.w - cw) * (i * 7 % 20) / 19, (src.h - ch) * (i * 3 % 20) / 19, cw, ch, 800, 600);
}

int usage() {
    std::fprintf(stderr, "usage: make_inputs DIR [--photos P0 .. P9 --logo LOGO] [--batch]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    const bool batch = argc > 2 && std::string(argv[argc - 1]) == "--batch";
    if (batch) --argc;
    if (argc != 2 && argc != 15) return usage();
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0777);
    if (argc == 2)
        return painted_inputs(dir) &&
                       (!batch || batch_photos(dir, [](int k) { return painted(800, 600, 5000 + k, false); }))
                   ? 0
                   : 1;
    if (std::string(argv[2]) != "--photos" || std::string(argv[13]) != "--logo") return usage();
    std::vector<rgba_picture> photos;
    for (int k = 3; k < 13; ++k) {
        photos.push_back(load(argv[k]));
        if (photos.back().w < 2000 || photos.back().h < 1500) {
            std::fprintf(stderr, "make_inputs: %s is smaller than 2000 x 1500\n", argv[k]);
            return 1;
        }
    }
    const rgba_picture logo = load(argv[14]);
    if (logo.pixels.empty()) return 1;
    return from_photos(dir, photos, logo) &&
                   (!batch || batch_photos(dir, [&](int k) { return batch_crop(photos, k); }))
               ? 0
               : 1;
}
