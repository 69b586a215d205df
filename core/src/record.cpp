#include "velmora/record.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "velmora/arith.hpp"
#include "velmora/error.hpp"
#include "velmora/header.hpp"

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

inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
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

// Writes `n` decoded 24-bit samples to out (int32 or double). Stride-3 byte loads do not
// vectorise, so on little-endian hosts four samples are cut from three 32-bit words instead.
template <class T>
void decode_24(const std::uint8_t* __restrict src, std::size_t n, T* __restrict out) {
    std::size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; k + 4 <= n; k += 4) {
            const std::uint8_t* p = src + 3 * k;
            const std::uint32_t w0 = load_le32(p), w1 = load_le32(p + 4), w2 = load_le32(p + 8);
            out[k] = static_cast<T>(sign_extend_24(w0));
            out[k + 1] = static_cast<T>(sign_extend_24(w0 >> 24 | w1 << 8));
            out[k + 2] = static_cast<T>(sign_extend_24(w1 >> 16 | w2 << 16));
            out[k + 3] = static_cast<T>(static_cast<std::int32_t>(w2) >> 8);
        }
    }
    for (; k < n; ++k) out[k] = static_cast<T>(sample_24(src + 3 * k));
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
    if (bytes_per_sample == 2)
        decode_digital_16(bytes.data(), n, out.data());
    else
        decode_digital_24(bytes.data(), n, out.data());
}

void RecordLayout::decode_physical(Bytes bytes, std::span<double> out, double gain,
                                   double offset) const {
    const std::size_t n = checked_sample_count(bytes.size(), bytes_per_sample, out.size());
    if (bytes_per_sample == 2)
        decode_physical_16(bytes.data(), n, out.data(), gain, offset);
    else
        decode_physical_24(bytes.data(), n, out.data(), gain, offset);
}

void decode_digital_16(const std::uint8_t* src, std::size_t n, std::int32_t* out) {
    decode_16(src, n, out);
}

void decode_digital_24(const std::uint8_t* src, std::size_t n, std::int32_t* out) {
    decode_24(src, n, out);
}

void decode_physical_16(const std::uint8_t* src, std::size_t n, double* out, double gain,
                        double offset) {
    decode_and_scale<&decode_16<std::int32_t>>(src, n, 2, out, gain, offset);
}

void decode_physical_24(const std::uint8_t* src, std::size_t n, double* out, double gain,
                        double offset) {
    decode_and_scale<&decode_24<std::int32_t>>(src, n, 3, out, gain, offset);
}

std::int32_t decode_one(const std::uint8_t* src, std::uint64_t bytes_per_sample) {
    if (bytes_per_sample == 2) return sample_16(src);
    if (bytes_per_sample == 3) return sample_24(src);
    throw InternalError("invalid sample size");
}

}  // namespace velmora
