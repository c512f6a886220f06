#include "engine/effects/convolution/AudioFFT.h"

#include <cmath>

#include <atomic>

#if defined(__SSE2__) || defined(_M_X64)
  #include <emmintrin.h>
  #define ZSP_FFT_SSE2 1
#else
  #define ZSP_FFT_SSE2 0
#endif

// An AVX variant of the core (two complex values per register) is compiled
// beside the SSE2 one and chosen at run time on processors that have AVX. It
// performs the same double-precision operations element for element (no
// fused multiply-add), so both give bit-identical results.
#if ZSP_FFT_SSE2 && (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  #include <immintrin.h>
  #define ZSP_FFT_AVX 1
#else
  #define ZSP_FFT_AVX 0
#endif

// The core is a radix-4 real DFT in the split-table style of Ooura's
// published design: real input packed as complex values, bit reversal driven
// by an index work table, complex radix-4 passes and a real post-processing
// step, all in double precision. Array lengths are in doubles: n real
// points = n/2 complex values.

namespace audiofft
{
namespace
{

// One complex value (re, im) as stored at a[j], a[j + 1], and a twiddle
// factor. With SSE2 (every x86_64) a complex value is one register; the
// arithmetic is element for element the same as the plain scalar
// formulation, so the results are identical to it bit for bit.
#if ZSP_FFT_SSE2
struct Cx
{
    __m128d v;
};

inline Cx load (const double* p) { return { _mm_loadu_pd (p) }; }
inline void store (double* p, Cx x) { _mm_storeu_pd (p, x.v); }
inline Cx operator+ (Cx x, Cx y) { return { _mm_add_pd (x.v, y.v) }; }
inline Cx operator- (Cx x, Cx y) { return { _mm_sub_pd (x.v, y.v) }; }
// i * x = (-im, re)
inline Cx mulI (Cx x) { return { _mm_xor_pd (_mm_shuffle_pd (x.v, x.v, 1), _mm_set_pd (0.0, -0.0)) }; }
// (re, -im)
inline Cx conj (Cx x) { return { _mm_xor_pd (x.v, _mm_set_pd (-0.0, 0.0)) }; }
inline Cx scale (Cx x, double s) { return { _mm_mul_pd (x.v, _mm_set1_pd (s)) }; }

struct Tw
{
    __m128d r; // (wr, wr)
    __m128d i; // (-wi, wi)
};

inline Tw twiddle (double wr, double wi) { return { _mm_set1_pd (wr), _mm_set_pd (wi, -wi) }; }

// (wr * re - wi * im, wr * im + wi * re)
inline Cx operator* (Cx x, const Tw& w)
{
    return { _mm_add_pd (_mm_mul_pd (x.v, w.r), _mm_mul_pd (_mm_shuffle_pd (x.v, x.v, 1), w.i)) };
}
#else
struct Cx
{
    double r, i;
};

inline Cx load (const double* p) { return { p[0], p[1] }; }
inline void store (double* p, Cx x)
{
    p[0] = x.r;
    p[1] = x.i;
}
inline Cx operator+ (Cx x, Cx y) { return { x.r + y.r, x.i + y.i }; }
inline Cx operator- (Cx x, Cx y) { return { x.r - y.r, x.i - y.i }; }
inline Cx mulI (Cx x) { return { -x.i, x.r }; }
inline Cx conj (Cx x) { return { x.r, -x.i }; }
inline Cx scale (Cx x, double s) { return { x.r * s, x.i * s }; }

struct Tw
{
    double r, i;
};

inline Tw twiddle (double wr, double wi) { return { wr, wi }; }
inline Cx operator* (Cx x, const Tw& w) { return { w.r * x.r - w.i * x.i, w.r * x.i + w.i * x.r }; }
#endif

void bitrv2 (int n, int* ip, double* a);

inline void swapComplex (double* a, int j1, int k1)
{
    const Cx x = load (a + j1);
    const Cx y = load (a + k1);
    store (a + j1, y);
    store (a + k1, x);
}

// Twiddle table of nw doubles; ip[0] = nw, ip[1] = 1.
void makewt (int nw, int* ip, double* w)
{
    ip[0] = nw;
    ip[1] = 1;

    if (nw > 2)
    {
        const int nwh = nw >> 1;
        const double delta = std::atan (1.0) / nwh;
        w[0] = 1;
        w[1] = 0;
        w[nwh] = std::cos (delta * nwh);
        w[nwh + 1] = w[nwh];

        for (int j = 2; j < nwh; j += 2)
        {
            const double x = std::cos (delta * j);
            const double y = std::sin (delta * j);
            w[j] = x;
            w[j + 1] = y;
            w[nw - j] = y;
            w[nw - j + 1] = x;
        }

        bitrv2 (nw, ip + 2, w);
    }
}

// Cosine table of nc doubles; ip[1] = nc.
void makect (int nc, int* ip, double* c)
{
    ip[1] = nc;

    if (nc > 1)
    {
        const int nch = nc >> 1;
        const double delta = std::atan (1.0) / nch;
        c[0] = std::cos (delta * nch);
        c[nch] = 0.5 * c[0];

        for (int j = 1; j < nch; ++j)
        {
            c[j] = 0.5 * std::cos (delta * j);
            c[nc - j] = 0.5 * std::sin (delta * j);
        }
    }
}

// Bit-reversal permutation of n doubles (n/2 complex values); ip is work space.
void bitrv2 (int n, int* ip, double* a)
{
    ip[0] = 0;
    int l = n;
    int m = 1;

    while ((m << 3) < l)
    {
        l >>= 1;
        for (int j = 0; j < m; ++j)
            ip[m + j] = ip[j] + l;
        m <<= 1;
    }

    const int m2 = 2 * m;

    if ((m << 3) == l)
    {
        for (int k = 0; k < m; ++k)
        {
            for (int j = 0; j < k; ++j)
            {
                int j1 = 2 * j + ip[k];
                int k1 = 2 * k + ip[j];
                swapComplex (a, j1, k1);
                j1 += m2;
                k1 += 2 * m2;
                swapComplex (a, j1, k1);
                j1 += m2;
                k1 -= m2;
                swapComplex (a, j1, k1);
                j1 += m2;
                k1 += 2 * m2;
                swapComplex (a, j1, k1);
            }

            const int j1 = 2 * k + m2 + ip[k];
            const int k1 = j1 + m2;
            swapComplex (a, j1, k1);
        }
    }
    else
    {
        for (int k = 1; k < m; ++k)
        {
            for (int j = 0; j < k; ++j)
            {
                int j1 = 2 * j + ip[k];
                int k1 = 2 * k + ip[j];
                swapComplex (a, j1, k1);
                j1 += m2;
                k1 += m2;
                swapComplex (a, j1, k1);
            }
        }
    }
}

// Radix-4 butterflies on the complex values at j, j + l, j + 2l, j + 3l.
// x0 = a0 + a1, x1 = a0 - a1, x2 = a2 + a3, x3 = i (a2 - a3).

// No twiddle: outputs x0 + x2, x1 + x3, x0 - x2, x1 - x3.
inline void butterfly (double* a, int j, int l)
{
    const int j1 = j + l;
    const int j2 = j1 + l;
    const int j3 = j2 + l;
    const Cx a0 = load (a + j), a1 = load (a + j1), a2 = load (a + j2), a3 = load (a + j3);
    const Cx x0 = a0 + a1, x1 = a0 - a1, x2 = a2 + a3, x3 = mulI (a2 - a3);
    store (a + j, x0 + x2);
    store (a + j2, x0 - x2);
    store (a + j1, x1 + x3);
    store (a + j3, x1 - x3);
}

// The same, conjugated (the last stage of the backward transform).
inline void butterflyConj (double* a, int j, int l)
{
    const int j1 = j + l;
    const int j2 = j1 + l;
    const int j3 = j2 + l;
    const Cx a0 = load (a + j), a1 = load (a + j1), a2 = load (a + j2), a3 = load (a + j3);
    const Cx x0 = a0 + a1, x1 = a0 - a1, x2 = a2 + a3, x3 = mulI (a2 - a3);
    store (a + j, conj (x0 + x2));
    store (a + j2, conj (x0 - x2));
    store (a + j1, conj (x1 + x3));
    store (a + j3, conj (x1 - x3));
}

// Twiddles of the block at one eighth of a turn: w1 = w3 = (1 + i) / sqrt 2
// applied as wk1r * (y + i y) and wk1r * (i z - z), w2 = i.
inline void butterflyEighth (double* a, int j, int l, double wk1r)
{
    const int j1 = j + l;
    const int j2 = j1 + l;
    const int j3 = j2 + l;
    const Cx a0 = load (a + j), a1 = load (a + j1), a2 = load (a + j2), a3 = load (a + j3);
    const Cx x0 = a0 + a1, x1 = a0 - a1, x2 = a2 + a3, x3 = mulI (a2 - a3);
    store (a + j, x0 + x2);
    store (a + j2, mulI (x0 - x2));
    const Cx y = x1 + x3;
    store (a + j1, scale (y + mulI (y), wk1r));
    const Cx z = x1 - x3;
    store (a + j3, scale (mulI (z) - z, wk1r));
}

inline void butterflyTwiddled (double* a, int j, int l, const Tw& w1, const Tw& w2, const Tw& w3)
{
    const int j1 = j + l;
    const int j2 = j1 + l;
    const int j3 = j2 + l;
    const Cx a0 = load (a + j), a1 = load (a + j1), a2 = load (a + j2), a3 = load (a + j3);
    const Cx x0 = a0 + a1, x1 = a0 - a1, x2 = a2 + a3, x3 = mulI (a2 - a3);
    store (a + j, x0 + x2);
    store (a + j2, (x0 - x2) * w2);
    store (a + j1, (x1 + x3) * w1);
    store (a + j3, (x1 - x3) * w3);
}

// First radix-4 stage, over groups of 16 doubles.
void cft1st (int n, double* a, const double* w)
{
    butterfly (a, 0, 2);
    butterflyEighth (a, 8, 2, w[2]);

    int k1 = 0;
    for (int j = 16; j < n; j += 16)
    {
        k1 += 2;
        const int k2 = 2 * k1;
        const double wk2r = w[k1];
        const double wk2i = w[k1 + 1];
        double wk1r = w[k2];
        double wk1i = w[k2 + 1];
        double wk3r = wk1r - 2 * wk2i * wk1i;
        double wk3i = 2 * wk2i * wk1r - wk1i;
        butterflyTwiddled (a, j, 2, twiddle (wk1r, wk1i), twiddle (wk2r, wk2i), twiddle (wk3r, wk3i));

        wk1r = w[k2 + 2];
        wk1i = w[k2 + 3];
        wk3r = wk1r - 2 * wk2r * wk1i;
        wk3i = 2 * wk2r * wk1r - wk1i;
        butterflyTwiddled (a, j + 8, 2, twiddle (wk1r, wk1i), twiddle (-wk2i, wk2r), twiddle (wk3r, wk3i));
    }
}

// Middle radix-4 stage with butterfly span l.
void cftmdl (int n, int l, double* a, const double* w)
{
    const int m = l << 2;

    for (int j = 0; j < l; j += 2)
        butterfly (a, j, l);

    const double wk1r0 = w[2];
    for (int j = m; j < l + m; j += 2)
        butterflyEighth (a, j, l, wk1r0);

    int k1 = 0;
    const int m2 = 2 * m;
    for (int k = m2; k < n; k += m2)
    {
        k1 += 2;
        const int k2 = 2 * k1;
        const double wk2r = w[k1];
        const double wk2i = w[k1 + 1];
        double wk1r = w[k2];
        double wk1i = w[k2 + 1];
        double wk3r = wk1r - 2 * wk2i * wk1i;
        double wk3i = 2 * wk2i * wk1r - wk1i;
        {
            const Tw t1 = twiddle (wk1r, wk1i), t2 = twiddle (wk2r, wk2i), t3 = twiddle (wk3r, wk3i);
            for (int j = k; j < l + k; j += 2)
                butterflyTwiddled (a, j, l, t1, t2, t3);
        }

        wk1r = w[k2 + 2];
        wk1i = w[k2 + 3];
        wk3r = wk1r - 2 * wk2r * wk1i;
        wk3i = 2 * wk2r * wk1r - wk1i;
        {
            const Tw t1 = twiddle (wk1r, wk1i), t2 = twiddle (-wk2i, wk2r), t3 = twiddle (wk3r, wk3i);
            for (int j = k + m; j < l + (k + m); j += 2)
                butterflyTwiddled (a, j, l, t1, t2, t3);
        }
    }
}

// The stages before the last; returns the span l of the last stage.
int cftStages (int n, double* a, const double* w)
{
    int l = 2;

    if (n > 8)
    {
        cft1st (n, a, w);
        l = 8;
        while ((l << 2) < n)
        {
            cftmdl (n, l, a, w);
            l <<= 2;
        }
    }

    return l;
}

// Complex forward FFT of n/2 values (after the bit reversal).
void cftfsub (int n, double* a, const double* w)
{
    const int l = cftStages (n, a, w);

    if ((l << 2) == n)
    {
        for (int j = 0; j < l; j += 2)
            butterfly (a, j, l);
    }
    else
    {
        for (int j = 0; j < l; j += 2)
        {
            const Cx a0 = load (a + j), a1 = load (a + j + l);
            store (a + j, a0 + a1);
            store (a + j + l, a0 - a1);
        }
    }
}

// Complex backward FFT: the same stages, the last one conjugated.
void cftbsub (int n, double* a, const double* w)
{
    const int l = cftStages (n, a, w);

    if ((l << 2) == n)
    {
        for (int j = 0; j < l; j += 2)
            butterflyConj (a, j, l);
    }
    else
    {
        for (int j = 0; j < l; j += 2)
        {
            const Cx a0 = load (a + j), a1 = load (a + j + l);
            store (a + j, conj (a0 + a1));
            store (a + j + l, conj (a0 - a1));
        }
    }
}

// Real forward post-step. With A = a[j..j+1], B = a[k..k+1]:
// Y = w (A - conj B), A -= Y, B += conj Y.
void rftfsub (int n, double* a, int nc, const double* c)
{
    const int m = n >> 1;
    const int ks = 2 * nc / m;
    int kk = 0;

    for (int j = 2; j < m; j += 2)
    {
        const int k = n - j;
        kk += ks;
        const double wkr = 0.5 - c[nc - kk];
        const double wki = c[kk];
        const Cx aj = load (a + j), ak = load (a + k);
        const Cx y = (aj - conj (ak)) * twiddle (wkr, wki);
        store (a + j, aj - y);
        store (a + k, ak + conj (y));
    }
}

// Real inverse pre-step: Y = conj(w) (A - conj B), A = conj(A - Y),
// B = conj B + Y.
void rftbsub (int n, double* a, int nc, const double* c)
{
    a[1] = -a[1];
    const int m = n >> 1;
    const int ks = 2 * nc / m;
    int kk = 0;

    for (int j = 2; j < m; j += 2)
    {
        const int k = n - j;
        kk += ks;
        const double wkr = 0.5 - c[nc - kk];
        const double wki = c[kk];
        const Cx aj = load (a + j), ak = load (a + k);
        const Cx y = (aj - conj (ak)) * twiddle (wkr, -wki);
        store (a + j, conj (aj - y));
        store (a + k, conj (ak) + y);
    }

    a[m + 1] = -a[m + 1];
}

// Forward real DFT of n doubles in place (Ooura's rdft, isgn = +1, with the
// tables already made): a[2k] = R[k], a[2k+1] = I[k] for 0 < k < n/2,
// a[0] = R[0], a[1] = R[n/2], where R[k] = sum a[j] cos(2 pi j k / n) and
// I[k] = sum a[j] sin(2 pi j k / n).
void rdftForward (int n, double* a, int* ip, const double* w)
{
    const int nw = ip[0];
    const int nc = ip[1];

    if (n > 4)
    {
        bitrv2 (n, ip + 2, a);
        cftfsub (n, a, w);
        rftfsub (n, a, nc, w + nw);
    }
    else if (n == 4)
    {
        cftfsub (n, a, w);
    }

    const double xi = a[0] - a[1];
    a[0] += a[1];
    a[1] = xi;
}

// Inverse of rdftForward up to the factor n/2.
void rdftInverse (int n, double* a, int* ip, const double* w)
{
    const int nw = ip[0];
    const int nc = ip[1];

    a[1] = 0.5 * (a[0] - a[1]);
    a[0] -= a[1];

    if (n > 4)
    {
        rftbsub (n, a, nc, w + nw);
        bitrv2 (n, ip + 2, a);
        cftbsub (n, a, w);
    }
    else if (n == 4)
    {
        cftfsub (n, a, w);
    }
}

// Widens n floats into doubles.
void widen (double* a, const float* data, std::size_t n) noexcept
{
    std::size_t i = 0;
#if ZSP_FFT_SSE2
    for (; i + 4 <= n; i += 4)
    {
        const __m128 f = _mm_loadu_ps (data + i);
        _mm_storeu_pd (a + i, _mm_cvtps_pd (f));
        _mm_storeu_pd (a + i + 2, _mm_cvtps_pd (_mm_movehl_ps (f, f)));
    }
#endif
    for (; i < n; ++i)
        a[i] = static_cast<double> (data[i]);
}

// re[k] = a[2k], im[k] = -a[2k + 1] for k < half, narrowed to float.
void unpackSpectrum (float* re, float* im, const double* a, std::size_t half) noexcept
{
    std::size_t k = 0;
#if ZSP_FFT_SSE2
    const __m128 signs = _mm_set1_ps (-0.0f);
    for (; k + 4 <= half; k += 4)
    {
        const double* p = a + 2 * k;
        const __m128 c01 = _mm_movelh_ps (_mm_cvtpd_ps (_mm_loadu_pd (p)), _mm_cvtpd_ps (_mm_loadu_pd (p + 2)));
        const __m128 c23 = _mm_movelh_ps (_mm_cvtpd_ps (_mm_loadu_pd (p + 4)), _mm_cvtpd_ps (_mm_loadu_pd (p + 6)));
        _mm_storeu_ps (re + k, _mm_shuffle_ps (c01, c23, _MM_SHUFFLE (2, 0, 2, 0)));
        _mm_storeu_ps (im + k, _mm_xor_ps (_mm_shuffle_ps (c01, c23, _MM_SHUFFLE (3, 1, 3, 1)), signs));
    }
#endif
    for (; k < half; ++k)
    {
        re[k] = static_cast<float> (a[2 * k]);
        im[k] = static_cast<float> (-a[2 * k + 1]);
    }
}

// a[2k] = re[k], a[2k + 1] = -im[k] for k < half, widened to double.
void packSpectrum (double* a, const float* re, const float* im, std::size_t half) noexcept
{
    std::size_t k = 0;
#if ZSP_FFT_SSE2
    const __m128 signs = _mm_set1_ps (-0.0f);
    for (; k + 4 <= half; k += 4)
    {
        const __m128 r = _mm_loadu_ps (re + k);
        const __m128 i = _mm_xor_ps (_mm_loadu_ps (im + k), signs);
        const __m128 lo = _mm_unpacklo_ps (r, i);
        const __m128 hi = _mm_unpackhi_ps (r, i);
        double* p = a + 2 * k;
        _mm_storeu_pd (p, _mm_cvtps_pd (lo));
        _mm_storeu_pd (p + 2, _mm_cvtps_pd (_mm_movehl_ps (lo, lo)));
        _mm_storeu_pd (p + 4, _mm_cvtps_pd (hi));
        _mm_storeu_pd (p + 6, _mm_cvtps_pd (_mm_movehl_ps (hi, hi)));
    }
#endif
    for (; k < half; ++k)
    {
        a[2 * k] = static_cast<double> (re[k]);
        a[2 * k + 1] = -static_cast<double> (im[k]);
    }
}


//==============================================================================
#if ZSP_FFT_AVX

#if defined(__clang__)
  #pragma clang attribute push (__attribute__ ((target ("avx"))), apply_to = function)
#else
  #pragma GCC push_options
  #pragma GCC target ("avx")
#endif

namespace avx
{

// Two complex values (re0, im0, re1, im1): lane 0 and lane 1.
struct Cx2
{
    __m256d v;
};

inline Cx2 load (const double* p) { return { _mm256_loadu_pd (p) }; }
inline void store (double* p, Cx2 x) { _mm256_storeu_pd (p, x.v); }
// Lane 0 from p0, lane 1 from p1.
inline Cx2 load2 (const double* p0, const double* p1)
{
    return { _mm256_insertf128_pd (_mm256_castpd128_pd256 (_mm_loadu_pd (p0)), _mm_loadu_pd (p1), 1) };
}
inline Cx2 operator+ (Cx2 x, Cx2 y) { return { _mm256_add_pd (x.v, y.v) }; }
inline Cx2 operator- (Cx2 x, Cx2 y) { return { _mm256_sub_pd (x.v, y.v) }; }
inline __m256d swapParts (__m256d x) { return _mm256_permute_pd (x, 0x5); }
inline __m256d negateRe() { return _mm256_set_pd (0.0, -0.0, 0.0, -0.0); }
inline __m256d negateIm() { return _mm256_set_pd (-0.0, 0.0, -0.0, 0.0); }
inline Cx2 mulI (Cx2 x) { return { _mm256_xor_pd (swapParts (x.v), negateRe()) }; }
inline Cx2 conj (Cx2 x) { return { _mm256_xor_pd (x.v, negateIm()) }; }
inline Cx2 scale (Cx2 x, double s) { return { _mm256_mul_pd (x.v, _mm256_set1_pd (s)) }; }
// Exchanges lane 0 and lane 1.
inline Cx2 swapLanes (Cx2 x) { return { _mm256_permute2f128_pd (x.v, x.v, 0x01) }; }

struct Tw2
{
    __m256d r; // (wr0, wr0, wr1, wr1)
    __m256d i; // (-wi0, wi0, -wi1, wi1)
};

// The same twiddle in both lanes.
inline Tw2 twiddle (double wr, double wi) { return { _mm256_set1_pd (wr), _mm256_set_pd (wi, -wi, wi, -wi) }; }
// From packed (wr0, wi0, wr1, wi1).
inline Tw2 twiddlePacked (__m256d w)
{
    return { _mm256_movedup_pd (w), _mm256_xor_pd (_mm256_permute_pd (w, 0xF), negateRe()) };
}
inline Cx2 operator* (Cx2 x, const Tw2& w)
{
    return { _mm256_add_pd (_mm256_mul_pd (x.v, w.r), _mm256_mul_pd (swapParts (x.v), w.i)) };
}

// Radix-4 butterflies on two neighbouring columns j and j + 2 at once (see
// the SSE2 versions above).
inline void butterfly (double* a, int j, int l)
{
    const int j1 = j + l;
    const int j2 = j1 + l;
    const int j3 = j2 + l;
    const Cx2 a0 = load (a + j), a1 = load (a + j1), a2 = load (a + j2), a3 = load (a + j3);
    const Cx2 x0 = a0 + a1, x1 = a0 - a1, x2 = a2 + a3, x3 = mulI (a2 - a3);
    store (a + j, x0 + x2);
    store (a + j2, x0 - x2);
    store (a + j1, x1 + x3);
    store (a + j3, x1 - x3);
}

inline void butterflyEighth (double* a, int j, int l, double wk1r)
{
    const int j1 = j + l;
    const int j2 = j1 + l;
    const int j3 = j2 + l;
    const Cx2 a0 = load (a + j), a1 = load (a + j1), a2 = load (a + j2), a3 = load (a + j3);
    const Cx2 x0 = a0 + a1, x1 = a0 - a1, x2 = a2 + a3, x3 = mulI (a2 - a3);
    store (a + j, x0 + x2);
    store (a + j2, mulI (x0 - x2));
    const Cx2 y = x1 + x3;
    store (a + j1, scale (y + mulI (y), wk1r));
    const Cx2 z = x1 - x3;
    store (a + j3, scale (mulI (z) - z, wk1r));
}

inline void butterflyTwiddled (double* a, int j, int l, const Tw2& w1, const Tw2& w2, const Tw2& w3)
{
    const int j1 = j + l;
    const int j2 = j1 + l;
    const int j3 = j2 + l;
    const Cx2 a0 = load (a + j), a1 = load (a + j1), a2 = load (a + j2), a3 = load (a + j3);
    const Cx2 x0 = a0 + a1, x1 = a0 - a1, x2 = a2 + a3, x3 = mulI (a2 - a3);
    store (a + j, x0 + x2);
    store (a + j2, (x0 - x2) * w2);
    store (a + j1, (x1 + x3) * w1);
    store (a + j3, (x1 - x3) * w3);
}

// First stage: the two butterflies of each 16-double group (at j and j + 8)
// share a register, lane 0 and lane 1, each with its own twiddles.
void cft1st (int n, double* a, const double* w)
{
    ::audiofft::butterfly (a, 0, 2);
    ::audiofft::butterflyEighth (a, 8, 2, w[2]);

    const __m256d two = _mm256_set1_pd (2.0);
    int k1 = 0;
    for (int j = 16; j < n; j += 16)
    {
        k1 += 2;
        const int k2 = 2 * k1;
        // w1: lane 0 (w[k2], w[k2 + 1]), lane 1 (w[k2 + 2], w[k2 + 3]).
        const __m256d w1 = _mm256_loadu_pd (w + k2);
        // w2: lane 0 (wk2r, wk2i), lane 1 (-wk2i, wk2r).
        const __m128d w2a = _mm_loadu_pd (w + k1);
        const __m128d w2b = _mm_xor_pd (_mm_shuffle_pd (w2a, w2a, 1), _mm_set_pd (0.0, -0.0));
        const __m256d w2 = _mm256_insertf128_pd (_mm256_castpd128_pd256 (w2a), w2b, 1);
        // w3 per lane: wk3r = wk1r - 2 * w2i * wk1i, wk3i = 2 * w2i * wk1r - wk1i.
        const __m256d w1r = _mm256_movedup_pd (w1);
        const __m256d w1i = _mm256_permute_pd (w1, 0xF);
        const __m256d t = _mm256_mul_pd (two, _mm256_permute_pd (w2, 0xF));
        const Tw2 tw3 { _mm256_sub_pd (w1r, _mm256_mul_pd (t, w1i)),
                        _mm256_xor_pd (_mm256_sub_pd (_mm256_mul_pd (t, w1r), w1i), negateRe()) };
        const Tw2 tw1 = twiddlePacked (w1);
        const Tw2 tw2 = twiddlePacked (w2);

        // 128-bit loads (the bit reversal wrote single complex values) and
        // 256-bit stores of neighbouring outputs (read so by the next stage).
        double* p = a + j;
        const Cx2 a0 = load2 (p, p + 8), a1 = load2 (p + 2, p + 10), a2 = load2 (p + 4, p + 12), a3 = load2 (p + 6, p + 14);
        const Cx2 x0 = a0 + a1, x1 = a0 - a1, x2 = a2 + a3, x3 = mulI (a2 - a3);
        const __m256d o0 = (x0 + x2).v;
        const __m256d o1 = ((x1 + x3) * tw1).v;
        const __m256d o2 = ((x0 - x2) * tw2).v;
        const __m256d o3 = ((x1 - x3) * tw3).v;
        _mm256_storeu_pd (p, _mm256_permute2f128_pd (o0, o1, 0x20));
        _mm256_storeu_pd (p + 4, _mm256_permute2f128_pd (o2, o3, 0x20));
        _mm256_storeu_pd (p + 8, _mm256_permute2f128_pd (o0, o1, 0x31));
        _mm256_storeu_pd (p + 12, _mm256_permute2f128_pd (o2, o3, 0x31));
    }
}

// Middle stage, l >= 8: columns j and j + 2 share their twiddles.
void cftmdl (int n, int l, double* a, const double* w)
{
    const int m = l << 2;

    for (int j = 0; j < l; j += 4)
        butterfly (a, j, l);

    const double wk1r0 = w[2];
    for (int j = m; j < l + m; j += 4)
        butterflyEighth (a, j, l, wk1r0);

    int k1 = 0;
    const int m2 = 2 * m;
    for (int k = m2; k < n; k += m2)
    {
        k1 += 2;
        const int k2 = 2 * k1;
        const double wk2r = w[k1];
        const double wk2i = w[k1 + 1];
        double wk1r = w[k2];
        double wk1i = w[k2 + 1];
        double wk3r = wk1r - 2 * wk2i * wk1i;
        double wk3i = 2 * wk2i * wk1r - wk1i;
        {
            const Tw2 t1 = twiddle (wk1r, wk1i), t2 = twiddle (wk2r, wk2i), t3 = twiddle (wk3r, wk3i);
            for (int j = k; j < l + k; j += 4)
                butterflyTwiddled (a, j, l, t1, t2, t3);
        }

        wk1r = w[k2 + 2];
        wk1i = w[k2 + 3];
        wk3r = wk1r - 2 * wk2r * wk1i;
        wk3i = 2 * wk2r * wk1r - wk1i;
        {
            const Tw2 t1 = twiddle (wk1r, wk1i), t2 = twiddle (-wk2i, wk2r), t3 = twiddle (wk3r, wk3i);
            for (int j = k + m; j < l + (k + m); j += 4)
                butterflyTwiddled (a, j, l, t1, t2, t3);
        }
    }
}

int cftStages (int n, double* a, const double* w)
{
    int l = 2;

    if (n > 8)
    {
        cft1st (n, a, w);
        l = 8;
        while ((l << 2) < n)
        {
            cftmdl (n, l, a, w);
            l <<= 2;
        }
    }

    return l;
}

void cftfsub (int n, double* a, const double* w)
{
    if (n <= 8)
    {
        ::audiofft::cftfsub (n, a, w);
        return;
    }

    const int l = cftStages (n, a, w);

    if ((l << 2) == n)
    {
        for (int j = 0; j < l; j += 4)
            butterfly (a, j, l);
    }
    else
    {
        for (int j = 0; j < l; j += 4)
        {
            const Cx2 a0 = load (a + j), a1 = load (a + j + l);
            store (a + j, a0 + a1);
            store (a + j + l, a0 - a1);
        }
    }
}

// (p0, p1) -> (p0, p0, p1, p1)
inline __m256d spreadPair (__m128d p)
{
    return _mm256_permute_pd (_mm256_insertf128_pd (_mm256_castpd128_pd256 (p), p, 1), 0xC);
}

// Twiddles of the real post/pre-steps for the pairs at kk and kk + 1 (the
// cosine-table step is 1 for every length), lane 0 and lane 1:
// wkr = 0.5 - c[nc - kk], wki = c[kk], or -c[kk] when conjugate is set.
inline Tw2 realTwiddles (int nc, const double* c, int kk, bool conjugate)
{
    const __m128d descending = _mm_loadu_pd (c + nc - kk - 1); // c[nc - kk - 1], c[nc - kk]
    const __m128d wkr = _mm_sub_pd (_mm_set1_pd (0.5), _mm_shuffle_pd (descending, descending, 1));
    const __m256d wki = spreadPair (_mm_loadu_pd (c + kk));
    return { spreadPair (wkr), _mm256_xor_pd (wki, conjugate ? negateIm() : negateRe()) };
}

// Real post-step on the pairs (j, n - j) and (j + 2, n - j - 2) at once.
void rftfsub (int n, double* a, int nc, const double* c)
{
    const int m = n >> 1;
    const int ks = 2 * nc / m;
    int kk = 0;
    int j = 2;

    for (; ks == 1 && j + 2 < m; j += 4)
    {
        const int k = n - j;
        const Tw2 tw = realTwiddles (nc, c, kk + 1, false);
        kk += 2;
        const Cx2 aj = load (a + j);
        const Cx2 ak = swapLanes (load (a + k - 2));
        const Cx2 y = (aj - conj (ak)) * tw;
        store (a + j, aj - y);
        store (a + k - 2, swapLanes (ak + conj (y)));
    }

    for (; j < m; j += 2)
    {
        const int k = n - j;
        kk += ks;
        const double wkr = 0.5 - c[nc - kk];
        const double wki = c[kk];
        const ::audiofft::Cx aj = ::audiofft::load (a + j), ak = ::audiofft::load (a + k);
        const ::audiofft::Cx y = (aj - ::audiofft::conj (ak)) * ::audiofft::twiddle (wkr, wki);
        ::audiofft::store (a + j, aj - y);
        ::audiofft::store (a + k, ak + ::audiofft::conj (y));
    }
}

void rftbsub (int n, double* a, int nc, const double* c)
{
    a[1] = -a[1];
    const int m = n >> 1;
    const int ks = 2 * nc / m;
    int kk = 0;
    int j = 2;

    for (; ks == 1 && j + 2 < m; j += 4)
    {
        const int k = n - j;
        const Tw2 tw = realTwiddles (nc, c, kk + 1, true);
        kk += 2;
        const Cx2 aj = load (a + j);
        const Cx2 ak = swapLanes (load (a + k - 2));
        const Cx2 y = (aj - conj (ak)) * tw;
        store (a + j, conj (aj - y));
        store (a + k - 2, swapLanes (conj (ak) + y));
    }

    for (; j < m; j += 2)
    {
        const int k = n - j;
        kk += ks;
        const double wkr = 0.5 - c[nc - kk];
        const double wki = c[kk];
        const ::audiofft::Cx aj = ::audiofft::load (a + j), ak = ::audiofft::load (a + k);
        const ::audiofft::Cx y = (aj - ::audiofft::conj (ak)) * ::audiofft::twiddle (wkr, -wki);
        ::audiofft::store (a + j, ::audiofft::conj (aj - y));
        ::audiofft::store (a + k, ::audiofft::conj (ak) + y);
    }

    a[m + 1] = -a[m + 1];
}

void rdftForward (int n, double* a, int* ip, const double* w)
{
    const int nw = ip[0];
    const int nc = ip[1];

    if (n > 4)
    {
        bitrv2 (n, ip + 2, a);
        cftfsub (n, a, w);
        rftfsub (n, a, nc, w + nw);
    }
    else if (n == 4)
    {
        ::audiofft::cftfsub (n, a, w);
    }

    const double xi = a[0] - a[1];
    a[0] += a[1];
    a[1] = xi;
}

void widen (double* a, const float* data, std::size_t n) noexcept
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        _mm256_storeu_pd (a + i, _mm256_cvtps_pd (_mm_loadu_ps (data + i)));
        _mm256_storeu_pd (a + i + 4, _mm256_cvtps_pd (_mm_loadu_ps (data + i + 4)));
    }
    for (; i < n; ++i)
        a[i] = static_cast<double> (data[i]);
}

void unpackSpectrum (float* re, float* im, const double* a, std::size_t half) noexcept
{
    std::size_t k = 0;
    const __m128 signs = _mm_set1_ps (-0.0f);
    for (; k + 4 <= half; k += 4)
    {
        const double* p = a + 2 * k;
        const __m128 c01 = _mm256_cvtpd_ps (_mm256_loadu_pd (p));
        const __m128 c23 = _mm256_cvtpd_ps (_mm256_loadu_pd (p + 4));
        _mm_storeu_ps (re + k, _mm_shuffle_ps (c01, c23, _MM_SHUFFLE (2, 0, 2, 0)));
        _mm_storeu_ps (im + k, _mm_xor_ps (_mm_shuffle_ps (c01, c23, _MM_SHUFFLE (3, 1, 3, 1)), signs));
    }
    for (; k < half; ++k)
    {
        re[k] = static_cast<float> (a[2 * k]);
        im[k] = static_cast<float> (-a[2 * k + 1]);
    }
}

void packSpectrum (double* a, const float* re, const float* im, std::size_t half) noexcept
{
    std::size_t k = 0;
    const __m128 signs = _mm_set1_ps (-0.0f);
    for (; k + 4 <= half; k += 4)
    {
        const __m128 r = _mm_loadu_ps (re + k);
        const __m128 i = _mm_xor_ps (_mm_loadu_ps (im + k), signs);
        double* p = a + 2 * k;
        _mm256_storeu_pd (p, _mm256_cvtps_pd (_mm_unpacklo_ps (r, i)));
        _mm256_storeu_pd (p + 4, _mm256_cvtps_pd (_mm_unpackhi_ps (r, i)));
    }
    for (; k < half; ++k)
    {
        a[2 * k] = static_cast<double> (re[k]);
        a[2 * k + 1] = -static_cast<double> (im[k]);
    }
}

void scaleBuffer (float* destination, const double* source, double factor, std::size_t count) noexcept
{
    std::size_t i = 0;
    const __m256d f = _mm256_set1_pd (factor);
    for (; i + 8 <= count; i += 8)
    {
        _mm_storeu_ps (destination + i, _mm256_cvtpd_ps (_mm256_mul_pd (_mm256_loadu_pd (source + i), f)));
        _mm_storeu_ps (destination + i + 4, _mm256_cvtpd_ps (_mm256_mul_pd (_mm256_loadu_pd (source + i + 4), f)));
    }
    for (; i < count; ++i)
        destination[i] = static_cast<float> (source[i] * factor);
}

// Whole transforms, with every routine inlined (the bit reversal and the
// SSE2 helpers included) so that all of it is compiled for AVX: switching
// between AVX and legacy SSE code within a transform costs far more than it
// saves on some processors.
__attribute__ ((flatten)) void forward (const float* data, float* re, float* im, std::size_t n, double* a, int* ip, const double* w) noexcept
{
    const std::size_t half = n / 2;
    widen (a, data, n);
    rdftForward (static_cast<int> (n), a, ip, w);
    unpackSpectrum (re, im, a, half);
}

// cftbsub followed by scaleBuffer (dest, a, factor, n), with the last stage
// writing the scaled floats directly (the same values).
void cftbsubScaled (int n, double* a, const double* w, float* dest, double factor)
{
    if (n <= 8)
    {
        ::audiofft::cftbsub (n, a, w);
        scaleBuffer (dest, a, factor, static_cast<std::size_t> (n));
        return;
    }

    const int l = cftStages (n, a, w);
    const __m256d f = _mm256_set1_pd (factor);
    const auto put = [f, dest] (int j, Cx2 x) { _mm_storeu_ps (dest + j, _mm256_cvtpd_ps (_mm256_mul_pd (x.v, f))); };

    if ((l << 2) == n)
    {
        for (int j = 0; j < l; j += 4)
        {
            const int j1 = j + l;
            const int j2 = j1 + l;
            const int j3 = j2 + l;
            const Cx2 a0 = load (a + j), a1 = load (a + j1), a2 = load (a + j2), a3 = load (a + j3);
            const Cx2 x0 = a0 + a1, x1 = a0 - a1, x2 = a2 + a3, x3 = mulI (a2 - a3);
            put (j, conj (x0 + x2));
            put (j2, conj (x0 - x2));
            put (j1, conj (x1 + x3));
            put (j3, conj (x1 - x3));
        }
    }
    else
    {
        for (int j = 0; j < l; j += 4)
        {
            const Cx2 a0 = load (a + j), a1 = load (a + j + l);
            put (j, conj (a0 + a1));
            put (j + l, conj (a0 - a1));
        }
    }
}

__attribute__ ((flatten)) void inverse (float* data, const float* re, const float* im, std::size_t n, double* a, int* ip, const double* w) noexcept
{
    const std::size_t half = n / 2;
    packSpectrum (a, re, im, half);
    a[1] = static_cast<double> (re[half]);

    // rdftInverse, then the scaling into data.
    const int nn = static_cast<int> (n);
    const double factor = 2.0 / static_cast<double> (n);
    a[1] = 0.5 * (a[0] - a[1]);
    a[0] -= a[1];

    if (nn > 4)
    {
        rftbsub (nn, a, ip[1], w + ip[0]);
        bitrv2 (nn, ip + 2, a);
        cftbsubScaled (nn, a, w, data, factor);
    }
    else
    {
        if (nn == 4)
            ::audiofft::cftfsub (nn, a, w);
        scaleBuffer (data, a, factor, n);
    }
}

} // namespace avx

#if defined(__clang__)
  #pragma clang attribute pop
#else
  #pragma GCC pop_options
#endif

bool detectAvx() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx") != 0;
}

const bool avxAvailable = detectAvx();
std::atomic<bool> avxEnabled { avxAvailable };

inline bool useAvx() noexcept { return avxEnabled.load (std::memory_order_relaxed); }

#else

constexpr bool avxAvailable = false;
inline bool useAvx() noexcept { return false; }

#endif // ZSP_FFT_AVX

} // namespace

R4Fft::R4Fft()
    : ip (2, 0)
{
}

R4Fft::~R4Fft() = default;

void R4Fft::init (std::size_t n)
{
    if (n == size)
        return;

    size = n;

    if (n == 0)
    {
        // Free the memory; the index table keeps its two header entries.
        std::vector<int> (2, 0).swap (ip);
        std::vector<double>().swap (w);
        std::vector<double>().swap (work);
        return;
    }

    ip.assign (2 + static_cast<std::size_t> (std::sqrt (static_cast<double> (n))), 0);
    w.assign (n / 2, 0.0);
    work.assign (n, 0.0);

    const int nw = static_cast<int> (n >> 2);
    const int nc = static_cast<int> (n >> 2);
    makewt (nw, ip.data(), w.data());
    makect (nc, ip.data(), w.data() + nw);
}

void R4Fft::fft (const float* data, float* re, float* im)
{
    const std::size_t n = size;
    if (n < 2)
        return;

    double* a = work.data();
    const std::size_t half = n / 2;

#if ZSP_FFT_AVX
    if (useAvx())
    {
        avx::forward (data, re, im, n, a, ip.data(), w.data());
    }
    else
#endif
    {
        widen (a, data, n);
        rdftForward (static_cast<int> (n), a, ip.data(), w.data());
        unpackSpectrum (re, im, a, half);
    }
    re[half] = -im[0]; // a[1]: the Nyquist bin
    im[0] = 0.0f;
    im[half] = 0.0f;
}

void R4Fft::ifft (float* data, const float* re, const float* im)
{
    const std::size_t n = size;
    if (n < 2)
        return;

    double* a = work.data();
    const std::size_t half = n / 2;

#if ZSP_FFT_AVX
    if (useAvx())
    {
        avx::inverse (data, re, im, n, a, ip.data(), w.data());
        return;
    }
#endif

    packSpectrum (a, re, im, half);
    a[1] = static_cast<double> (re[half]);
    rdftInverse (static_cast<int> (n), a, ip.data(), w.data());
    scaleBuffer (data, a, 2.0 / static_cast<double> (n), n);
}

void scaleBuffer (float* destination, const double* source, double factor, std::size_t count) noexcept
{
#if ZSP_FFT_AVX
    if (useAvx())
    {
        avx::scaleBuffer (destination, source, factor, count);
        return;
    }
#endif

    std::size_t i = 0;
#if ZSP_FFT_SSE2
    const __m128d f = _mm_set1_pd (factor);
    for (; i + 4 <= count; i += 4)
    {
        const __m128 lo = _mm_cvtpd_ps (_mm_mul_pd (_mm_loadu_pd (source + i), f));
        const __m128 hi = _mm_cvtpd_ps (_mm_mul_pd (_mm_loadu_pd (source + i + 2), f));
        _mm_storeu_ps (destination + i, _mm_movelh_ps (lo, hi));
    }
#endif
    for (; i < count; ++i)
        destination[i] = static_cast<float> (source[i] * factor);
}

namespace detail
{

bool isAvxEnabled() noexcept
{
    return useAvx();
}

bool isAvxAvailable() noexcept
{
    return avxAvailable;
}

bool setAvxEnabled (bool enabled) noexcept
{
#if ZSP_FFT_AVX
    return avxEnabled.exchange (enabled && avxAvailable);
#else
    (void) enabled;
    return false;
#endif
}

} // namespace detail

} // namespace audiofft
