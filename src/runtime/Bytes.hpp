/*
 * Byte-buffer vocabulary for the runtime: owned, borrowed and shared buffer types; zero-copy views
 * between text and bytes; helpers that append fixed-width integers in big- or little-endian order;
 * and ByteReader, the cursor that decodes them. Writers append to a Bytes and ByteReader consumes
 * a ByteView, so a value written with appendU32BE reads back with u32BE. Views from asBytes,
 * asText, take and rest borrow the storage beneath them and must not outlive it.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalvora::runtime {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// A message wrapped once and queued on many connections shares one buffer.
using SharedBytes = std::shared_ptr<const Bytes>;

// No copy is made; the view is valid only while the text's storage lives.
inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes toBytes(std::string_view text) {
    const auto view = asBytes(text);
    return Bytes(view.begin(), view.end());
}

// resize + memcpy rather than insert: one copy, and GCC 12 at -O3 misreports insert into a
// freshly reserved vector as an overflow.
inline void appendBytes(Bytes& out, ByteView bytes) {
    // Returning early also keeps memcpy away from the data pointer of an empty span, which may be
    // null.
    if (bytes.empty()) return;
    const std::size_t old = out.size();
    out.resize(old + bytes.size());
    std::memcpy(out.data() + old, bytes.data(), bytes.size());
}
inline void appendU8(Bytes& out, std::uint8_t v) { out.push_back(v); }
// For example, 0x1234 appends 0x12 then 0x34.
inline void appendU16BE(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void appendU32BE(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void appendU64BE(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// For example, 0x11223344 appends 44 33 22 11.
inline void appendU32LE(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Bounds-checked cursor over a received message: every read either succeeds completely or
// yields nothing and leaves the cursor where it was, so a reader can never run past the end.
class ByteReader {
public:
    explicit ByteReader(ByteView data) : data_(data) {}

    std::size_t position() const { return pos_; }
    // Every advance is checked against the size first, so pos_ never exceeds it and this
    // subtraction cannot wrap.
    std::size_t remaining() const { return data_.size() - pos_; }
    bool atEnd() const { return pos_ == data_.size(); }

    std::optional<std::uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return data_[pos_++];
    }
    std::optional<std::uint16_t> u16BE() { return readBE<std::uint16_t>(); }
    std::optional<std::uint32_t> u32BE() { return readBE<std::uint32_t>(); }
    std::optional<std::uint64_t> u64BE() { return readBE<std::uint64_t>(); }
    std::optional<std::uint32_t> u32LE() {
        if (remaining() < 4) return std::nullopt;
        std::uint32_t v = 0;
        // Builds the value from the highest-address byte down, so bytes 44 33 22 11 give
        // 0x11223344.
        for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
        pos_ += 4;
        return v;
    }
    // The result points into the original buffer rather than copying it. A count of 0 always
    // succeeds with an empty view.
    std::optional<ByteView> take(std::size_t count) {
        if (remaining() < count) return std::nullopt;
        ByteView out = data_.subspan(pos_, count);
        pos_ += count;
        return out;
    }
    // Always succeeds, possibly with an empty view, and leaves the reader at its end.
    ByteView rest() {
        ByteView out = data_.subspan(pos_);
        pos_ = data_.size();
        return out;
    }
    // Fails without moving the cursor when fewer than `count` bytes remain.
    bool skip(std::size_t count) { return take(count).has_value(); }

private:
    template <typename T>
    std::optional<T> readBE() {
        if (remaining() < sizeof(T)) return std::nullopt;
        T v = 0;
        // For uint16_t the shift promotes to int, and the cast truncates it back. For example,
        // bytes 12 34 give 0x1234.
        for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
        pos_ += sizeof(T);
        return v;
    }

    ByteView data_;
    std::size_t pos_ = 0;
};

inline bool startsWith(ByteView data, std::string_view magic) {
    // Compares raw bytes, with no terminator needed; an empty `magic` matches any data.
    return data.size() >= magic.size() && asText(data.first(magic.size())) == magic;
}

}  // namespace kalvora::runtime
