// The sample codec: stored samples (2 or 3 bytes, little-endian two's complement) to digital and
// physical values, and physical values back to stored samples. The kernels of the hot paths of
// reading and writing, with one choice of CPU kernel for both.
#pragma once

#include <cstdint>
#include <span>

namespace velmora {

// Decoding, n samples from `src`.
void decode_digital_16(const std::uint8_t* src, std::size_t n, std::int32_t* out);
void decode_digital_24(const std::uint8_t* src, std::size_t n, std::int32_t* out);
// As the digital decoders, then x * gain + offset (two roundings, never fused).
void decode_physical_16(const std::uint8_t* src, std::size_t n, double* out, double gain,
                        double offset);
void decode_physical_24(const std::uint8_t* src, std::size_t n, double* out, double gain,
                        double offset);

// One sample at src, 2 or 3 bytes little-endian two's complement. Throws InternalError
// ("invalid sample size") for any other width.
std::int32_t decode_one(const std::uint8_t* src, std::uint64_t bytes_per_sample);

// Physical values to digital samples of `sample_size` bytes (little-endian two's complement):
// round((x - offset) / scale), halves away from zero, NaN to 0, clamped to [dmin, dmax].
void encode_samples(const double* x, std::size_t n, double scale, double offset, std::int32_t dmin,
                    std::int32_t dmax, std::uint64_t sample_size, std::uint8_t* out);

// Digital values stored as they are, in their low `sample_size` bytes (little-endian): a copy
// between files keeps every stored value, also those outside the declared digital range.
void encode_stored(const std::int32_t* digital, std::size_t n, std::uint64_t sample_size,
                   std::uint8_t* out);

// One set of kernels per instruction set: the processor's best set is chosen once, at the first
// call of a codec function, and serves decoding and encoding alike.
struct SampleKernels {
    const char* name;
    void (*digital_16)(const std::uint8_t* src, std::size_t n, std::int32_t* out);
    void (*physical_16)(const std::uint8_t* src, std::size_t n, double* out, double gain,
                        double offset);
    void (*digital_24)(const std::uint8_t* src, std::size_t n, std::int32_t* out);
    void (*physical_24)(const std::uint8_t* src, std::size_t n, double* out, double gain,
                        double offset);
    // encode_samples' work for one sample size.
    void (*encode_16)(const double* x, std::size_t n, double scale, double offset,
                      std::int32_t dmin, std::int32_t dmax, std::uint8_t* out);
    void (*encode_24)(const double* x, std::size_t n, double scale, double offset,
                      std::int32_t dmin, std::int32_t dmax, std::uint8_t* out);
};
// The sets this processor can run, the portable one first; the codec functions use the last.
// Listed so that tests and benchmarks can reach each one.
std::span<const SampleKernels> sample_kernels();

}  // namespace velmora
