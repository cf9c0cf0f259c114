// The decoders of bzip2, LZMA, XZ and zstd on their own, on streams written by the real tools
// (bzip2, xz, zstd and 7-Zip's ZIP LZMA): whole, a byte at a time into one byte of room, cut
// short and damaged. Each call is checked against the promise of Decode.
#include "engine/files.h"
#include "engine/rows.h"
#include "engine_run.h"
#include "zip/codec/bzip2_decoder.h"
#include "zip/codec/lzma_decoder.h"
#include "zip/codec/zstd_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace {

enum class Method { Bzip2, Lzma, LzmaNoMarker, Xz, Zstd };
enum class End { Finished, Truncated, Stalled, Corrupt, Unsupported };

struct Decoded {
    Bytes output;
    End end = End::Stalled;
    std::string error;
};

// Feeds the stream in pieces of inChunk bytes with outChunk bytes of room per call, each call's
// room a buffer of its own so that the sanitizers see any write past it, and judges the end as
// EntryDecoder does: no progress with input left is a stall, without any a truncation.
template <class Decoder>
Decoded Drive(Decoder& decoder, const Bytes& stream, std::size_t inChunk, std::size_t outChunk) {
    Decoded d;
    std::size_t consumed = 0;
    try {
        for (;;) {
            const std::size_t inSize = std::min(inChunk, stream.size() - consumed);
            Bytes room(outChunk);
            const zip::DecodeStep step =
                decoder.Decode(stream.data() + consumed, inSize, room.data(), room.size());
            if (step.consumed > inSize || step.produced > room.size()) {
                d.error = "Decode reported more than its buffers";
                return d;
            }
            consumed += step.consumed;
            d.output.insert(d.output.end(), room.begin(), room.begin() + long(step.produced));
            if (step.finished) {
                d.end = End::Finished;
                return d;
            }
            if (step.consumed == 0 && step.produced == 0) {
                d.end = consumed == stream.size() ? End::Truncated : End::Stalled;
                return d;
            }
        }
    } catch (const zip::StreamError& e) {
        d.end = e.kind() == zip::StreamError::Kind::Corrupt ? End::Corrupt : End::Unsupported;
        d.error = e.what();
    }
    return d;
}

Decoded DriveMethod(Method method, std::uint64_t size, const Bytes& stream, std::size_t inChunk,
                    std::size_t outChunk) {
    switch (method) {
    case Method::Bzip2: {
        zip::Bzip2Decoder decoder;
        return Drive(decoder, stream, inChunk, outChunk);
    }
    case Method::Lzma:
    case Method::LzmaNoMarker: {
        zip::LzmaDecoder decoder(size, method == Method::Lzma);
        return Drive(decoder, stream, inChunk, outChunk);
    }
    case Method::Xz: {
        zip::XzDecoder decoder(size);
        return Drive(decoder, stream, inChunk, outChunk);
    }
    case Method::Zstd: {
        zip::ZstdDecoder decoder(size);
        return Drive(decoder, stream, inChunk, outChunk);
    }
    }
    return {};
}

// Writes the streams into dir: data.bin compressed by each tool; for LZMA the data of the one
// entry of a 7-Zip ZIP archive (with and without the end marker).
const char* kMake = R"SH(
set -e
cd "$1"
bzip2 -c data.bin > data.bz2
xz -c data.bin > data.xz
zstd -q -c data.bin > data.zst
zstd -q -c --long=28 < data.bin > long-window.zst
7zz a -bd -tzip -mm=LZMA eos.zip data.bin > /dev/null
7zz a -bd -tzip -mm=LZMA:eos=off plain.zip data.bin > /dev/null
python3 - <<'PY'
import struct, zipfile
for name, out in (('eos.zip', 'eos.lzma'), ('plain.zip', 'plain.lzma')):
    entry = zipfile.ZipFile(name).infolist()[0]
    with open(name, 'rb') as f:
        f.seek(entry.header_offset + 26)
        names, extras = struct.unpack('<HH', f.read(4))
        f.seek(names + extras, 1)
        open(out, 'wb').write(f.read(entry.compress_size))
PY
)SH";

const char* const kTools[] = {"bzip2", "xz", "zstd", "7zz", "python3"};

class StreamDecoders : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<enginetest::TempFolder>();
        // Text with some variety, so that every decoder fills more than one piece of output.
        std::uint32_t seed = 12345;
        std::string text;
        static const char* words[] = {"zip",        "entry ", "stream", " block", "\n",
                                      "dictionary", "window", "marker", "その",   "データ"};
        while (text.size() < 300000) {
            seed = seed * 1103515245u + 12345u;
            text += words[(seed >> 16) % 10];
            if ((seed >> 8) % 7 == 0)
                text += std::to_string(seed % 1000);
        }
        data_.assign(text.begin(), text.end());
        std::ofstream(*dir_ / "data.bin", std::ios::binary) << text;
        for (const char* tool : kTools)
            if (!enginetest::HasTool(tool))
                return;
        const enginetest::CommandResult make =
            support::RunTool("bash", {"-c", kMake, "make", dir_->Path().string()});
        ASSERT_EQ(make.status, 0) << make.output;
        for (const char* name :
             {"data.bz2", "data.xz", "data.zst", "long-window.zst", "eos.lzma", "plain.lzma"})
            streams_[name] = Read(name);
        made_ = true;
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        PROJECT1_NEED_TOOLS("bash", "bzip2", "xz", "zstd", "7zz", "python3");
        if (!made_)
            GTEST_SKIP() << "bzip2, xz, zstd, 7zz or python3 not installed";
    }

    static Bytes Read(const std::string& name) {
        std::ifstream f(*dir_ / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }

    static inline std::unique_ptr<enginetest::TempFolder> dir_;
    static inline Bytes data_;
    static inline std::map<std::string, Bytes> streams_;
    static inline bool made_ = false;
};

struct DecodeCase {
    std::string name;
    Method method;
    std::string stream;
    std::string change; // whole, bytes, truncated, damaged, properties
    End end;
};

std::vector<DecodeCase> DecodeCases() {
    std::vector<DecodeCase> cases;
    const struct {
        const char* name;
        Method method;
        const char* stream;
    } methods[] = {{"bzip2", Method::Bzip2, "data.bz2"},
                   {"XZ", Method::Xz, "data.xz"},
                   {"zstd", Method::Zstd, "data.zst"},
                   {"LZMA with end marker", Method::Lzma, "eos.lzma"},
                   {"LZMA without end marker", Method::LzmaNoMarker, "plain.lzma"}};
    for (const auto& m : methods) {
        const bool lzma = m.method == Method::Lzma || m.method == Method::LzmaNoMarker;
        auto row = [&](const char* change, End end) {
            cases.push_back({std::string(m.name) + ", " + change, m.method, m.stream, change, end});
        };
        row("whole", End::Finished);
        row("bytes", End::Finished);
        row("truncated", End::Truncated);
        // Raw LZMA has no check of its own: its damage that must show is in the header.
        row(lzma ? "properties" : "damaged", End::Corrupt);
    }
    // A frame whose window (256 MiB) is beyond what the entry's size and zstd's default
    // limit allow.
    cases.push_back(
        {"zstd, window too large", Method::Zstd, "long-window.zst", "whole", End::Corrupt});
    return cases;
}

class Decodes : public StreamDecoders, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decodes, AsDecodePromises) {
    const DecodeCase& c = GetParam();
    Bytes input = streams_.at(c.stream);
    ASSERT_GT(input.size(), 100u);
    std::size_t inChunk = input.size(), outChunk = 1 << 20;
    if (c.change == "bytes")
        inChunk = outChunk = 1;
    else if (c.change == "truncated")
        input.resize(input.size() / 2);
    else if (c.change == "damaged")
        input[input.size() / 2] ^= 0x55;
    else if (c.change == "properties")
        input[4] = 0xff; // lc/lp/pb beyond their ranges
    const Decoded d = DriveMethod(c.method, data_.size(), input, inChunk, outChunk);
    ASSERT_EQ(int(d.end), int(c.end)) << d.error;
    if (c.end == End::Finished) {
        ASSERT_TRUE(d.output == data_);
    }
    if (c.change == "truncated") { // what was decoded is the start of the data
        ASSERT_TRUE(d.output.size() < data_.size() &&
                    std::equal(d.output.begin(), d.output.end(), data_.begin()));
    }
    if (c.end == End::Corrupt) {
        ASSERT_FALSE(d.error.empty()) << "no words from the library";
    }
}

INSTANTIATE_TEST_SUITE_P(StreamDecoders, Decodes, ::testing::ValuesIn(DecodeCases()),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) {
                             return enginetest::RowName(info.param.name);
                         });

// After a refusal the decoder refuses again, and a finished stream takes nothing more.
TEST_F(StreamDecoders, RefusesAgainAndStopsAtTheEnd) {
    Bytes bad = streams_.at("data.bz2");
    bad[bad.size() / 2] ^= 0x55;
    zip::Bzip2Decoder decoder;
    ASSERT_EQ(int(Drive(decoder, bad, bad.size(), 1 << 20).end), int(End::Corrupt));
    std::uint8_t room[16];
    ASSERT_THROW(decoder.Decode(bad.data(), 1, room, 16), zip::StreamError);
    const Bytes& good = streams_.at("data.xz");
    Bytes more = good;
    more.insert(more.end(), 64, 'x');
    zip::XzDecoder xz(data_.size());
    const Decoded d = Drive(xz, more, more.size(), 1 << 20);
    ASSERT_EQ(int(d.end), int(End::Finished));
    ASSERT_TRUE(d.output == data_);
    const zip::DecodeStep after = xz.Decode(more.data(), more.size(), room, sizeof room);
    ASSERT_TRUE(after.finished && after.consumed == 0 && after.produced == 0);
}

} // namespace
