/* The vpxs_ adapter over libvpx: see rc_codec/vpxs.h for the contract. */
#include "rc_codec/vpxs.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

struct vpxs_enc {
    vpx_codec_ctx_t ctx;
    vpx_image_t *img;
    unsigned width;
    unsigned height;
    uint8_t *out;
    size_t out_cap;
    vpx_codec_enc_cfg_t cfg; /* kept so that later changes resend the whole configuration */
};

struct vpxs_dec {
    vpx_codec_ctx_t ctx;
};

static size_t half_up(size_t v) { return (v + 1) / 2; }

vpxs_enc *vpxs_enc_new(unsigned width, unsigned height, int bitrate_kbps, int cpu_used,
                       int max_intra_bitrate_pct, int fps, int screen_content, int max_q) {
    if (bitrate_kbps < 0) return NULL; /* would wrap to a huge unsigned rate */
    vpxs_enc *s = calloc(1, sizeof *s);
    if (!s) return NULL;
    s->width = width;
    s->height = height;

    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &s->cfg, 0) != VPX_CODEC_OK) {
        free(s);
        return NULL;
    }
    s->cfg.g_w = width;
    s->cfg.g_h = height;
    s->cfg.g_timebase.num = 1;
    s->cfg.g_timebase.den = fps > 0 ? fps : 30;
    s->cfg.rc_target_bitrate = (unsigned)bitrate_kbps;
    s->cfg.g_error_resilient = 1;
    s->cfg.g_lag_in_frames = 0;
    s->cfg.rc_dropframe_thresh = 30;
    s->cfg.g_threads = 1;
    s->cfg.rc_end_usage = VPX_CBR;
    s->cfg.rc_min_quantizer = 2;
    s->cfg.rc_max_quantizer = (max_q >= 2 && max_q <= 63) ? (unsigned)max_q : 63;
    s->cfg.rc_buf_sz = 600;
    s->cfg.rc_buf_initial_sz = 300;
    s->cfg.rc_buf_optimal_sz = 400;

    if (vpx_codec_enc_init(&s->ctx, vpx_codec_vp8_cx(), &s->cfg, 0) != VPX_CODEC_OK) {
        free(s);
        return NULL;
    }
    vpx_codec_control(&s->ctx, VP8E_SET_CPUUSED, cpu_used);
    vpx_codec_control(&s->ctx, VP8E_SET_STATIC_THRESHOLD, 1u);
    if (screen_content > 0)
        vpx_codec_control(&s->ctx, VP8E_SET_SCREEN_CONTENT_MODE, (unsigned)screen_content);
    if (max_intra_bitrate_pct > 0)
        vpx_codec_control(&s->ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, (unsigned)max_intra_bitrate_pct);

    s->img = vpx_img_alloc(NULL, VPX_IMG_FMT_I420, width, height, 1);
    if (!s->img) {
        vpx_codec_destroy(&s->ctx);
        free(s);
        return NULL;
    }
    return s;
}

int vpxs_enc_set_bitrate(vpxs_enc *s, int kbps) {
    if (!s || kbps <= 0) return -1;
    unsigned old = s->cfg.rc_target_bitrate;
    if (old == (unsigned)kbps) return 0;
    s->cfg.rc_target_bitrate = (unsigned)kbps;
    if (vpx_codec_enc_config_set(&s->ctx, &s->cfg) != VPX_CODEC_OK) {
        /* Keep the copy equal to what libvpx runs with, so a retry is not
         * mistaken for "unchanged". */
        s->cfg.rc_target_bitrate = old;
        return -2;
    }
    return 0;
}

int vpxs_enc_set_max_q(vpxs_enc *s, int q) {
    if (!s || q < 2 || q > 63) return -1;
    unsigned old = s->cfg.rc_max_quantizer, old_min = s->cfg.rc_min_quantizer;
    if (old == (unsigned)q) return 0;
    s->cfg.rc_max_quantizer = (unsigned)q;
    if (s->cfg.rc_min_quantizer > (unsigned)q) s->cfg.rc_min_quantizer = (unsigned)q;
    if (vpx_codec_enc_config_set(&s->ctx, &s->cfg) != VPX_CODEC_OK) {
        s->cfg.rc_max_quantizer = old;
        s->cfg.rc_min_quantizer = old_min;
        return -2;
    }
    return 0;
}

int vpxs_enc_set_min_q(vpxs_enc *s, int q) {
    if (!s || q < 2 || q > 63) return -1;
    unsigned want = (unsigned)q < s->cfg.rc_max_quantizer ? (unsigned)q : s->cfg.rc_max_quantizer;
    unsigned old = s->cfg.rc_min_quantizer;
    if (old == want) return 0;
    s->cfg.rc_min_quantizer = want;
    if (vpx_codec_enc_config_set(&s->ctx, &s->cfg) != VPX_CODEC_OK) {
        s->cfg.rc_min_quantizer = old;
        return -2;
    }
    return 0;
}

int vpxs_enc_last_qp(vpxs_enc *s) {
    if (!s) return -1;
    int q = -1;
    if (vpx_codec_control(&s->ctx, VP8E_GET_LAST_QUANTIZER_64, &q) != VPX_CODEC_OK) return -1;
    return q;
}

static void copy_plane_in(uint8_t *dst, int dst_stride, const uint8_t *src, size_t row_bytes,
                          size_t rows) {
    for (size_t r = 0; r < rows; ++r) memcpy(dst + r * (size_t)dst_stride, src + r * row_bytes, row_bytes);
}

int vpxs_enc_frame(vpxs_enc *s, const uint8_t *i420, int64_t pts, int force_keyframe,
                   const uint8_t **out, size_t *out_len, int *out_keyframe) {
    if (!s || !i420 || !out || !out_len || !out_keyframe) return -1;
    *out = NULL;
    *out_len = 0;
    *out_keyframe = 0;

    if (s->height > 0) {
        size_t w = s->width, h = s->height, cw = half_up(w), ch = half_up(h);
        const uint8_t *u = i420 + w * h;
        const uint8_t *v = u + cw * ch;
        copy_plane_in(s->img->planes[VPX_PLANE_Y], s->img->stride[VPX_PLANE_Y], i420, w, h);
        copy_plane_in(s->img->planes[VPX_PLANE_U], s->img->stride[VPX_PLANE_U], u, cw, ch);
        copy_plane_in(s->img->planes[VPX_PLANE_V], s->img->stride[VPX_PLANE_V], v, cw, ch);
    }

    vpx_enc_frame_flags_t flags = force_keyframe ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&s->ctx, s->img, pts, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) return -1;

    vpx_codec_iter_t iter = NULL;
    const vpx_codec_cx_pkt_t *pkt;
    while ((pkt = vpx_codec_get_cx_data(&s->ctx, &iter)) != NULL) {
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        size_t sz = pkt->data.frame.sz;
        if (s->out_cap < sz) {
            free(s->out);
            s->out = malloc(sz);
            if (!s->out) {
                s->out_cap = 0;
                return -3;
            }
            s->out_cap = sz;
        }
        memcpy(s->out, pkt->data.frame.buf, sz);
        *out = s->out;
        *out_len = sz;
        *out_keyframe = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) ? 1 : 0;
        return 0;
    }
    return 1;
}

void vpxs_enc_free(vpxs_enc *s) {
    if (!s) return;
    vpx_img_free(s->img);
    vpx_codec_destroy(&s->ctx);
    free(s->out);
    free(s);
}

vpxs_dec *vpxs_dec_new(void) {
    vpxs_dec *s = calloc(1, sizeof *s);
    if (!s) return NULL;
    if (vpx_codec_dec_init(&s->ctx, vpx_codec_vp8_dx(), NULL, 0) != VPX_CODEC_OK) {
        free(s);
        return NULL;
    }
    return s;
}

static void copy_plane_out(uint8_t *dst, size_t row_bytes, size_t rows, const uint8_t *src,
                           int src_stride) {
    for (size_t r = 0; r < rows; ++r) memcpy(dst + r * row_bytes, src + r * (size_t)src_stride, row_bytes);
}

int vpxs_dec_frame(vpxs_dec *s, const uint8_t *data, size_t len, uint8_t *out, size_t cap,
                   unsigned *out_w, unsigned *out_h) {
    if (!s || (!data && len > 0) || (!out && cap > 0) || !out_w || !out_h || len > UINT_MAX) return -1;
    if (vpx_codec_decode(&s->ctx, data, (unsigned)len, NULL, 0) != VPX_CODEC_OK) return -1;

    vpx_codec_iter_t iter = NULL;
    vpx_image_t *img = vpx_codec_get_frame(&s->ctx, &iter);
    if (!img) return -2;
    if (img->fmt != VPX_IMG_FMT_I420) return -1; /* VP8 only makes I420; never trust a layout we do not copy */

    size_t w = img->d_w, h = img->d_h, cw = half_up(w), ch = half_up(h);
    size_t need = w * h + ch * 2 * cw;
    if (need > cap) return -3;
    copy_plane_out(out, w, h, img->planes[VPX_PLANE_Y], img->stride[VPX_PLANE_Y]);
    copy_plane_out(out + w * h, cw, ch, img->planes[VPX_PLANE_U], img->stride[VPX_PLANE_U]);
    copy_plane_out(out + w * h + cw * ch, cw, ch, img->planes[VPX_PLANE_V], img->stride[VPX_PLANE_V]);
    *out_w = img->d_w;
    *out_h = img->d_h;
    return 0;
}

void vpxs_dec_free(vpxs_dec *s) {
    if (!s) return;
    vpx_codec_destroy(&s->ctx);
    free(s);
}
