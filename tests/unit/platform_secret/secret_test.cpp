// Secrets: a stored key comes back byte for byte with the right passphrase, and never with a wrong
// one or from a changed token; the token is one word that survives being read back as the first
// white-space-separated token of its file.
#include "plat_secret.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>

namespace {

const char kPass[] = "K7#qLm2!vX9pR4@tZ6&wN8$y";  // 25 printable characters, like the built-in one

std::string Encrypt(const std::string& plain, const char* pass = kPass) {
    RAIIful_Char_Pointer token;
    int rc = Encrypt_Str(plain.c_str(), token.out(), pass);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? token.get() : "";
}

// A service-account key as uploaded, with the escapes, slashes and line breaks such a file holds.
const std::string kKey =
    R"({"type":"service_account","private_key":"-----BEGIN PRIVATE KEY-----\nMIIE+/a==\n-----END )"
    R"(PRIVATE KEY-----\n","client_email":"a@b.iam.gserviceaccount.com","token_uri":"https:\/\/x"})";

TEST(Secret, RoundTripGivesTheTextBackInOnePrintableWord) {
    std::string all_bytes;
    for (int c = 1; c < 256; ++c) all_bytes += static_cast<char>(c);
    std::string large(3 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    for (const std::string& plain : {std::string(), std::string("x"), kKey, all_bytes, large}) {
        std::string token = Encrypt(plain);
        ASSERT_EQ(token.compare(0, 3, "v1."), 0);
        for (char c : token) ASSERT_TRUE(isgraph(static_cast<unsigned char>(c))) << "byte " << int(c);
        RAIIful_Char_Pointer back;
        ASSERT_EQ(Decrypt_Str(token.c_str(), back.out(), kPass), 0);
        EXPECT_TRUE(std::string(back.get()) == plain) << "length " << plain.size();
    }
}

TEST(Secret, SameTextGivesDifferentTokens) {
    EXPECT_NE(Encrypt(kKey), Encrypt(kKey)) << "salt and iv must be fresh for every token";
}

TEST(Secret, WrongPassphraseFails) {
    std::string token = Encrypt(kKey);
    char* out = nullptr;
    EXPECT_EQ(Decrypt_Str(token.c_str(), &out, "K7#qLm2!vX9pR4@tZ6&wN8$z"), -EBADMSG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Decrypt_Str(token.c_str(), &out, ""), -EINVAL);
    EXPECT_EQ(Encrypt_Str("x", &out, ""), -EINVAL);
    EXPECT_EQ(Encrypt_Str("x", &out, nullptr), -EINVAL);
    EXPECT_EQ(out, nullptr);
}

TEST(Secret, AnyChangedPartOfTheTokenFails) {
    const std::string token = Encrypt(kKey);
    // Characters inside the salt, the iv, the tag and the ciphertext (3 prefix characters, then
    // four base64 characters per three bytes).
    for (size_t pos : {size_t{3 + 2}, size_t{3 + 23}, size_t{3 + 45}, size_t{3 + 70}, token.size() / 2}) {
        std::string bad = token;
        bad[pos] = bad[pos] == 'A' ? 'B' : 'A';
        char* out = nullptr;
        EXPECT_EQ(Decrypt_Str(bad.c_str(), &out, kPass), -EBADMSG) << "changed at " << pos;
        EXPECT_EQ(out, nullptr);
    }
    // The last group cut off: still base64, one ciphertext block shorter.
    char* out = nullptr;
    std::string cut = token.substr(0, token.size() - 4);
    EXPECT_EQ(Decrypt_Str(cut.c_str(), &out, kPass), -EBADMSG);
    EXPECT_EQ(out, nullptr);
}

TEST(Secret, TextsThatAreNotTokensAreRefused) {
    const std::string token = Encrypt("xy");  // 46 bytes: the base64 ends in padding
    ASSERT_EQ(token.back(), '=');
    const std::string refused[] = {
        "",  // a missing or empty key file
        "v1.",
        "v1",
        "v2." + token.substr(3),
        token.substr(3),                                  // no prefix
        token + "\n",                                     // white space is never part of a token
        token.substr(0, 10) + " " + token.substr(10),
        token.substr(0, token.size() - 1),                // not whole base64 groups
        token + "AAAA",                                   // data after the padding
        token.substr(0, 8) + "*" + token.substr(9),       // not a base64 character
        "v1.AAAAAAAA",                                    // shorter than salt, iv and tag
        "v1.====",
    };
    for (const std::string& bad : refused) {
        char* out = nullptr;
        EXPECT_EQ(Decrypt_Str(bad.c_str(), &out, kPass), -EINVAL) << '"' << bad << '"';
        EXPECT_EQ(out, nullptr);
    }
    char* out = nullptr;
    EXPECT_EQ(Decrypt_Str(nullptr, &out, kPass), -EINVAL);
    EXPECT_EQ(Decrypt_Str(token.c_str(), nullptr, kPass), -EINVAL);
}

// The guard frees what it held when it is refilled; the sanitizer build reports a leak otherwise.
TEST(Secret, GuardFreesTheOldTextWhenRefilled) {
    std::string token = Encrypt("first");
    RAIIful_Char_Pointer text;
    ASSERT_EQ(Decrypt_Str(token.c_str(), text.out(), kPass), 0);
    ASSERT_EQ(Encrypt_Str("second", text.out(), kPass), 0);
    RAIIful_Char_Pointer moved(std::move(text));
    EXPECT_FALSE(text);
    ASSERT_TRUE(moved);
    EXPECT_EQ(std::string(moved.get()).compare(0, 3, "v1."), 0);
}

}  // namespace
