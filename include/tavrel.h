/*
 * tavrel: compose image files into a new image file.
 *
 * Inputs are JPEG, PNG or BMP files, recognised by their first bytes, never
 * by their names. The output format follows the output path's extension
 * ("jpg", "jpeg", "png", "bmp", any case); without one, or with one the
 * library does not write ("x.gif"), it is the format of the input loaded
 * last, written under the name as given. Every result is defined to the
 * byte: the same call gives the same file on every machine.
 *
 * Each operation returns 1 when the output file was written and 0 on any
 * failure; after a failure tavrel_last_error() tells why, after a success it
 * is empty. A failed call leaves any file at the output path as it was. An
 * output path may name one of the inputs: inputs are read whole first.
 *
 * Reasons: after a call fails with "cannot read" or "cannot write", errno
 * holds the system's reason for that failure (ENOENT, EACCES, EISDIR,
 * ENOSPC, EFBIG, EPIPE, ...). Beside the system's own: ENODATA for an empty
 * input; EFBIG for an input over 2 GiB or an output too large for its
 * format; EACCES for a link or file in a shared sticky folder that is
 * neither the caller's nor the folder owner's, which is never followed or
 * written. errno means nothing after other failures or after a success.
 *
 * Writing: an output is replaced whole, never seen half-written. SIGPIPE
 * and SIGXFSZ raised by the library's writes are held back from the calling
 * thread and taken, so the call fails (EPIPE, EFBIG) instead of ending the
 * host; one the host had pending before the call stays pending. A FIFO
 * output with no reader, or a FIFO input with no writer, blocks the call,
 * as fopen would.
 *
 * Threads: the library starts none and keeps one message buffer for the
 * whole process, so a host that calls it from several threads serialises
 * its calls, reads of tavrel_last_error() included.
 *
 * Ownership: the library never keeps or changes the strings and arrays it is
 * given; it frees everything it allocates before each call returns.
 *
 * Stack: each call needs at most 32 KiB of the calling thread's stack, so
 * a thread made with a stack of that size or more runs any call.
 */
#ifndef TAVREL_H
#define TAVREL_H

#if defined(__GNUC__)
#define TAVREL_API __attribute__((visibility("default")))
#else
#define TAVREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Empties the last-error text. Optional, allocates nothing; always 1. */
TAVREL_API int tavrel_init(void);

/* Empties the last-error text. Optional; the library stays usable. */
TAVREL_API void tavrel_cleanup(void);

/*
 * The message of the last failed call, or "" after a success. Never NULL.
 * The text belongs to the library and stays as it is until the next call
 * into it; copy it to keep it.
 */
TAVREL_API const char *tavrel_last_error(void);

/*
 * Mixes two images channel by channel, alpha included:
 * out = b * weight + a * (1 - weight), rounded half up. The output is as
 * wide as the wider input and as tall as the taller; where an input does
 * not reach, its channels count as 0. weight is limited to [0, 1].
 */
TAVREL_API int tavrel_blend(const char *path_a, const char *path_b,
                            const char *out_path, float weight);

/*
 * Composites top over base (straight alpha, source over) with its top-left
 * pixel at column x, row y of the base, its alpha scaled by opacity
 * (limited to [0, 1]). The output grows right and down to hold the whole
 * top image, never left or up: parts at negative positions are cut away.
 */
TAVREL_API int tavrel_overlay(const char *base_path, const char *top_path,
                              const char *out_path, int x, int y,
                              float opacity);

/*
 * Joins images[0 .. count-1] side by side (direction 0) or stacked
 * (direction 1), unscaled, tops or left edges aligned. Uncovered area is
 * transparent black.
 */
TAVREL_API int tavrel_concat(const char *const *images, int count,
                             const char *out_path, int direction);

/*
 * Lays images[0 .. count-1] into a grid of `columns` square cells per row,
 * each cell_size pixels wide. An image larger than its cell is shrunk by
 * nearest-neighbour sampling, keeping its aspect ratio; none is enlarged.
 * Each is centred in its cell; empty area is transparent black.
 */
TAVREL_API int tavrel_grid(const char *const *images, int count,
                           const char *out_path, int columns, int cell_size);

#ifdef __cplusplus
}
#endif

#endif /* TAVREL_H */
