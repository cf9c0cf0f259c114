// Joining independently compressed deflate streams: every joined stream must inflate, with zlib,
// to exactly the pieces one after another, and a stream that cannot be joined safely is refused
// untouched.
#include "engine/inflate_streams.h"
#include "zip/codec/deflate_join.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <libdeflate.h>
#include <random>
#include <string>
#include <tuple>
#include <vector>
#include <zlib.h>

using namespace zip;
using enginetest::Bytes;
using enginetest::Random;

namespace {

Bytes Text(std::size_t size, unsigned seed) {
    static const char* words[] = {"ungored ", "bradypode ",  "clamorous ",   "ファイル ",
                                  "\n",       "0000000001 ", "speculative ", "mesopterygium "};
    std::mt19937 gen(seed);
    Bytes out;
    while (out.size() < size) {
        const char* w = words[gen() % 8];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(size);
    return out;
}

Bytes Compress(const Bytes& data, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_deflate_compress_bound(c, data.size()));
    out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// Inflates a raw stream that must end exactly at its last byte.
bool Inflate(const Bytes& stream, Bytes& out, std::size_t expected) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    out.assign(expected + 16, 0);
    z.next_in = const_cast<std::uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    const bool ended = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return ended;
}

// level; kinds: t text, r random, z zeros, s stored, 1 one byte
class JoinedStreams : public ::testing::TestWithParam<std::tuple<int, const char*>> {};

TEST_P(JoinedStreams, InflateToThePieces) {
    const int level = std::get<0>(GetParam());
    const std::string kinds = std::get<1>(GetParam());
    Bytes joined, expected;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const char kind = kinds[i];
        const bool last = i + 1 == kinds.size();
        const unsigned seed = static_cast<unsigned>(level * 31 + int(i));
        Bytes piece = kind == 'r'   ? Random(300000, seed)
                      : kind == 'z' ? Bytes(700000, 0)
                      : kind == '1' ? Bytes(1, 'x')
                      : kind == 's' ? Random(140000, seed)
                                    : Text(1 << 20, seed);
        if (kind == 's') {
            AppendStoredBlocks(joined, piece.data(), piece.size(), last);
        } else {
            Bytes stream = Compress(piece, level);
            ASSERT_FALSE(stream.empty());
            if (!last) {
                ASSERT_TRUE(MakeDeflateStreamContinue(stream, piece.size()));
            }
            joined.insert(joined.end(), stream.begin(), stream.end());
        }
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    Bytes out;
    ASSERT_TRUE(Inflate(joined, out, expected.size()));
    ASSERT_TRUE(out == expected);
}

INSTANTIATE_TEST_SUITE_P(DeflateJoin, JoinedStreams,
                         ::testing::Combine(::testing::Values(1, 6, 9, 12),
                                            ::testing::Values("ttt", "trt", "tst", "zzt", "1t1",
                                                              "rrs", "tz", "st", "t")),
                         [](const ::testing::TestParamInfo<JoinedStreams::ParamType>& info) {
                             return "level" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param);
                         });

TEST(DeflateJoin, RefusesWhatCannotBeJoined) {
    const Bytes text = Text(200000, 7);
    const Bytes good = Compress(text, 6);

    Bytes wrongSize = good;
    ASSERT_FALSE(MakeDeflateStreamContinue(wrongSize, text.size() + 1));
    ASSERT_TRUE(wrongSize == good);

    Bytes truncated(good.begin(), good.end() - 1);
    const Bytes truncatedCopy = truncated;
    ASSERT_FALSE(MakeDeflateStreamContinue(truncated, text.size()));
    ASSERT_TRUE(truncated == truncatedCopy);

    Bytes trailing = good;
    trailing.push_back(0);
    ASSERT_FALSE(MakeDeflateStreamContinue(trailing, text.size()));

    // Primed with a dictionary, the stream refers to bytes before its start.
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    ASSERT_EQ(deflateSetDictionary(&z, text.data(), 32768), Z_OK);
    Bytes primed(deflateBound(&z, uLong(text.size())) + 64);
    z.next_in = const_cast<std::uint8_t*>(text.data()) + 32768;
    z.avail_in = static_cast<uInt>(text.size() - 32768);
    z.next_out = primed.data();
    z.avail_out = static_cast<uInt>(primed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    primed.resize(primed.size() - z.avail_out);
    deflateEnd(&z);
    ASSERT_FALSE(MakeDeflateStreamContinue(primed, text.size() - 32768));

    Bytes garbage = Random(5000, 3);
    garbage[0] = 0x07; // final block of the reserved type
    ASSERT_FALSE(MakeDeflateStreamContinue(garbage, 5000));
    Bytes empty;
    ASSERT_FALSE(MakeDeflateStreamContinue(empty, 0));
}

} // namespace
