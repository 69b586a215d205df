#include "velmora/format/record.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "velmora/base/arith.hpp"
#include "velmora/base/error.hpp"
#include "velmora/format/header.hpp"

namespace velmora {

namespace {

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
#endif

void digital_24_portable(const std::uint8_t* src, std::size_t n, std::int32_t* out) {
    decode_24_portable(src, n, out, Digital{});
}

void physical_24_portable(const std::uint8_t* src, std::size_t n, double* out, double gain,
                          double offset) {
    decode_24_portable(src, n, out, Physical{gain, offset});
}

// Every kernel this processor can run, portable first.
struct Kernels {
    std::array<Kernels24, 2> all;
    std::size_t count;
};

Kernels find_kernels() {
    Kernels k{{Kernels24{"portable", &digital_24_portable, &physical_24_portable}}, 1};
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        k.all[k.count++] = Kernels24{"avx2", &digital_24_avx2, &physical_24_avx2};
#endif
    return k;
}

const Kernels& kernels() {
    static const Kernels k = find_kernels();
    return k;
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

// Reads walk a signal record by record, and the signal's bytes in the next record lie
// record_bytes further on. Asking for them while this run decodes overlaps their fetch with the
// work; the hardware prefetcher alone would start only after the first misses of each record.
// A prefetch never faults, so one past the end of the file is harmless.
void prefetch_next_record(Bytes run, std::uint64_t record_bytes) {
    constexpr std::size_t kLine = 64;
    constexpr std::size_t kMaxBytes = 2048;  // beyond this the hardware prefetcher keeps up
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(run.data()) + record_bytes;
    const std::size_t bytes = std::min(run.size(), kMaxBytes);
    for (std::size_t b = 0; b < bytes; b += kLine)
        // NOLINTNEXTLINE(performance-no-int-to-ptr): past the mapping, pointer arithmetic is UB.
        __builtin_prefetch(reinterpret_cast<const void*>(next + b));
}

std::size_t checked_sample_count(std::size_t bytes, std::uint64_t bytes_per_sample,
                                 std::size_t out_size) {
    if (bytes_per_sample != 2 && bytes_per_sample != 3) throw InternalError("invalid sample size");
    const std::size_t n = bytes / bytes_per_sample;
    if (out_size < n) throw InternalError("decode output buffer too small");
    return n;
}

}  // namespace

RecordLayout RecordLayout::from_header(const EdfHeader& header) {
    RecordLayout layout;
    layout.bytes_per_sample = velmora::bytes_per_sample(header.variant);
    layout.signal_offsets.reserve(header.signals.size());
    layout.samples_per_record.reserve(header.signals.size());
    // A malformed header can declare sample counts whose byte sizes do not fit in 64 bits. The
    // sums saturate at UINT64_MAX instead of wrapping, so every later bounds check against the
    // file size fails rather than pointing into the wrong bytes.
    std::uint64_t sum = 0;
    for (const SignalHeader& s : header.signals) {
        layout.signal_offsets.push_back(sum);
        layout.samples_per_record.push_back(s.samples_per_record);
        sum = saturating_add(sum, saturating_mul(s.samples_per_record, layout.bytes_per_sample));
    }
    layout.record_bytes = sum;
    return layout;
}

void RecordLayout::decode_digital(Bytes bytes, std::span<std::int32_t> out) const {
    const std::size_t n = checked_sample_count(bytes.size(), bytes_per_sample, out.size());
    prefetch_next_record(bytes, record_bytes);
    if (bytes_per_sample == 2)
        decode_digital_16(bytes.data(), n, out.data());
    else
        decode_digital_24(bytes.data(), n, out.data());
}

void RecordLayout::decode_physical(Bytes bytes, std::span<double> out, double gain,
                                   double offset) const {
    const std::size_t n = checked_sample_count(bytes.size(), bytes_per_sample, out.size());
    prefetch_next_record(bytes, record_bytes);
    if (bytes_per_sample == 2)
        decode_physical_16(bytes.data(), n, out.data(), gain, offset);
    else
        decode_physical_24(bytes.data(), n, out.data(), gain, offset);
}

void decode_digital_16(const std::uint8_t* src, std::size_t n, std::int32_t* out) {
    decode_16(src, n, out);
}

void decode_digital_24(const std::uint8_t* src, std::size_t n, std::int32_t* out) {
    static const auto kernel = kernels_24().back().digital;
    kernel(src, n, out);
}

void decode_physical_16(const std::uint8_t* src, std::size_t n, double* out, double gain,
                        double offset) {
    decode_and_scale<&decode_16<std::int32_t>>(src, n, 2, out, gain, offset);
}

void decode_physical_24(const std::uint8_t* src, std::size_t n, double* out, double gain,
                        double offset) {
    static const auto kernel = kernels_24().back().physical;
    kernel(src, n, out, gain, offset);
}

std::span<const Kernels24> kernels_24() {
    const Kernels& k = kernels();
    return {k.all.data(), k.count};
}

std::int32_t decode_one(const std::uint8_t* src, std::uint64_t bytes_per_sample) {
    if (bytes_per_sample == 2) return sample_16(src);
    if (bytes_per_sample == 3) return sample_24(src);
    throw InternalError("invalid sample size");
}

Result<Bytes> signal_in_record(Bytes record, const RecordLayout& layout, std::size_t signal) {
    if (signal >= layout.signal_offsets.size())
        return fail(err::SignalOutOfRange{signal, layout.signal_offsets.size()});
    const std::uint64_t offset = layout.signal_offsets[signal];
    const std::uint64_t length =
        saturating_mul(layout.samples_per_record[signal], layout.bytes_per_sample);
    const auto end = checked_mul_add(1, offset, length);
    if (!end || *end > layout.record_bytes || *end > record.size()) {
        return fail(err::InvalidSignalField{
            signal, "samples",
            render("record data too short: need {} bytes at offset {}", length, offset)});
    }
    return record.subspan(offset, length);
}

void recover_num_records_from_file_size(EdfHeader& header, std::uint64_t file_size) {
    if (header.num_records >= 0) return;
    const std::uint64_t record_bytes = RecordLayout::from_header(header).record_bytes;
    if (header.signals.empty() || record_bytes == 0) {
        header.warnings.push_back("EDF-L: cannot recover num_records (record size is zero)");
        header.num_records = 0;
        return;
    }
    const std::uint64_t available = file_size > header.header_bytes ? file_size - header.header_bytes : 0;
    // Every sample takes at least 2 bytes, so the quotient always fits in a signed count.
    const std::uint64_t count = available / record_bytes;
    const std::uint64_t remainder = available % record_bytes;
    header.num_records = static_cast<std::int64_t>(count);
    if (remainder != 0) {
        header.warnings.push_back(
            render("EDF-L: recovered num_records={} from file size; {} trailing bytes ignored",
                   count, remainder));
    } else {
        header.warnings.push_back(render("EDF-L: recovered num_records={} from file size", count));
    }
}

}  // namespace velmora
