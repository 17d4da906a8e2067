// Enhanced authentication through the real client at MQTT 5, the script
// holding the broker's side of SCRAM with the published test vectors
// (RFC 7677 for SCRAM-SHA-256, RFC 5802 for SCRAM-SHA-1): the exchange at
// connection and again on the live connection (re-authentication), a broker
// that refuses, a broker that cannot prove itself, and AUTH packets out of place.

#include <gtest/gtest.h>

#include "ScramAuthentication.h"
#include "ScriptedClientTest.h"

namespace {

struct Vector {
  std::string Method, Nonce, ClientFirst, ServerFirst, ClientFinal, ServerFinal;
};

const Vector Sha256 = {"SCRAM-SHA-256", "rOprNGfwEbeRWgbNEkqO", "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
                       "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
                       "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                       "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
                       "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="};
const Vector Sha1 = {"SCRAM-SHA-1", "fyko+d2lbbFgONRv9qkxdawL", "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
                     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
                     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
                     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="};

// Authentication Method and Authentication Data properties.
std::string AuthProps(const std::string &method, const std::string &data) {
  return "\x15" + Str(method) + "\x16" + Str(data);
}
std::string Auth(std::uint8_t reason, const std::string &method, const std::string &data) {
  return Pkt(0xF0, std::string(1, char(reason)) + Block(AuthProps(method, data)));
}
std::string ConnAck(std::uint8_t code, const std::string &props) {
  return Pkt(0x20, std::string("\0", 1) + char(code) + Block(props));
}
// CONNECT of client "tc", clean start, user name "user" and no password; the
// client's default properties (receive maximum, maximum packet size), then the method's.
std::string ConnectWith(const Vector &v) {
  const std::string props = H("21 27 10 27 01 00 00 05") + AuthProps(v.Method, v.ClientFirst);
  return Pkt(0x10, Str("MQTT") + "\x05\x82" + Id(0) + Block(props) + Str("tc") + Str("user"));
}

// Client "tc" at level 5, clean start, user "user" with password "pencil";
// with a vector, its SCRAM method (over this password) and client nonce.
void Configure(TMQTTClient &c, int port, const Vector *v, const std::string &password = "pencil") {
  c.SetHost("127.0.0.1");
  c.SetPort(port);
  c.SetClientID("tc");
  c.SetKeepAlive(0);
  c.SetProtocolLevel(plMQTT5);
  c.SetClean(true);
  c.SetUsername("user");
  c.SetPassword("pencil");
  if (!v) return;
  auto scram = NewScramAuthentication(v->Method, "user", password);
  static_cast<TScramAuthentication &>(*scram).FixNonce(v->Nonce);
  c.SetAuthentication(std::move(scram));
}

// CONNECT with the client's first message, the server's first, the
// client's proof checked byte for byte.
Script UpToProof(const Vector &v) {
  return {AcceptStep(), ExpectStep(ConnectWith(v), "CONNECT with the client-first message, no password"),
          SendStep(Auth(0x18, v.Method, v.ServerFirst)),
          ExpectStep(Auth(0x18, v.Method, v.ClientFinal), "AUTH with the client-final message")};
}

Script Online(const Vector &v, TMQTTClient &c) {
  return UpToProof(v) + Script{SendStep(ConnAck(0x00, AuthProps(v.Method, v.ServerFinal))),
                               UntilStep([&c] { return c.Online(); }, "online")};
}

class Authentication : public ScriptedClientTest {
protected:
  Authentication() : ScriptedClientTest(plMQTT5) {}
};

TEST_F(Authentication, ScramExchangeConnects) {
  for (const Vector *v : {&Sha256, &Sha1}) {
    SCOPED_TRACE(v->Method);
    ScriptedBroker broker;
    RecordedClient r;
    Configure(r.C(), broker.Port(), v);
    r.C().Activate(true);
    Script s = Online(*v, r.C());
    s.push_back(DoStep([&] { r.C().Publish("t", "x", qtAT_MOST_ONCE, false); }));
    s.push_back(ExpectStep(Pkt(0x30, Str("t") + H("00") + "x"), "a message once online"));
    ASSERT_EQ(broker.Run(s), "") << r.Transcript();
    EXPECT_TRUE(r.Has("Authenticated with " + v->Method + ".")) << r.Transcript();
    EXPECT_EQ(r.Onlines, 1);
  }
}

// The broker refuses the proof of a wrong password: its CONNACK code and
// reason string are reported as for any refused connection, with the SCRAM error.
TEST_F(Authentication, WrongPasswordIsRefusedByTheBroker) {
  std::vector<std::string> failures;
  Configure(C(), Broker.Port(), &Sha256, "wrong");
  C().OnAuthenticationFailed = [&](TMQTTClient *, const std::string &why) { failures.push_back(why); };
  Script s = {AcceptStep(), ExpectStep(ConnectWith(Sha256)), SendStep(Auth(0x18, Sha256.Method, Sha256.ServerFirst)),
              ExpectCheck([](const std::string &p) { return p[0] == char(0xF0) ? "" : "not AUTH: " + Hex(p); },
                          "AUTH with a proof"),
              // Bad User Name or Password, reason string "bad proof", server error invalid-proof
              SendStep(ConnAck(0x86, "\x1F" + Str("bad proof") + AuthProps(Sha256.Method, "e=invalid-proof"))),
              UntilStep([this] { return !C().Enabled(); }, "client disabled")};
  Run(s);
  EXPECT_EQ(R.Onlines, 0);
  EXPECT_EQ(R.MissingInOrder({"Connection Bad User Name or Password", "Broker says: bad proof", "SCRAM error: invalid-proof"}),
            "")
      << R.Transcript();
  EXPECT_TRUE(failures.empty()) << "the broker's refusal is no failure of the broker to prove itself";
}

// A broker that does not know the password cannot sign the exchange: its
// CONNACK is not believed, the client never goes online, says why in its
// DISCONNECT, and stops.
TEST_F(Authentication, BrokerThatCannotProveItselfIsLeft) {
  struct Case {
    const char *Name;
    std::string ConnAckData;
    bool Continue; // the broker sent its first message before the CONNACK
    std::string Why;
  };
  const Case cases[] = {
      {"forged signature", Sha1.ServerFinal, true,
       "the broker's SCRAM server signature does not verify: it does not know the password"},
      {"no final message", "", true, "the broker's final SCRAM message carries no server signature (v=)"},
      {"accepted at once", Sha256.ServerFinal, false, "the broker accepted before the SCRAM exchange was complete"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedBroker broker;
    RecordedClient r;
    std::vector<std::string> failures;
    Configure(r.C(), broker.Port(), &Sha256);
    r.C().OnAuthenticationFailed = [&](TMQTTClient *, const std::string &why) { failures.push_back(why); };
    r.C().Activate(true);
    Script s = c.Continue ? UpToProof(Sha256) : Script{AcceptStep(), ExpectStep(ConnectWith(Sha256))};
    s.push_back(SendStep(ConnAck(0x00, AuthProps(Sha256.Method, c.ConnAckData))));
    s.push_back(ExpectStep(Pkt(0xE0, "\x80" + Block("\x1F" + Str(c.Why))), "DISCONNECT 0x80 saying why"));
    s.push_back(ExpectClosedStep());
    ASSERT_EQ(broker.Run(s), "") << r.Transcript();
    EXPECT_EQ(r.Onlines, 0) << "never reported as connected";
    EXPECT_FALSE(r.C().Enabled());
    EXPECT_EQ(failures, std::vector<std::string>{c.Why});
    EXPECT_TRUE(r.Has("Authentication failed: " + c.Why + "; closing the connection.")) << r.Transcript();
    EXPECT_EQ(broker.Connections(), 1) << "not tried again";
  }
}

TEST_F(Authentication, ReauthenticationOnTheLiveConnection) {
  Configure(C(), Broker.Port(), &Sha256);
  Run(Online(Sha256, C()) +
      Script{DoStep([this] {
               EXPECT_TRUE(C().Reauthenticate());
               EXPECT_FALSE(C().Reauthenticate()) << "one exchange at a time";
             }),
             ExpectStep(Auth(0x19, Sha256.Method, Sha256.ClientFirst), "AUTH Re-authenticate"),
             SendStep(Auth(0x18, Sha256.Method, Sha256.ServerFirst)),
             ExpectStep(Auth(0x18, Sha256.Method, Sha256.ClientFinal), "AUTH with the proof"),
             SendStep(Auth(0x00, Sha256.Method, Sha256.ServerFinal)),
             UntilStep([this] { return R.Has("Re-authenticated with SCRAM-SHA-256."); }, "re-authenticated"),
             DoStep([this] { C().Publish("t", "after", qtAT_MOST_ONCE, false); }),
             ExpectStep(Pkt(0x30, Str("t") + H("00") + "after"), "still connected")});
  EXPECT_TRUE(C().Online());
  EXPECT_TRUE(R.Has("Not re-authenticating: an authentication exchange is under way.")) << R.Transcript();
  EXPECT_EQ(R.Onlines, 1);
}

// A re-authentication the broker cannot sign ends the connection as at the start.
TEST_F(Authentication, ReauthenticationTheBrokerCannotSignEndsTheConnection) {
  std::vector<std::string> failures;
  Configure(C(), Broker.Port(), &Sha256);
  C().OnAuthenticationFailed = [&](TMQTTClient *, const std::string &why) { failures.push_back(why); };
  const std::string why = "the broker's SCRAM server signature does not verify: it does not know the password";
  Run(Online(Sha256, C()) + Script{DoStep([this] { C().Reauthenticate(); }),
                                   ExpectStep(Auth(0x19, Sha256.Method, Sha256.ClientFirst), "AUTH Re-authenticate"),
                                   SendStep(Auth(0x18, Sha256.Method, Sha256.ServerFirst)),
                                   ExpectStep(Auth(0x18, Sha256.Method, Sha256.ClientFinal), "AUTH with the proof"),
                                   SendStep(Auth(0x00, Sha256.Method, Sha1.ServerFinal)),
                                   ExpectStep(Pkt(0xE0, "\x80" + Block("\x1F" + Str(why))), "DISCONNECT 0x80"),
                                   ExpectClosedStep(), UntilStep([this] { return !C().Online(); }, "offline")});
  EXPECT_EQ(failures, std::vector<std::string>{why});
  EXPECT_FALSE(C().Enabled());
}

TEST_F(Authentication, ReauthenticationNeedsAMethodAndAConnection) {
  EXPECT_FALSE(C().Reauthenticate());
  Configure(C(), Broker.Port(), &Sha256);
  EXPECT_FALSE(C().Reauthenticate());
  EXPECT_EQ(R.MissingInOrder({"Not re-authenticating: no authentication method is set.",
                              "Not re-authenticating: the client is not connected at MQTT 5."}),
            "")
      << R.Transcript();
  EXPECT_EQ(Broker.Connections(), 0);
}

// An AUTH the client did not ask for, or with another method or reason, is a
// protocol error: DISCONNECT 0x82, the reason in the log.
TEST_F(Authentication, UnexpectedAuthIsAProtocolError) {
  struct Case {
    const char *Name;
    bool WithMethod;
    bool Online; // the AUTH comes once connected
    std::string Packet, Why;
  };
  const std::string plainConnect =
      Pkt(0x10, Str("MQTT") + "\x05\xC2" + Id(0) + Block(H("21 27 10 27 01 00 00 05")) + Str("tc") + Str("user") +
                    Str("pencil"));
  const Case cases[] = {
      {"no method asked for", false, true, Auth(0x18, "SCRAM-SHA-256", "r=x"),
       "AUTH (Continue authentication) though we asked for no authentication"},
      {"another method", true, false, Auth(0x18, "PLAIN", "x"), "AUTH with authentication method 'PLAIN', ours is SCRAM-SHA-256"},
      {"no method named", true, false, Pkt(0xF0, "\x18" + Block("\x16" + Str("x"))),
       "AUTH names no authentication method, ours is SCRAM-SHA-256"},
      {"broker starts re-authentication", true, true, Auth(0x19, "SCRAM-SHA-256", "x"),
       "AUTH (Re-authenticate) with no authentication under way"},
      {"success before the CONNACK", true, false, Auth(0x00, "SCRAM-SHA-256", Sha256.ServerFinal),
       "AUTH (Success) out of place"},
      {"CONNACK naming a method not asked for", false, false, ConnAck(0x00, AuthProps("SCRAM-SHA-256", "v=x")),
       "CONNACK with an authentication method though we asked for none"},
      {"CONNACK naming another method", true, false, ConnAck(0x00, AuthProps("PLAIN", "x")),
       "CONNACK with authentication method 'PLAIN', ours is SCRAM-SHA-256"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedBroker broker;
    RecordedClient r;
    std::vector<std::string> violations;
    Configure(r.C(), broker.Port(), c.WithMethod ? &Sha256 : nullptr);
    r.C().OnProtocolViolation = [&](TMQTTClient *, const std::string &why) { violations.push_back(why); };
    r.C().Activate(true);
    Script s;
    if (!c.WithMethod) {
      s = {AcceptStep(), ExpectStep(plainConnect)};
      if (c.Online)
        s = s + Script{SendStep(H("20 03 00 00 00")), UntilStep([&] { return r.C().Online(); }, "online")};
    } else if (c.Online)
      s = Online(Sha256, r.C());
    else
      s = {AcceptStep(), ExpectStep(ConnectWith(Sha256))};
    s.push_back(SendStep(c.Packet));
    s.push_back(ExpectStep(H("E0 01 82"), "DISCONNECT Protocol Error"));
    s.push_back(ExpectClosedStep());
    ASSERT_EQ(broker.Run(s), "") << r.Transcript();
    EXPECT_TRUE(r.Has("Protocol error by the broker (" + c.Why + "), closing the connection.")) << r.Transcript();
    EXPECT_EQ(violations, std::vector<std::string>{c.Why});
    EXPECT_EQ(r.Onlines, c.Online ? 1 : 0);
  }
}

TEST_F(Authentication, MethodBelowLevel5IsRefusedBeforeConnecting) {
  for (const TMQTTProtocolLevel level : {plMQTT31, plMQTT311}) {
    RecordedClient r;
    std::vector<std::string> failures;
    r.C().SetHost("127.0.0.1");
    r.C().SetPort(Broker.Port());
    r.C().SetProtocolLevel(level);
    r.C().SetFirstAttemptDelay(0);
    r.C().OnAuthenticationFailed = [&](TMQTTClient *, const std::string &why) { failures.push_back(why); };
    r.C().SetAuthentication(NewScramAuthentication("SCRAM-SHA-1", "user", "pencil"));
    r.C().Activate(true);
    ASSERT_TRUE(WaitUntil([&] { return !r.C().Enabled(); }, 5000));
    EXPECT_EQ(failures, std::vector<std::string>{"the authentication method SCRAM-SHA-1 needs MQTT 5"});
  }
  EXPECT_EQ(Broker.Connections(), 0);
}

} // namespace
