/*
 * Turns the kernel's statm text into resident memory in MiB. A small tokenizer pulls
 * whitespace-separated decimal fields. The parser skips the first field and multiplies the second
 * by the page size. The reader gets the file's bytes with raw read() calls and hands them to the
 * parser with the system page size. A failure at any step gives an empty optional, never a zero.
 */
#include "ops/ResidentMemory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "runtime/UniqueFd.hpp"

namespace kalvora::ops {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One whole decimal field starting at `pos` (after blanks); advances `pos` past it.
std::optional<std::uint64_t> nextField(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !isBlank(text[pos])) ++pos;
    // An empty run means the text ran out, or held only blanks, before another field began.
    if (pos == start) return std::nullopt;
    std::uint64_t value = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + pos;
    // from_chars must consume the whole token, so "12a" or "-3" fails instead of giving a partial
    // value, and a number past the uint64 range fails with result_out_of_range.
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> residentMemoryMBFromStatm(std::string_view statmText, long pageSizeBytes) {
    // sysconf reports failure as -1, which lands here.
    if (pageSizeBytes <= 0) return std::nullopt;
    std::size_t pos = 0;
    if (!nextField(statmText, pos)) return std::nullopt;  // total program size
    const auto residentPages = nextField(statmText, pos);
    if (!residentPages) return std::nullopt;
    // For example, 2560 resident pages of 4096 bytes give 2560 * 4096 / 1048576 = 10 MiB.
    return static_cast<double>(*residentPages) * static_cast<double>(pageSizeBytes) / 1'048'576.0;
}

std::optional<double> readResidentMemoryMB(const std::filesystem::path& statmFile) {
    // A plain read(): procfs files report size 0, so stream helpers that size by stat misread them.
    runtime::UniqueFd fd(::open(statmFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    std::array<char, 256> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; any other error ends the read with nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        if (text.size() > 4096) return std::nullopt;  // not a statm file
    }
    return residentMemoryMBFromStatm(text, ::sysconf(_SC_PAGESIZE));
}

}  // namespace kalvora::ops
