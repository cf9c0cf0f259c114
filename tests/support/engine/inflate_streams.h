#pragma once
// Streams and sinks for the suites of the deflate decodings on several cores: a stream read from
// memory, a sink that holds an entry to its declared size and refuses a byte given twice, zlib as
// the judge, the decoding of a stream into such a sink, and the data and streams the suites make
// (text, random bytes, independent chunks as our writer makes them, zlib with flushes).

#include "zip/codec/chunked_inflate.h"
#include "zip/codec/deflate_join.h"
#include "zip/codec/isal_inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace enginetest {

using Bytes = std::vector<std::uint8_t>;

class MemoryReader : public zip::SpanReader {
public:
    explicit MemoryReader(const Bytes& data) : data_(data) {}
    std::uint64_t Size() const override { return data_.size(); }
    void ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) override {
        if (offset > data_.size() || size > data_.size() - offset)
            throw std::out_of_range("read past the stream");
        std::memcpy(buffer, data_.data() + offset, size);
    }

private:
    const Bytes& data_;
};

// Holds at most capacity bytes, as the extraction holds an entry to its declared size; each
// byte given once.
class MemorySink : public zip::OffsetSink {
public:
    explicit MemorySink(std::size_t capacity) : bytes(capacity), seen(capacity) {}
    void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        if (offset > bytes.size() || size > bytes.size() - offset)
            throw std::length_error("past the declared size");
        std::memcpy(bytes.data() + offset, data, size);
        for (std::size_t i = 0; i < size; ++i) {
            if (seen[offset + i])
                throw std::logic_error("a byte given twice");
            seen[offset + i] = 1;
        }
        given += size;
    }
    Bytes bytes;
    Bytes seen; // a byte each: writes of other ranges come from other threads
    std::atomic<std::uint64_t> given{0};
};

// What zlib makes of a raw stream, holding at most capacity bytes.
struct Judged {
    bool ok = false;
    Bytes bytes;
};
inline Judged Zinflate(const Bytes& stream, std::size_t capacity) {
    z_stream z{};
    inflateInit2(&z, -15);
    Judged j;
    j.bytes.resize(capacity + 1);
    z.next_in = const_cast<std::uint8_t*>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = j.bytes.data();
    z.avail_out = uInt(j.bytes.size());
    j.ok = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out <= capacity;
    j.bytes.resize(z.total_out);
    inflateEnd(&z);
    return j;
}

inline std::uint32_t Crc(const Bytes& b) {
    return std::uint32_t(crc32(0, b.data(), uInt(b.size())));
}

// A decoding's result: accepted or refused (as not deflate, or longer than the capacity), the
// bytes it gave (none when refused) and how many it gave in all.
struct Outcome {
    bool ok = false;
    zip::InflateTotals totals;
    Bytes bytes;
    std::uint64_t given = 0;
};
// decode(reader, sink) returns the decoding's totals.
template <class Decode> Outcome Decoded(const Bytes& stream, std::size_t capacity, Decode decode) {
    MemoryReader reader(stream);
    MemorySink sink(capacity);
    Outcome out;
    try {
        out.totals = decode(reader, sink);
        out.ok = true;
    } catch (const zip::InflateError&) {
    } catch (const std::length_error&) {
    }
    out.given = sink.given;
    sink.bytes.resize(out.ok ? std::min<std::size_t>(sink.bytes.size(), out.totals.size) : 0);
    out.bytes = std::move(sink.bytes);
    return out;
}

// Numbered lines of words: compresses about as well as a log file.
inline Bytes Text(std::size_t size, unsigned seed) {
    static const char* words[] = {"alpha", "bravo", "charlie", "delta",  "echo", "foxtrot",
                                  "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
    std::mt19937 rng(seed);
    Bytes out;
    for (unsigned line = 0; out.size() < size; ++line) {
        std::string s = std::to_string(line);
        for (int w = 0; w < 8; ++w)
            s += std::string(" ") + words[rng() % 12];
        s += '\n';
        out.insert(out.end(), s.begin(), s.end());
    }
    out.resize(size);
    return out;
}

inline Bytes Random(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out)
        b = std::uint8_t(rng());
    return out;
}

// As our writer makes big entries: independent chunks, each but the last made to continue, so
// that every chunk decodes on its own. The chunks take the levels in turn (level 0 stores).
inline Bytes Ours(const Bytes& data, std::size_t chunk = 1u << 20, std::vector<int> levels = {6}) {
    std::vector<libdeflate_compressor*> compressors;
    for (const int level : levels)
        compressors.push_back(libdeflate_alloc_compressor(level));
    Bytes out;
    std::size_t at = 0;
    do {
        libdeflate_compressor* c = compressors[(at / chunk) % compressors.size()];
        const std::size_t n = std::min(chunk, data.size() - at);
        Bytes piece(libdeflate_deflate_compress_bound(c, n));
        piece.resize(
            libdeflate_deflate_compress(c, data.data() + at, n, piece.data(), piece.size()));
        if (at + n < data.size() && !zip::MakeDeflateStreamContinue(piece, n))
            throw std::logic_error("MakeDeflateStreamContinue refused a fresh stream");
        out.insert(out.end(), piece.begin(), piece.end());
        at += n;
    } while (at < data.size());
    for (libdeflate_compressor* c : compressors)
        libdeflate_free_compressor(c);
    return out;
}

// zlib with a flush every `every` bytes: Z_FULL_FLUSH restarts the dictionary, Z_SYNC_FLUSH
// keeps it (and the chunks after it reach back). Both leave a mark; flushes, if given, gets
// where each ends in the stream.
inline Bytes FlushedZlib(const Bytes& data, std::size_t every, int flush,
                         std::vector<std::size_t>* flushes = nullptr) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, uLong(data.size())) + data.size() / 100 + 64);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(every, data.size() - at);
        z.next_in = const_cast<std::uint8_t*>(data.data() + at);
        z.avail_in = uInt(n);
        at += n;
        deflate(&z, at == data.size() ? Z_FINISH : flush);
        if (flushes && at < data.size())
            flushes->push_back(z.total_out);
    } while (at < data.size());
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace enginetest
