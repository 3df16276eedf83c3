/* The thin C adapter over libvpx (VP8 only): configures libvpx once, copies
 * planes in and out, and turns libvpx's results into small integer codes.
 * Nothing outside rc-codec calls libvpx; the rc_codec C++ types wrap these.
 *
 * A state is used by one thread at a time. Every function accepts a null
 * state and fails (or does nothing, for the _free functions). */
#ifndef RC_CODEC_VPXS_H
#define RC_CODEC_VPXS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vpxs_enc vpxs_enc;
typedef struct vpxs_dec vpxs_dec;

/* Real-time CBR VP8 encoder of width x height at bitrate_kbps, one thread,
 * time base 1/fps (fps <= 0 means 30); max_q outside 2..63 means 63;
 * screen_content and max_intra_bitrate_pct are applied only when above 0.
 * Returns null on any failure (a negative bitrate among them), leaving
 * nothing allocated. */
vpxs_enc *vpxs_enc_new(unsigned width, unsigned height, int bitrate_kbps, int cpu_used,
                       int max_intra_bitrate_pct, int fps, int screen_content, int max_q);

/* 0 done or unchanged; -1 null state or kbps <= 0; -2 libvpx refused. */
int vpxs_enc_set_bitrate(vpxs_enc *s, int kbps);

/* 0 done or unchanged; -1 null state or q outside 2..63; -2 libvpx refused.
 * A floor above the new ceiling comes down with it. */
int vpxs_enc_set_max_q(vpxs_enc *s, int q);

/* The quantizer floor, at most the ceiling (a higher q is taken as the
 * ceiling). 0 done or unchanged; -1 null state or q outside 2..63; -2 libvpx
 * refused. */
int vpxs_enc_set_min_q(vpxs_enc *s, int q);

/* The last frame's quantizer on libvpx's 0..63 scale; -1 for a null state or
 * a failed query. */
int vpxs_enc_last_qp(vpxs_enc *s);

/* Encodes one packed I420 picture of the encoder's size (Y, then U, then V,
 * rows without gaps). pts counts time-base units, i.e. frames at 1/fps.
 * 0: frame produced, *out, *out_len and *out_keyframe set; *out stays owned by the
 *    state and is overwritten by the next call.
 * 1: no frame (rate control skipped it): *out_len 0, *out_keyframe 0.
 * -1: encode error (or null arguments); -3: output buffer allocation failed. */
int vpxs_enc_frame(vpxs_enc *s, const uint8_t *i420, int64_t pts, int force_keyframe,
                   const uint8_t **out, size_t *out_len, int *out_keyframe);

void vpxs_enc_free(vpxs_enc *s);

vpxs_dec *vpxs_dec_new(void);

/* Decodes one compressed frame and writes its first picture as packed I420
 * into out, which holds cap bytes.
 * 0 picture written (*out_w, *out_h set); -1 decode error; -2 no picture came
 * out; -3 cap is smaller than the picture's packed I420 size. */
int vpxs_dec_frame(vpxs_dec *s, const uint8_t *data, size_t len, uint8_t *out, size_t cap,
                   unsigned *out_w, unsigned *out_h);

void vpxs_dec_free(vpxs_dec *s);

#ifdef __cplusplus
}
#endif

#endif /* RC_CODEC_VPXS_H */
