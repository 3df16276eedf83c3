// TURN REST credentials and TOTP against published vectors.
#include <gtest/gtest.h>

#include "credentials.hpp"

using namespace rc_signal;

TEST(Credentials, totp_matches_rfc6238_vector_with_one_step_of_skew) {
    auto key = base32_decode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, "12345678901234567890");
    EXPECT_EQ(totp_at(*key, 59), "287082");
    EXPECT_TRUE(totp_ok(*key, "287082", 59));
    EXPECT_TRUE(totp_ok(*key, "287082", 59 + 30));
    EXPECT_FALSE(totp_ok(*key, "287082", 59 + 90));
    EXPECT_FALSE(totp_ok(*key, "28708", 59));
    EXPECT_FALSE(base32_decode("not base32!"));
}

TEST(Credentials, turn_credential_is_coturn_rest_form) {
    // base64(HMAC-SHA1("secret", "1700000000:quorlink")), computed with the openssl CLI.
    auto c = turn_credential("secret", "quorlink", 1700000000);
    EXPECT_EQ(c.username, "1700000000:quorlink");
    EXPECT_EQ(c.credential, "vCPHAb2rCd/IH6tXbi3+Ap18wEU=");
}

TEST(Credentials, token_table_parses_rows_and_refuses_bad_ones) {
    auto t = parse_token_table("# comment\n\ntok1 acct dev1\ntok2 acct dev2 GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->at("tok1").device, "dev1");
    EXPECT_FALSE(t->at("tok1").totp_key);
    EXPECT_EQ(*t->at("tok2").totp_key, "12345678901234567890");
    for (const char* bad : {"tok acct\n", "a b c d e\n", "a b c !!!\n", "a b c\na d e\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_token_table(bad));
    }
}
