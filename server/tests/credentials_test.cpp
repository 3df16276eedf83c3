// TURN REST credentials, TOTP and the token helpers against published vectors.
#include <gtest/gtest.h>

#include "credentials.hpp"

using namespace rc_signal;

TEST(Credentials, totp_matches_rfc6238_vector_with_one_step_of_skew) {
    auto key = base32_decode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, "12345678901234567890");
    EXPECT_EQ(base32_encode(*key), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    EXPECT_EQ(totp_at(*key, 59), "287082");
    EXPECT_EQ(totp_step(*key, "287082", 59), 1u);
    EXPECT_EQ(totp_step(*key, "287082", 59 + 30), 1u);
    EXPECT_FALSE(totp_step(*key, "287082", 59 + 90));
    EXPECT_FALSE(totp_step(*key, "28708", 59));
    EXPECT_FALSE(totp_step(*key, "2870822", 59));
    EXPECT_FALSE(base32_decode("not base32!"));
}

TEST(Credentials, turn_credential_is_coturn_rest_form) {
    // base64(HMAC-SHA1("secret", "1700000000:quorlink")), computed with the openssl CLI.
    auto c = turn_credential("secret", "quorlink", 1700000000);
    EXPECT_EQ(c.username, "1700000000:quorlink");
    EXPECT_EQ(c.credential, "vCPHAb2rCd/IH6tXbi3+Ap18wEU=");
}

TEST(Credentials, base64url_round_trips_and_refuses_the_plain_alphabet) {
    for (std::string bytes : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                              std::string("\xfb\xff\xfe", 3)})
        EXPECT_EQ(base64url_decode(base64url(bytes)), bytes);
    EXPECT_EQ(base64url("\xfb\xff\xfe"), "-__-");
    EXPECT_FALSE(base64url_decode("+//+"));
    EXPECT_FALSE(base64url_decode("abcde"));
    // SHA-256 of "abc" (FIPS 180-2).
    EXPECT_EQ(token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(random_token().size(), 43u);
    EXPECT_NE(random_token(), random_token());
}
