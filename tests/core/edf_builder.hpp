// Byte-level EDF/BDF construction for tests, independent of the library's writer: every field
// is written exactly as given, so malformed headers are as easy to build as valid ones.
#pragma once

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace edftest {

using ByteVec = std::vector<std::uint8_t>;

struct Sig {
    std::string label = "EEG";
    std::string transducer = "";
    std::string dimension = "uV";
    std::string phys_min = "-100";
    std::string phys_max = "100";
    std::string dig_min = "-32768";
    std::string dig_max = "32767";
    std::string prefilter = "";
    std::string samples = "10";
    std::string reserved = "";
};

struct Edf {
    bool bdf = false;                    // version bytes 0xFF "BIOSEMI"
    std::optional<std::string> version;  // overrides the version text when set
    std::string patient = "X X X X";
    std::string recording = "Startdate X X X X";
    std::string start_date = "01.01.20";
    std::string start_time = "00.00.00";
    std::optional<std::string> header_bytes;  // computed when absent
    std::string reserved = "";
    std::string num_records = "1";
    std::string record_duration = "1";
    std::optional<std::string> num_signals;  // computed when absent
    std::vector<Sig> signals{Sig{}};
};

// `text` left-aligned in `width` bytes, padded with spaces (cut if longer).
inline void put_field(ByteVec& out, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ');
}

inline ByteVec header(const Edf& e) {
    ByteVec out;
    std::size_t ns = e.signals.size();
    if (e.version) {
        put_field(out, *e.version, 8);
    } else if (e.bdf) {
        out.push_back(0xFF);
        put_field(out, "BIOSEMI", 7);
    } else {
        put_field(out, "0", 8);
    }
    put_field(out, e.patient, 80);
    put_field(out, e.recording, 80);
    put_field(out, e.start_date, 8);
    put_field(out, e.start_time, 8);
    put_field(out, e.header_bytes.value_or(std::to_string(256 * (ns + 1))), 8);
    put_field(out, e.reserved, 44);
    put_field(out, e.num_records, 8);
    put_field(out, e.record_duration, 8);
    put_field(out, e.num_signals.value_or(std::to_string(ns)), 4);
    auto column = [&](auto member, std::size_t width) {
        for (const Sig& s : e.signals) put_field(out, s.*member, width);
    };
    column(&Sig::label, 16);
    column(&Sig::transducer, 80);
    column(&Sig::dimension, 8);
    column(&Sig::phys_min, 8);
    column(&Sig::phys_max, 8);
    column(&Sig::dig_min, 8);
    column(&Sig::dig_max, 8);
    column(&Sig::prefilter, 80);
    column(&Sig::samples, 8);
    column(&Sig::reserved, 32);
    return out;
}

inline void put_i16(ByteVec& out, int v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
inline void put_i24(ByteVec& out, int v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 16) & 0xFF));
}
// An annotation channel's bytes: `tals` then zero filler up to `size` bytes.
inline void put_annotation_bytes(ByteVec& out, std::string_view tals, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        out.push_back(i < tals.size() ? static_cast<std::uint8_t>(tals[i]) : 0);
}
// One TAL: "+onset[\x15duration]\x14text\x14...\x14\0". An empty text list gives a
// time-keeping TAL.
inline std::string tal(std::string_view onset, std::vector<std::string> texts = {},
                       std::optional<std::string> duration = std::nullopt) {
    std::string s(onset);
    if (duration) s += '\x15' + *duration;
    s += '\x14';
    if (texts.empty()) s += '\x14';
    for (const auto& t : texts) s += t + '\x14';
    s += '\0';
    return s;
}

// What signal `s` of record `r` holds: its bytes, cut or padded with zero bytes to the signal's
// size (samples x 2, or x 3 for BDF). Ordinary signals may simply return "".
using RecordContent = std::function<std::string(std::size_t r, std::size_t s)>;

// The header of `e` followed by `records` data records filled by `content`.
inline ByteVec file_bytes(const Edf& e, std::size_t records, const RecordContent& content) {
    ByteVec out = header(e);
    for (std::size_t r = 0; r < records; ++r) {
        for (std::size_t s = 0; s < e.signals.size(); ++s) {
            std::size_t size = std::stoul(e.signals[s].samples) * (e.bdf ? 3 : 2);
            put_annotation_bytes(out, content(r, s), size);
        }
    }
    return out;
}

// A file in a fresh temporary directory, removed with the object.
class TempFile {
  public:
    explicit TempFile(const ByteVec& bytes, std::string_view name = "test.edf") {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        path_ = (std::filesystem::path(dir_) / name).string();
        std::ofstream f(path_, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
};

}  // namespace edftest
