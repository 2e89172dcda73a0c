/*
 * Checks the admin password hashing against fixed digests and against its own output. HMAC-SHA256
 * from OpenSSL, the hasher's PBKDF2 core and the SHA-256 digest are compared with hex vectors. The
 * text makeHash stores is then parsed, altered one field at a time and fed back to verify. The
 * anonymous-namespace helpers turn raw outputs into lowercase hex, so each expectation is a plain
 * string comparison. Tests not about the iteration count hash at fastIterations, and only the
 * default-count test pays for the full count.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "runtime/Hex.hpp"
#include "admin/PasswordHasher.hpp"
#include "admin/SHA256Digest.hpp"

namespace PasswordHasher = kalvora::admin::PasswordHasher;
namespace SHA256Digest = kalvora::admin::SHA256Digest;
using kalvora::runtime::bytesFromHex;
using kalvora::runtime::hexString;
using kalvora::runtime::asBytes;
using kalvora::runtime::Bytes;
using kalvora::runtime::toBytes;

namespace {

// Small counts keep the sanitizer build fast where the rule is not about the count.
constexpr std::uint32_t fastIterations = 1000;

// Computes HMAC-SHA256 with OpenSSL directly, not through the hasher, so these cases pin the
// primitive that PBKDF2 builds on. A failed call returns an empty string, which then fails the
// comparison instead of reading an unfilled buffer.
std::string hmacSha256Hex(const Bytes& key, const Bytes& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out,
             &length) == nullptr) {
        return {};
    }
    // The length OpenSSL reports, 32 for SHA-256, bounds the view, so the unused tail of the
    // EVP_MAX_MD_SIZE buffer is never printed.
    return hexString({out, length});
}

// The default length is keyLength. The single-block vectors below compare against 64 hex
// characters, so keyLength is 32 bytes.
std::string pbkdf2Hex(std::string_view password, std::string_view salt, std::uint32_t iterations,
                      std::size_t length = PasswordHasher::keyLength) {
    return hexString(PasswordHasher::detail::pbkdf2(password, asBytes(salt), iterations, length));
}

Bytes repeated(std::uint8_t value, std::size_t count) {
    return Bytes(count, value);
}

}  // namespace

TEST(PasswordHasher, HmacSha256MatchesRfc4231) {
    Bytes key4;
    // Bytes 0x01 through 0x19 make a 25-byte key; the loop ends at 0x19, so the uint8_t counter
    // never wraps.
    for (std::uint8_t b = 0x01; b <= 0x19; ++b)
        key4.push_back(b);
    struct Case {
        const char* name;
        Bytes key, data;
        const char* mac;
    };
    // Cases 6 and 7 use 131-byte keys, longer than SHA-256's 64-byte block, so HMAC must hash the
    // key before use; the shorter keys are padded as they are.
    const Case cases[] = {
        {"1", repeated(0x0b, 20), toBytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeated(0xaa, 20), repeated(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", key4, repeated(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6", repeated(0xaa, 131),
         toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeated(0xaa, 131),
         toBytes("This is a test using a larger than block-size key and a larger than block-size "
                 "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // The case name is printed on failure because the hex alone does not say which row broke.
    for (const auto& c : cases)
        EXPECT_EQ(hmacSha256Hex(c.key, c.data), c.mac) << "case " << c.name;
}

TEST(PasswordHasher, Pbkdf2AndSha256MatchPublishedVectors) {
    EXPECT_EQ(pbkdf2Hex("password", "salt", 1),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(pbkdf2Hex("password", "salt", 2),
              "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
    // Counts 1, 2 and 4096 give three different keys, so every round must be folded in; a loop
    // that stopped early would match only the first line.
    EXPECT_EQ(pbkdf2Hex("password", "salt", 4096),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    // Longer than one HMAC block of output: the second block must follow the first.
    EXPECT_EQ(
        pbkdf2Hex("passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40),
        "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9");
    // A refused count yields nothing rather than a key of zero rounds.
    EXPECT_TRUE(PasswordHasher::detail::pbkdf2("password", asBytes("salt"), 0).empty());

    EXPECT_EQ(hexString(SHA256Digest::hash(asBytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty input must still give the fixed empty-input digest, not an empty result.
    EXPECT_EQ(hexString(SHA256Digest::hash({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(PasswordHasher, HexTextConversions) {
    const Bytes bytes{0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hexString(bytes), "000fa5ff");
    EXPECT_EQ(bytesFromHex("000fa5ff"), bytes);
    // Surrounding spaces, tabs and CR LF are trimmed and either case is read, so text copied out
    // of a settings file still decodes.
    EXPECT_EQ(bytesFromHex(" \t000FA5fF\r\n"), bytes);
    EXPECT_EQ(hexString({}), "");
    // Never a partial buffer: a bad pair anywhere or an odd length empties the result.
    for (const char* bad : {"000fa5f", "000fa5fg", "0x0fa5ff", "00 0fa5ff", "+1", "", "  "}) {
        EXPECT_TRUE(bytesFromHex(bad).empty()) << '"' << bad << '"';
    }
}

// The password and count are the same, so the two texts can only differ through the salt each call
// draws. The 118 characters are 21 for the tag and count with their separators, 32 hex for a
// 16-byte salt, one separator and 64 hex for the 32-byte key.
TEST(PasswordHasher, FreshHashesDifferAndBothVerifyAtTheDefaultCount) {
    const auto first = PasswordHasher::makeHash("correct horse");
    const auto second = PasswordHasher::makeHash("correct horse");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->size(), 118u);
    EXPECT_TRUE(first->starts_with("pbkdf2-sha256$210000$"));
    EXPECT_TRUE(PasswordHasher::isModernHash(*first));
    EXPECT_TRUE(PasswordHasher::verify("correct horse", *first));
    EXPECT_TRUE(PasswordHasher::verify("correct horse", *second));
    EXPECT_FALSE(PasswordHasher::verify("correct horsf", *first));
    // An empty password is just a wrong password here, not a case that skips the comparison.
    EXPECT_FALSE(PasswordHasher::verify("", *first));
}

TEST(PasswordHasher, MalformedStoredTextsNeverVerify) {
    const std::string password = "classroom-8";
    const auto good = PasswordHasher::makeHash(password, fastIterations);
    ASSERT_TRUE(good);
    ASSERT_TRUE(PasswordHasher::verify(password, *good));
    // parseHash splits the good text, so each rejected entry below changes one field of a text
    // that would otherwise verify.
    const auto parsed = PasswordHasher::parseHash(*good);
    ASSERT_TRUE(parsed);
    const std::string salt = hexString(parsed->salt);
    const std::string key = hexString(parsed->key);
    const auto text = [&](const std::string& count, const std::string& s, const std::string& k) {
        return "pbkdf2-sha256$" + count + "$" + s + "$" + k;
    };

    // substr(14) cuts exactly the 14-character tag with its separator. The count must be plain
    // decimal digits with no sign, blank, exponent or hex prefix. It must lie between 1 and
    // maxAcceptedIterations and be parsed without wrapping past 2^32. Salt and key must be
    // non-empty, even-length hex, and the key exactly as long as the stored one.
    const std::string rejected[] = {
        *good + "$",                         // a fifth field, empty
        *good + "$00",                       // a fifth field
        text("1000", salt, key).substr(14),  // no tag
        "pbkdf2-sha512$1000$" + salt + "$" + key,
        "PBKDF2-SHA256$1000$" + salt + "$" + key,
        text("0", salt, key),
        text("", salt, key),
        text("-1000", salt, key),
        text("+1000", salt, key),
        text(" 1000", salt, key),
        text("1e3", salt, key),
        text("0x3e8", salt, key),
        text("4294968296", salt, key),  // 2^32 + 1000: must not wrap to 1000
        text("4294967295", salt, key),  // fits, but beyond any sane count
        text(std::to_string(PasswordHasher::maxAcceptedIterations + 1), salt, key),
        text("1000", "", key),
        text("1000", salt, ""),
        text("1000", salt.substr(1), key),  // odd-length hex
        text("1000", salt, key.substr(1)),
        text("1000", salt, key.substr(2)),  // a shorter key
        text("1000", salt, key + "00"),     // a longer key
        text("1000", salt, "zz" + key.substr(2)),
        "pbkdf2-sha256$",
        "",
    };
    for (const auto& stored : rejected) {
        EXPECT_FALSE(PasswordHasher::verify(password, stored)) << stored;
    }
    // The bound itself is accepted by the parser (deriving it here would take seconds).
    EXPECT_TRUE(PasswordHasher::parseHash(
        text(std::to_string(PasswordHasher::maxAcceptedIterations), salt, key)));
    // A count with leading zeros is still the same decimal number.
    EXPECT_TRUE(PasswordHasher::verify(password, text("0001000", salt, key)));
}

// Eight CJK characters, so the password's multi-byte UTF-8 form is what reaches PBKDF2.
TEST(PasswordHasher, UpperCaseHexAndSurroundingBlanksInFieldsStillVerify) {
    const std::string password = "密碼密碼密碼密碼";
    const auto good = PasswordHasher::makeHash(password, fastIterations);
    ASSERT_TRUE(good);
    std::string upper = *good;
    // The loop starts after the tag, so only count, salt and key are upper-cased; an upper-case
    // tag is rejected in the test above.
    for (std::size_t i = std::string("pbkdf2-sha256$").size(); i < upper.size(); ++i) {
        if (upper[i] >= 'a' && upper[i] <= 'f')
            upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    }
    ASSERT_NE(upper, *good);
    EXPECT_TRUE(PasswordHasher::verify(password, upper));
    // A trailing newline, as a line read from a file would carry, is trimmed before the key is
    // compared.
    EXPECT_TRUE(PasswordHasher::verify(password, *good + "\n"));
}

// makeHash refuses the same counts verify rejects, 0 and one past the bound, so no text can be
// stored that could never verify.
TEST(PasswordHasher, MakeHashRefusesCountsItCouldNotVerify) {
    EXPECT_EQ(PasswordHasher::makeHash("password", 0), std::nullopt);
    EXPECT_EQ(PasswordHasher::makeHash("password", PasswordHasher::maxAcceptedIterations + 1),
              std::nullopt);
}

TEST(PasswordHasher, ModernPrefixAndLegacyDigest) {
    EXPECT_TRUE(PasswordHasher::isModernHash("pbkdf2-sha256$"));
    EXPECT_FALSE(PasswordHasher::isModernHash("pbkdf2-sha256"));
    // A leading blank is not trimmed for the prefix check, unlike the hex fields.
    EXPECT_FALSE(PasswordHasher::isModernHash(" pbkdf2-sha256$1$00$00"));
    // A bare 64-hex digest is the legacy form and must not be taken for the modern one.
    EXPECT_FALSE(PasswordHasher::isModernHash(
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    // SHA-256("ab" + "c") is the digest of "abc": the salt comes first, then the password.
    const auto salt = asBytes("ab");
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_TRUE(PasswordHasher::verifyLegacySHA256("c", salt, digest));
    // Upper-case hex split over two literals, with a leading blank and a trailing newline, still
    // matches.
    EXPECT_TRUE(PasswordHasher::verifyLegacySHA256("c", salt,
                                                   " BA7816BF8F01CFEA414140DE5DAE2223"
                                                   "B00361A396177A9CB410FF61F20015AD\n"));
    EXPECT_FALSE(PasswordHasher::verifyLegacySHA256("C", salt, digest));
    // With an empty salt, "abc" would match the full digest. Cutting it to 62 hex characters, 31
    // bytes, makes the length alone cause the rejection.
    EXPECT_FALSE(PasswordHasher::verifyLegacySHA256("abc", {}, digest.substr(0, 62)));
    EXPECT_FALSE(PasswordHasher::verifyLegacySHA256("abc", {}, ""));
}
