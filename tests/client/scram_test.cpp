// SCRAM-SHA-256 and SCRAM-SHA-1 against the published test vectors (RFC 7677
// and RFC 5802, client nonce fixed), and every bad server message refused
// with its reason.

#include <gtest/gtest.h>

#include <set>

#include "ScramAuthentication.h"

namespace {

// One whole exchange: the client nonce to fix, the broker's first message, the client's final
// message expected in reply, and the broker's final message the client must accept.
struct Vector {
  const char *Name;
  TVyrDigest Digest;
  std::string Nonce, ServerFirst, ClientFinal, ServerFinal;
};

const Vector Rfc7677 = {"SCRAM-SHA-256 (RFC 7677)", vdSha256, "rOprNGfwEbeRWgbNEkqO",
                        "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
                        "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                        "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
                        "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="};
const Vector Rfc5802 = {"SCRAM-SHA-1 (RFC 5802)", vdSha1, "fyko+d2lbbFgONRv9qkxdawL",
                        "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
                        "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
                        "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="};

TEST(Scram, PublishedVectorsComeOutExactly) {
  for (const Vector &v : {Rfc7677, Rfc5802}) {
    SCOPED_TRACE(v.Name);
    // Both vectors are computed for the user "user" with the password "pencil", so any other pair
    // gives a different proof.
    TScramAuthentication scram(v.Digest, "user", "pencil");
    // FixNonce replaces the random nonce so that every message can be compared byte for byte.
    scram.FixNonce(v.Nonce);
    EXPECT_EQ(scram.Name(), v.Digest == vdSha1 ? "SCRAM-SHA-1" : "SCRAM-SHA-256");
    EXPECT_EQ(scram.Start(), "n,,n=user,r=" + v.Nonce);
    std::string reply;
    // Answer returns an empty string on success and writes the client's final message into reply.
    // ASSERT stops this vector, because the later steps depend on this one.
    ASSERT_EQ(scram.Answer(v.ServerFirst, reply), "");
    EXPECT_EQ(reply, v.ClientFinal);
    // An empty result means the broker's server signature verified against the password.
    EXPECT_EQ(scram.Finish(v.ServerFinal), "");
    // A new exchange (a re-authentication) starts from the beginning.
    EXPECT_EQ(scram.Start(), "n,,n=user,r=" + v.Nonce);
    // The fixed nonce gives the same reply a second time, so nothing from the first exchange
    // changes the second.
    ASSERT_EQ(scram.Answer(v.ServerFirst, reply), "");
    EXPECT_EQ(reply, v.ClientFinal);
  }
}

// The user name is escaped, "=" to "=3D" and "," to "=2C", so it cannot split the comma-separated
// attributes: "a=b,c" becomes "a=3Db=2Cc".
TEST(Scram, UserNameEscapesTheReservedCharacters) {
  TScramAuthentication scram(vdSha256, "a=b,c", "p");
  scram.FixNonce("n0");
  EXPECT_EQ(scram.Start(), "n,,n=a=3Db=2Cc,r=n0");
}

// Without FixNonce each Start draws a new nonce. The "+ 3" skips ",r=", and the checks require 32
// characters with no comma and 20 distinct values.
TEST(Scram, RandomNoncesDifferAndAvoidTheSeparator) {
  TScramAuthentication scram(vdSha1, "user", "pencil");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string first = scram.Start();
    const std::string nonce = first.substr(first.find(",r=") + 3);
    EXPECT_EQ(nonce.size(), 32u) << nonce;
    EXPECT_EQ(nonce.find(','), std::string::npos) << nonce;
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// The broker's first message, each fault refused with what is wrong.
TEST(Scram, BadServerFirstMessagesAreRefused) {
  // The broker's nonce must start with ours and add to it, so most cases use ours + "x" to pass
  // the nonce check and reach the fault they test.
  const std::string ours = "rOprNGfwEbeRWgbNEkqO", salt = "s=W22ZaJ0SNY7soEsUEjb6gQ==";
  struct Case {
    std::string Data, Why;
  };
  // The first three cases send an unrelated nonce, ours unchanged, and ours without its first
  // character. The rest cover missing attributes, a bad salt, an iteration count outside 1 to
  // 1000000 or not a number, a broker error and an unknown extension.
  const Case cases[] = {
      {"r=someoneElse123,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "the broker's SCRAM nonce does not extend ours"},
      {"r=" + ours + "," + salt + ",i=4096", "the broker's SCRAM nonce does not extend ours"},
      {"r=" + ours.substr(1) + "xyz," + salt + ",i=4096", "the broker's SCRAM nonce does not extend ours"},
      {"r=" + ours + "x,i=4096",
       "the broker's SCRAM message does not give the nonce, salt and iteration count (r=, s=, i=): 'r=" + ours +
           "x,i=4096'"},
      {"r=" + ours + "x," + salt,
       "the broker's SCRAM message does not give the nonce, salt and iteration count (r=, s=, i=): 'r=" + ours +
           "x," + salt + "'"},
      {"", "the broker's SCRAM message does not give the nonce, salt and iteration count (r=, s=, i=): ''"},
      {"r=" + ours + "x,s=not*base64,i=4096", "the broker's SCRAM salt is not base64: 'not*base64'"},
      {"r=" + ours + "x,s=,i=4096", "the broker's SCRAM salt is not base64: ''"},
      {"r=" + ours + "x," + salt + ",i=0", "the broker's SCRAM iteration count '0' is not from 1 to 1000000"},
      {"r=" + ours + "x," + salt + ",i=1000001",
       "the broker's SCRAM iteration count '1000001' is not from 1 to 1000000"},
      {"r=" + ours + "x," + salt + ",i=99999999999",
       "the broker's SCRAM iteration count '99999999999' is not from 1 to 1000000"},
      {"r=" + ours + "x," + salt + ",i=-5", "the broker's SCRAM iteration count '-5' is not from 1 to 1000000"},
      {"r=" + ours + "x," + salt + ",i=40x", "the broker's SCRAM iteration count '40x' is not from 1 to 1000000"},
      {"e=unknown-user", "the broker's SCRAM error: unknown-user"},
      {"m=ext,r=" + ours + "x," + salt + ",i=4096", "the broker requires a SCRAM extension this client does not know"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Data);
    TScramAuthentication scram(vdSha256, "user", "pencil");
    scram.FixNonce(ours);
    // Start must come first, or Answer refuses the step as out of order.
    scram.Start();
    // The preset text shows that a refused Answer leaves reply untouched.
    std::string reply = "untouched";
    EXPECT_EQ(scram.Answer(c.Data, reply), c.Why);
    EXPECT_EQ(reply, "untouched");
    // Even a valid final message is then refused as early, which shows that the refusal reset the
    // exchange.
    EXPECT_EQ(scram.Finish(Rfc7677.ServerFinal), "the broker accepted before the SCRAM exchange was complete")
        << "a refused step ends the exchange";
  }
}

// The broker's final message must prove that it knows the password.
TEST(Scram, BadServerFinalMessagesAreRefused) {
  struct Case {
    std::string Data, Why;
  };
  // Rfc5802's signature is well formed but belongs to another exchange. "v=" is empty, "e="
  // carries the broker's own error, and the last two cases give no v= at all.
  const Case cases[] = {
      {Rfc5802.ServerFinal, "the broker's SCRAM server signature does not verify: it does not know the password"},
      {"v=", "the broker's SCRAM server signature does not verify: it does not know the password"},
      {"e=invalid-proof", "the broker's SCRAM error: invalid-proof"},
      {"", "the broker's final SCRAM message carries no server signature (v=)"},
      {"x=1", "the broker's final SCRAM message carries no server signature (v=)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Data);
    TScramAuthentication scram(vdSha256, "user", "pencil");
    scram.FixNonce(Rfc7677.Nonce);
    scram.Start();
    std::string reply;
    // Finish checks a signature only after Answer has succeeded.
    ASSERT_EQ(scram.Answer(Rfc7677.ServerFirst, reply), "");
    EXPECT_EQ(scram.Finish(c.Data), c.Why);
  }
  // The right signature with the wrong password behind our proof.
  TScramAuthentication wrong(vdSha256, "user", "pencil2");
  wrong.FixNonce(Rfc7677.Nonce);
  wrong.Start();
  std::string reply;
  ASSERT_EQ(wrong.Answer(Rfc7677.ServerFirst, reply), "");
  // The other password changes the client proof, and the published signature then no longer
  // matches what this client computes.
  EXPECT_NE(reply, Rfc7677.ClientFinal);
  EXPECT_EQ(wrong.Finish(Rfc7677.ServerFinal),
            "the broker's SCRAM server signature does not verify: it does not know the password");
}

// Three orders are refused: Answer before Start, Finish before Answer, and a second Answer after a
// successful one.
TEST(Scram, StepsOutOfOrderAreRefused) {
  TScramAuthentication scram(vdSha1, "user", "pencil");
  scram.FixNonce(Rfc5802.Nonce);
  std::string reply;
  EXPECT_EQ(scram.Answer(Rfc5802.ServerFirst, reply), "the broker continued a SCRAM exchange that had no further step");
  scram.Start();
  EXPECT_EQ(scram.Finish(Rfc5802.ServerFinal), "the broker accepted before the SCRAM exchange was complete");
  scram.Start();
  ASSERT_EQ(scram.Answer(Rfc5802.ServerFirst, reply), "");
  EXPECT_EQ(scram.Answer(Rfc5802.ServerFirst, reply), "the broker continued a SCRAM exchange that had no further step");
}

// NewScramAuthentication accepts only the exact upper-case names and returns null otherwise.
// Refusal gives text only for an "e=" message and gives an empty string for anything else.
TEST(Scram, MethodsByNameAndRefusalText) {
  EXPECT_EQ(NewScramAuthentication("SCRAM-SHA-256", "u", "p")->Name(), "SCRAM-SHA-256");
  EXPECT_EQ(NewScramAuthentication("SCRAM-SHA-1", "u", "p")->Name(), "SCRAM-SHA-1");
  EXPECT_EQ(NewScramAuthentication("scram-sha-256", "u", "p"), nullptr);
  EXPECT_EQ(NewScramAuthentication("PLAIN", "u", "p"), nullptr);
  const auto scram = NewScramAuthentication("SCRAM-SHA-1", "u", "p");
  EXPECT_EQ(scram->Refusal("e=invalid-proof"), "SCRAM error: invalid-proof");
  EXPECT_EQ(scram->Refusal("v=abc"), "");
  EXPECT_EQ(scram->Refusal(""), "");
}

} // namespace
