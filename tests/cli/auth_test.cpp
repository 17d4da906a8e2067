// vyr-cli --auth-method against a small SCRAM-SHA-256 server of its own
// (written here with OpenSSL, apart from the client's code): the proof is
// checked as a broker would, the password never appears in CONNECT, and a
// wrong password or a server that cannot sign ends the run with exit 3.

#include <gtest/gtest.h>

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "CliHarness.h"
#include "ScriptedBroker.h"
#include "uMQTT.h"

namespace {

// Base64 carries the salt in server-first and the server signature, and Unbase64 reads the
// client's proof back as raw bytes.
std::string Base64(const std::string &bytes) { return QByteArray::fromStdString(bytes).toBase64().toStdString(); }
std::string Unbase64(const std::string &text) { return QByteArray::fromBase64(QByteArray::fromStdString(text)).toStdString(); }

// HMAC-SHA-256 of data under key, returned as the raw digest; size is set by HMAC to the digest
// length, 32 for SHA-256.
std::string Hmac(const std::string &key, const std::string &data) {
  unsigned char out[32];
  unsigned size = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(data.data()), data.size(),
       out, &size);
  return std::string(reinterpret_cast<char *>(out), size);
}
std::string Sha256(const std::string &data) {
  unsigned char out[32];
  EVP_Digest(data.data(), data.size(), out, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char *>(out), 32);
}
// SCRAM's salted password: PBKDF2 with HMAC-SHA-256 over the salt for the given number of
// iterations, 32 bytes out.
std::string Salted(const std::string &password, const std::string &salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char *>(salt.data()),
                    int(salt.size()), iterations, EVP_sha256(), 32, out);
  return std::string(reinterpret_cast<char *>(out), 32);
}
// Byte-wise XOR up to the shorter length; the result keeps a's length, so a proof XOR a 32-byte
// signature gives back a 32-byte client key.
std::string Xor(std::string a, const std::string &b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = char(a[i] ^ b[i]);
  return a;
}

// MQTT 5 properties 0x15 (authentication method) then 0x16 (authentication data), with the method
// fixed to SCRAM-SHA-256.
std::string AuthProps(const std::string &data) { return "\x15" + Str("SCRAM-SHA-256") + "\x16" + Str(data); }

// What a packet of the client carried: CONNECT's password and
// authentication properties, or an AUTH's.
struct Seen {
  // The defaults tell "no packet parsed" apart from an empty value: Password stays "(none)"
  // without a CONNECT, Reason stays 0xFF without an AUTH.
  std::string Password = "(none)", Method, Data;
  std::uint8_t Reason = 0xFF;
};
// Parses one captured packet at MQTT 5; the CONNECT or AUTH callback copies its fields, and take
// reads the authentication properties the parser holds for that packet.
Seen Read(const std::string &packet) {
  Seen seen;
  TMQTTParser parser;
  parser.ProtocolLevel = plMQTT5;
  const auto take = [&] {
    if (const TMQTTPropertyView *m = FindProperty(parser.RxProperties, piAuthenticationMethod)) seen.Method = m->Text;
    if (const TMQTTPropertyView *d = FindProperty(parser.RxProperties, piAuthenticationData)) seen.Data = d->Text;
  };
  parser.OnConnect = [&](TMQTTParser *, std::string, std::uint8_t, std::string, std::string, std::string password,
                         std::uint16_t, bool) {
    seen.Password = password;
    take();
  };
  parser.OnAuth = [&](TMQTTParser *p) {
    seen.Reason = p->RxReason;
    take();
  };
  parser.Parse(packet);
  return seen;
}

// Returns "" when the packet's first byte is the expected type, else a message naming the packet
// and its bytes in hex, so a step check can report it.
std::string FirstByteIs(std::uint8_t first, const std::string &p, const char *name) {
  return !p.empty() && std::uint8_t(p[0]) == first ? "" : std::string("not ") + name + ": " + Hex(p);
}

} // namespace

TEST(CliAuthentication, ScramWithTheBrokersOwnCheck) {
  struct Case {
    const char *Name;
    std::string Password;       // vyr-cli's -P
    std::string ServerPassword; // what the server signs with, when it accepts
    int Exit;
    std::string Err; // expected on standard error
  };
  // The third case signs with another password: the proof still verifies, but the client must
  // reject the server signature.
  const Case cases[] = {
      {"right password", "pencil", "pencil", 0, ""},
      {"wrong password", "pen", "pencil", 3,
       "the broker refused the connection: Bad User Name or Password (bad proof), SCRAM error: invalid-proof"},
      {"server without the password", "pencil", "other", 3,
       "authentication failed: the broker's SCRAM server signature does not verify: it does not know the password"},
  };
  // What the server side stores: the real password, the salt and the iteration count it announces
  // in server-first.
  const std::string password = "pencil", salt = "salt-of-16-bytes";
  const int iterations = 4096;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedBroker broker;
    Proc pub(CliPath(), CliArgs("pub", broker.Port(),
                                {"-t", "t", "-m", "hello", "-i", "scram", "-u", "user", "-P", c.Password,
                                 "--auth-method", "SCRAM-SHA-256"}));
    pub.Start();
    ASSERT_EQ(broker.Run({AcceptStep(10000),
                          ExpectCheck([](const std::string &p) { return FirstByteIs(0x10, p, "CONNECT"); }, "CONNECT")}),
              "");
    const Seen connect = Read(broker.Received.back());
    EXPECT_EQ(connect.Password, "") << "the password stays with the client";
    EXPECT_EQ(connect.Method, "SCRAM-SHA-256");
    // The client-first message starts with the GS2 header "n,," and then the bare part with the
    // user name and client nonce.
    ASSERT_TRUE(connect.Data.starts_with("n,,n=user,r=")) << connect.Data;
    // Dropping "n,," leaves "n=user,r=<client nonce>"; dropping those 9 characters leaves the
    // client nonce, which the combined nonce must begin with.
    const std::string clientFirstBare = connect.Data.substr(3);
    const std::string nonce = clientFirstBare.substr(9) + "server-part";
    const std::string serverFirst = "r=" + nonce + ",s=" + Base64(salt) + ",i=" + std::to_string(iterations);

    // The server-first goes out in an AUTH with reason 0x18, continue authentication, and the
    // client must answer with an AUTH too.
    ASSERT_EQ(broker.Run({SendStep(Pkt(0xF0, "\x18" + Block(AuthProps(serverFirst)))),
                          ExpectCheck([](const std::string &p) { return FirstByteIs(0xF0, p, "AUTH"); }, "AUTH")}),
              "");
    const Seen final = Read(broker.Received.back());
    EXPECT_EQ(final.Reason, 0x18);
    // "biws" is the base64 of the GS2 header "n,,", as SCRAM's channel binding attribute requires.
    const std::string withoutProof = "c=biws,r=" + nonce;
    ASSERT_TRUE(final.Data.starts_with(withoutProof + ",p=")) << final.Data;
    // Skips ",p=" to reach the base64 proof.
    const std::string proof = Unbase64(final.Data.substr(withoutProof.size() + 3));
    const std::string authMessage = clientFirstBare + "," + serverFirst + "," + withoutProof;
    // The broker's check: the proof gives back a client key whose hash is the stored key.
    const std::string storedKey = Sha256(Hmac(Salted(password, salt, iterations), "Client Key"));
    // The client signature is HMAC(stored key, auth message); the proof XOR that signature is the
    // client key, whose SHA-256 must equal the stored key.
    const bool proven = Sha256(Xor(proof, Hmac(storedKey, authMessage))) == storedKey;
    EXPECT_EQ(proven, c.Password == password);
    if (!proven) {
      const std::string props = "\x1F" + Str("bad proof") + AuthProps("e=invalid-proof");
      // CONNACK with session present 0 and reason 0x86, bad user name or password, carrying a
      // reason string (0x1F) and a SCRAM error as authentication data.
      ASSERT_EQ(broker.Run({SendStep(Pkt(0x20, std::string("\0\x86", 2) + Block(props)))}), "");
    } else {
      // With the wrong server password, the server key and so the signature v= differ from what
      // the client computes.
      const std::string serverKey = Hmac(Salted(c.ServerPassword, salt, iterations), "Server Key");
      const std::string props = AuthProps("v=" + Base64(Hmac(serverKey, authMessage)));
      Script rest = {SendStep(Pkt(0x20, std::string("\0\0", 2) + Block(props)))};
      if (c.Exit == 0)
        rest.push_back(ExpectStep(Pkt(0x30, Str("t") + H("00") + "hello"), "the message, once authenticated"));
      ASSERT_EQ(broker.Run(rest), "");
    }
    const ProcResult ended = pub.Wait(20000);
    ASSERT_TRUE(ended.Finished);
    EXPECT_EQ(ended.ExitCode, c.Exit) << ended.Err;
    if (c.Err.empty())
      EXPECT_EQ(ended.Err, "");
    else
      EXPECT_NE(ended.Err.find(c.Err), std::string::npos) << ended.Err;
    // Then a DISCONNECT (0x80 from a client that could not verify the server) and
    // the close; nothing published after a failure.
    const std::uint8_t reason = c.ServerPassword == password ? 0x00 : 0x80;
    EXPECT_EQ(broker.Run({ExpectCheck(
                              [reason](const std::string &p) {
                                // Byte 2 is the reason code after the type and length bytes; a
                                // DISCONNECT of only two bytes carries no reason, read as 0x00.
                                const std::uint8_t got = p.size() > 2 ? std::uint8_t(p[2]) : 0x00;
                                return FirstByteIs(0xE0, p, "DISCONNECT") +
                                       (got == reason ? "" : " with another reason: " + Hex(p));
                              },
                              "DISCONNECT"),
                          ExpectClosedStep()}),
              "");
  }
}
