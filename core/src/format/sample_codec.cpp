#include "velmora/format/sample_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "velmora/base/failure.hpp"

namespace velmora {

namespace {

// ---- decoding --------------------------------------------------------------------------

// Samples per block of physical decoding (an 8 KiB stack buffer of digital values).
constexpr std::size_t kBlock = 2048;
// Inner loops run over this many samples at a constant trip count: g++ vectorises such loops
// at -O2 already (its cheap cost model rejects loops of unknown length).
constexpr std::size_t kLanes = 8;

inline std::int32_t sample_16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(
        static_cast<std::uint16_t>(p[0] | static_cast<unsigned>(p[1]) << 8));
}

// Sign-extends the low 24 bits: bit 23 moves into the sign bit and shifts back arithmetically.
inline std::int32_t sign_extend_24(std::uint32_t low24) {
    return static_cast<std::int32_t>(low24 << 8) >> 8;
}

inline std::int32_t sample_24(const std::uint8_t* p) {
    return sign_extend_24(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                          static_cast<std::uint32_t>(p[2]) << 16);
}

// Writes `n` decoded 16-bit samples to out (int32 or double).
template <class T>
void decode_16(const std::uint8_t* __restrict src, std::size_t n, T* __restrict out) {
    std::size_t k = 0;
    for (; k + kLanes <= n; k += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j)
            out[k + j] = static_cast<T>(sample_16(src + 2 * (k + j)));
    }
    for (; k < n; ++k) out[k] = static_cast<T>(sample_16(src + 2 * k));
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// ---- 24-bit kernels ----------------------------------------------------------------------
//
// Stride-3 samples defeat the vectoriser, so the kernels cut groups of samples into 32-bit
// lanes themselves and convert and scale whole vectors, straight into the output: no int32
// round trip through a block buffer. Each reads only the bytes of its n samples; the samples
// that are too close to the end for a whole vector load go through the scalar path.

using I32x4 = std::int32_t __attribute__((vector_size(16)));
using U64x2 = std::uint64_t __attribute__((vector_size(16)));
using F64x2 = double __attribute__((vector_size(16)));
using F64x4 = double __attribute__((vector_size(32)));

// Stores four decoded samples: as they are, or scaled with two roundings (the core is compiled
// with -ffp-contract=off, so the multiply and the add stay separate).
struct Digital {
    using Out = std::int32_t;
    Out one(std::int32_t x) const { return x; }
    void four(I32x4 v, Out* out) const { std::memcpy(out, &v, sizeof v); }
};

struct Physical {
    using Out = double;
    double gain;
    double offset;
    Out one(std::int32_t x) const { return static_cast<double>(x) * gain + offset; }
    void four(I32x4 v, Out* out) const {
        const F64x4 d = __builtin_convertvector(v, F64x4) * gain + offset;
        const F64x2 low = {d[0], d[1]}, high = {d[2], d[3]};
        std::memcpy(out, &low, sizeof low);
        std::memcpy(out + 2, &high, sizeof high);
    }
};

// Portable (SSE2 on x86-64): two 64-bit loads hold samples 0-1 and 2-3 of a group in their low
// six bytes. Each sample is shifted into the top 24 bits of its 32-bit lane; the arithmetic shift
// back down extends its sign.
template <class Sink>
void decode_24_portable(const std::uint8_t* __restrict src, std::size_t n,
                        typename Sink::Out* __restrict out, Sink sink) {
    std::size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // A group reads 14 bytes from its start: stop while five samples' bytes remain.
        for (; k + 5 <= n; k += 4) {
            const std::uint8_t* p = src + 3 * k;
            const U64x2 q = {load_le64(p), load_le64(p + 6)};
            const U64x2 lanes =
                ((q << 8) & 0x00000000FFFFFF00u) | ((q << 16) & 0xFFFFFF0000000000u);
            sink.four(reinterpret_cast<I32x4>(lanes) >> 8, out + k);
        }
    }
    for (; k < n; ++k) out[k] = sink.one(sample_24(src + 3 * k));
}

#if defined(__x86_64__)
// AVX2: one byte shuffle puts four samples into the top 24 bits of their lanes, and eight are
// converted and scaled per 256-bit operation.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i unpack_24x8(const std::uint8_t* p) {
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                                            -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m256i bytes = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12),
                                              reinterpret_cast<const __m128i*>(p));
    return _mm256_srai_epi32(_mm256_shuffle_epi8(bytes, spread), 8);
}

[[gnu::target("avx2")]] void digital_24_avx2(const std::uint8_t* __restrict src, std::size_t n,
                                             std::int32_t* __restrict out) {
    std::size_t k = 0;
    // Eight samples read 28 bytes from their start: stop while ten samples' bytes remain.
    for (; k + 10 <= n; k += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), unpack_24x8(src + 3 * k));
    _mm256_zeroupper();  // the rest runs SSE code, which dirty upper halves would slow down
    decode_24_portable(src + 3 * k, n - k, out + k, Digital{});
}

[[gnu::target("avx2")]] void physical_24_avx2(const std::uint8_t* __restrict src, std::size_t n,
                                              double* __restrict out, double gain, double offset) {
    const __m256d g = _mm256_set1_pd(gain), o = _mm256_set1_pd(offset);
    std::size_t k = 0;
    for (; k + 10 <= n; k += 8) {
        const __m256i v = unpack_24x8(src + 3 * k);
        const __m256d low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
        const __m256d high = _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
        _mm256_storeu_pd(out + k, _mm256_add_pd(_mm256_mul_pd(low, g), o));
        _mm256_storeu_pd(out + k + 4, _mm256_add_pd(_mm256_mul_pd(high, g), o));
    }
    _mm256_zeroupper();
    decode_24_portable(src + 3 * k, n - k, out + k, Physical{gain, offset});
}

// AVX2 for 16-bit samples: eight are sign-extended to 32-bit lanes by one instruction, then
// converted and scaled four per operation, straight into the output (the portable path goes
// through a block buffer of digital values, which costs most when a window is short and hot).
[[gnu::target("avx2")]] void digital_16_avx2(const std::uint8_t* __restrict src, std::size_t n,
                                             std::int32_t* __restrict out) {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_cvtepi16_epi32(raw));
    }
    _mm256_zeroupper();
    for (; k < n; ++k) out[k] = sample_16(src + 2 * k);
}

[[gnu::target("avx2")]] void physical_16_avx2(const std::uint8_t* __restrict src, std::size_t n,
                                              double* __restrict out, double gain, double offset) {
    const __m256d g = _mm256_set1_pd(gain), o = _mm256_set1_pd(offset);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * k));
        const __m256i v = _mm256_cvtepi16_epi32(raw);
        const __m256d low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
        const __m256d high = _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
        _mm256_storeu_pd(out + k, _mm256_add_pd(_mm256_mul_pd(low, g), o));
        _mm256_storeu_pd(out + k + 4, _mm256_add_pd(_mm256_mul_pd(high, g), o));
    }
    _mm256_zeroupper();
    const Physical scalar{gain, offset};
    for (; k < n; ++k) out[k] = scalar.one(sample_16(src + 2 * k));
}
#endif

void digital_24_portable(const std::uint8_t* src, std::size_t n, std::int32_t* out) {
    decode_24_portable(src, n, out, Digital{});
}

void physical_24_portable(const std::uint8_t* src, std::size_t n, double* out, double gain,
                          double offset) {
    decode_24_portable(src, n, out, Physical{gain, offset});
}

// out[k] = digital[k] * gain + offset. The core is compiled with -ffp-contract=off: the
// multiply and the add round separately, as the scalar formula does.
void scale(const std::int32_t* __restrict digital, std::size_t n, double* __restrict out,
           double gain, double offset) {
    std::size_t k = 0;
    for (; k + kLanes <= n; k += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j)
            out[k + j] = static_cast<double>(digital[k + j]) * gain + offset;
    }
    for (; k < n; ++k) out[k] = static_cast<double>(digital[k]) * gain + offset;
}

// Decodes a block into a small stack buffer, then scales it into out: the second pass reads
// values still in the L1 cache and allocates nothing.
template <void (*Decode)(const std::uint8_t*, std::size_t, std::int32_t*)>
void decode_and_scale(const std::uint8_t* src, std::size_t n, std::size_t width, double* out,
                      double gain, double offset) {
    std::int32_t digital[kBlock];
    for (std::size_t done = 0; done < n; done += kBlock) {
        const std::size_t m = std::min(kBlock, n - done);
        Decode(src + width * done, m, digital);
        scale(digital, m, out + done, gain, offset);
    }
}

void digital_16_portable(const std::uint8_t* src, std::size_t n, std::int32_t* out) {
    decode_16(src, n, out);
}

void physical_16_portable(const std::uint8_t* src, std::size_t n, double* out, double gain,
                          double offset) {
    decode_and_scale<&decode_16<std::int32_t>>(src, n, 2, out, gain, offset);
}

// ---- encoding --------------------------------------------------------------------------

// Samples converted per pass: the digital values stay in the L1 cache between the two passes.
constexpr std::size_t kEncodeBlock = 256;
// The output buffer: large enough that a typical record goes out in one write call. A batch of
// a bulk call fills at most kMaxBuffer too.
constexpr std::size_t kMinBuffer = 8192;
constexpr std::size_t kMaxBuffer = std::size_t{1} << 20;

// How far ahead of the conversion its input is fetched, in values (4 KiB)
constexpr std::size_t kPrefetchAhead = 512;

// The vector types of the conversion: four doubles, and their bit patterns. Where AVX2 is
// missing the compiler splits them into pairs.
typedef double V4d __attribute__((vector_size(32)));
typedef std::int64_t V4i __attribute__((vector_size(32)));
typedef std::int32_t V4i32 __attribute__((vector_size(16)));
typedef std::int16_t V4i16 __attribute__((vector_size(8)));

// Four digital values stored as one vector: the conversions compile to packing instructions
// instead of four scalar stores.
inline __attribute__((always_inline)) void store_digital(const V4i32& i, std::int32_t* out) {
    std::memcpy(out, &i, sizeof i);
}
inline __attribute__((always_inline)) void store_digital(const V4i32& i, std::int16_t* out) {
    const V4i16 narrow = __builtin_convertvector(i, V4i16);
    std::memcpy(out, &narrow, sizeof narrow);
}

// One value the plain way: the definition the fast path must match.
inline std::int32_t to_digital_one(double x, double scale, double offset, double lo, double hi) {
    double t = (x - offset) / scale;
    // NaN counts as 0, which the digital range then clamps like any value.
    if (t != t) t = 0;
    t = t < lo ? lo : (t > hi ? hi : t);
    return static_cast<std::int32_t>(std::round(t));
}

// Division is the slowest step of the conversion, so the fast path multiplies by the
// reciprocal. That moves a quotient by a few units in the last place at most, which changes the
// rounded result only for values within a hair of a half-way point: when any value of the
// block comes that close, the block is redone with the division. Rounding itself uses no library
// call (there is no vector instruction for rounding half away from zero): the value, clamped to
// [lo, hi] and NaN turned to 0, gets the double just below one half added with its own sign and
// is cut to an integer. The sum reaches the next integer exactly when the fraction is one half
// or more, so this rounds halves away from zero and nothing else. The input is fetched a page
// ahead: the values of a record are short runs, and without the hint the conversion waits on
// memory most of the time. Returns false when the block must be redone.
template <class Out>
inline __attribute__((always_inline)) bool to_digital_fast(const double* __restrict x,
                                                           std::size_t n, double inv, double offset,
                                                           double lo, double hi,
                                                           Out* __restrict out) {
    const V4d zero = {};
    const V4d vinv = zero + inv, voff = zero + offset, vlo = zero + lo, vhi = zero + hi;
    const V4i below_half = (V4i)(zero + 0x1.fffffffffffffp-2);
    const V4d tie_distance = zero + (0.5 - 0x1p-20);
    const V4i sign = V4i{} + std::numeric_limits<std::int64_t>::min();
    V4i near = {};
    for (std::size_t k = 0; k + 4 <= n; k += 4) {
        __builtin_prefetch(x + k + kPrefetchAhead);
        V4d v;
        std::memcpy(&v, x + k, sizeof v);
        v = (v - voff) * vinv;
        v = (V4d)((V4i)v & (v == v));
        v = v < vlo ? vlo : v;
        v = v > vhi ? vhi : v;
        const V4i32 i = __builtin_convertvector(v + (V4d)(below_half | ((V4i)v & sign)), V4i32);
        const V4d dropped = v - __builtin_convertvector(i, V4d);
        near |= (V4d)((V4i)dropped & ~sign) > tie_distance;
        store_digital(i, out + k);
    }
    return (near[0] | near[1] | near[2] | near[3]) == 0;
}

// The kernel compiled for AVX2, called through the set of kernels chosen once (see
// sample_kernels): a resolver run while the library loads (target_clones) would run before a
// sanitizer's runtime has started.
template <class Out>
[[gnu::target("avx2")]] bool to_digital_fast_avx2(const double* x, std::size_t n, double inv,
                                                  double offset, double lo, double hi, Out* out) {
    return to_digital_fast(x, n, inv, offset, lo, hi, out);
}

template <class Out, bool Avx2>
bool to_digital_fast_on(const double* x, std::size_t n, double inv, double offset, double lo,
                        double hi, Out* out) {
    if constexpr (Avx2)
        return to_digital_fast_avx2(x, n, inv, offset, lo, hi, out);
    else
        return to_digital_fast(x, n, inv, offset, lo, hi, out);
}

// n <= kEncodeBlock values into out.
template <class Out, bool Avx2>
void to_digital(const double* x, std::size_t n, double scale, double offset, double lo, double hi,
                Out* out) {
    const std::size_t even = n & ~std::size_t{3};
    if (!to_digital_fast_on<Out, Avx2>(x, even, 1.0 / scale, offset, lo, hi, out)) {
        for (std::size_t k = 0; k < even; ++k)
            out[k] = static_cast<Out>(to_digital_one(x[k], scale, offset, lo, hi));
    }
    for (std::size_t k = even; k < n; ++k)
        out[k] = static_cast<Out>(to_digital_one(x[k], scale, offset, lo, hi));
}

void pack_24(const std::int32_t* __restrict d, std::size_t n, std::uint8_t* __restrict out) {
    for (std::size_t k = 0; k < n; ++k) {
        const auto v = static_cast<std::uint32_t>(d[k]);
        out[3 * k] = static_cast<std::uint8_t>(v);
        out[3 * k + 1] = static_cast<std::uint8_t>(v >> 8);
        out[3 * k + 2] = static_cast<std::uint8_t>(v >> 16);
    }
}

// encode_samples for one sample size and one instruction set.
template <bool Avx2>
void encode_16(const double* x, std::size_t n, double scale, double offset, std::int32_t dmin,
               std::int32_t dmax, std::uint8_t* out) {
    const double lo = dmin, hi = dmax;
    for (std::size_t done = 0; done < n; done += kEncodeBlock) {
        const std::size_t m = std::min(kEncodeBlock, n - done);
        std::int16_t digital[kEncodeBlock];
        to_digital<std::int16_t, Avx2>(x + done, m, scale, offset, lo, hi, digital);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out + 2 * done, digital, 2 * m);
        } else {
            for (std::size_t k = 0; k < m; ++k) {
                const auto v = static_cast<std::uint16_t>(digital[k]);
                out[2 * (done + k)] = static_cast<std::uint8_t>(v);
                out[2 * (done + k) + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
    }
}

template <bool Avx2>
void encode_24(const double* x, std::size_t n, double scale, double offset, std::int32_t dmin,
               std::int32_t dmax, std::uint8_t* out) {
    const double lo = dmin, hi = dmax;
    for (std::size_t done = 0; done < n; done += kEncodeBlock) {
        const std::size_t m = std::min(kEncodeBlock, n - done);
        std::int32_t digital[kEncodeBlock];
        to_digital<std::int32_t, Avx2>(x + done, m, scale, offset, lo, hi, digital);
        pack_24(digital, m, out + 3 * done);
    }
}

// ---- the choice of kernels -----------------------------------------------------------------

struct KernelSets {
    std::array<SampleKernels, 2> all;
    std::size_t count;
};

KernelSets find_kernels() {
    KernelSets k{{SampleKernels{"portable", &digital_16_portable, &physical_16_portable,
                                &digital_24_portable, &physical_24_portable, &encode_16<false>,
                                &encode_24<false>}},
                 1};
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        k.all[k.count++] = SampleKernels{"avx2",           &digital_16_avx2,  &physical_16_avx2,
                                         &digital_24_avx2, &physical_24_avx2, &encode_16<true>,
                                         &encode_24<true>};
#endif
    return k;
}

const KernelSets& kernel_sets() {
    static const KernelSets k = find_kernels();
    return k;
}

// The set the codec functions use: the last, best one.
const SampleKernels& chosen() {
    static const SampleKernels& k = kernel_sets().all[kernel_sets().count - 1];
    return k;
}

}  // namespace

std::span<const SampleKernels> sample_kernels() {
    const KernelSets& k = kernel_sets();
    return {k.all.data(), k.count};
}

void decode_digital_16(const std::uint8_t* src, std::size_t n, std::int32_t* out) {
    chosen().digital_16(src, n, out);
}

void decode_digital_24(const std::uint8_t* src, std::size_t n, std::int32_t* out) {
    chosen().digital_24(src, n, out);
}

void decode_physical_16(const std::uint8_t* src, std::size_t n, double* out, double gain,
                        double offset) {
    chosen().physical_16(src, n, out, gain, offset);
}

void decode_physical_24(const std::uint8_t* src, std::size_t n, double* out, double gain,
                        double offset) {
    chosen().physical_24(src, n, out, gain, offset);
}

std::int32_t decode_one(const std::uint8_t* src, std::uint64_t bytes_per_sample) {
    if (bytes_per_sample == 2) return sample_16(src);
    if (bytes_per_sample == 3) return sample_24(src);
    throw InternalError("invalid sample size");
}

void encode_samples(const double* x, std::size_t n, double scale, double offset, std::int32_t dmin,
                    std::int32_t dmax, std::uint64_t sample_size, std::uint8_t* out) {
    if (sample_size == 2)
        chosen().encode_16(x, n, scale, offset, dmin, dmax, out);
    else if (sample_size == 3)
        chosen().encode_24(x, n, scale, offset, dmin, dmax, out);
    else
        throw InternalError("invalid sample size");
}

void encode_stored(const std::int32_t* digital, std::size_t n, std::uint64_t sample_size,
                   std::uint8_t* out) {
    if (sample_size == 3) return pack_24(digital, n, out);
    if (sample_size != 2) throw InternalError("invalid sample size");
    for (std::size_t k = 0; k < n; ++k) {
        const auto v = static_cast<std::uint32_t>(digital[k]);
        out[2 * k] = static_cast<std::uint8_t>(v);
        out[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
    }
}

}  // namespace velmora
