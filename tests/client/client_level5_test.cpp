// The client at MQTT 5 against a scripted broker on 127.0.0.1: the CONNECT it
// sends, what it does with the limits a CONNACK announces, flow control by
// receive maximum, reason codes on acknowledgements, incoming topic aliases
// and the broker's DISCONNECT.

#include <gtest/gtest.h>

#include <stdexcept>

#include "ScriptedClientTest.h"

namespace {

// Properties every level-5 CONNECT of this client carries by default: receive
// maximum 10000 (the bound on held QoS 2 messages), maximum packet size 16 MiB + 5.
const std::string DefaultConnectProps = H("08 21 27 10 27 01 00 00 05");

std::string Connect5(const std::string &clientId, std::uint8_t flags, const std::string &props = DefaultConnectProps) {
  return Pkt(0x10, Str("MQTT") + "\x05" + std::string(1, static_cast<char>(flags)) + Id(0) + props + Str(clientId));
}
std::string Publish5(std::uint8_t first, const std::string &topic, std::uint16_t id, const std::string &props,
                     const std::string &payload) {
  return Pkt(first, Str(topic) + (id ? Id(id) : "") + props + payload);
}

// A refusal's fields, other than its texts, in one line: "request subject id answer".
std::string Fields(const TMQTTRefusal &r) {
  static const char *const Requests[] = {"publication", "subscription", "unsubscription"};
  return std::string(Requests[int(r.Request)]) + " " + r.Subject + " " + std::to_string(r.PacketId) + " " +
         (r.BeforeSending() ? "unsent" : std::string(PacketName(r.Answer)));
}

class Level5 : public ScriptedClientTest {
protected:
  Level5() : ScriptedClientTest(plMQTT5) {
    C().SetClean(true);
    C().OnRefused = [this](TMQTTClient *, const TMQTTRefusal &r) {
      Refusals.push_back(r.What() + " " + std::to_string(r.Reason) + " " + r.Text);
      Seen.push_back(r);
    };
  }
  Script Online(const std::string &connAck = H("20 03 00 00 00")) {
    return {AcceptStep(), ExpectStep(Connect5("tc", 0x02), "level-5 CONNECT"), SendStep(connAck),
            UntilStep([this] { return C().Online(); }, "online")};
  }
  std::vector<std::string> Refusals;
  std::vector<TMQTTRefusal> Seen; // the same refusals, field by field
};

TEST_F(Level5, ConnectCarriesSessionAndLimitProperties) {
  C().SetClean(false);
  C().TopicAliasMaximum = 4;
  C().ConnectUserProperties = {UserProperty("a", "b")};
  // session expiry: a session that is not clean lasts; our limits; topic alias maximum 4; user property a=b
  const std::string props = H("17 11 FF FF FF FF 21 27 10 27 01 00 00 05 22 00 04 26 00 01 61 00 01 62");
  Run({AcceptStep(), ExpectStep(Connect5("tc", 0, props))});
}

// A CONNACK announcing limits: a request over them is refused before sending,
// naming the limit, and what comes after it still goes out.
TEST_F(Level5, RequestsOverTheBrokersLimitsAreRefusedBeforeSending) {
  // maximum packet size 30, maximum QoS 1, no retain, no wildcards, no subscription identifiers,
  // no shared subscriptions; assigned client identifier "auto-7"
  const std::string connAck =
      Pkt(0x20, H("00 00") + H("18 27 00 00 00 1E 24 01 25 00 28 00 29 00 2A 00 12 00 06") + "auto-7");
  Run(Online(connAck) + Script{DoStep([this] {
                                 C().Publish("t", std::string(40, 'x'), qtAT_MOST_ONCE, false);
                                 C().Publish("t", "q2", qtEXACTLY_ONCE, false);
                                 C().Publish("t", "kept", qtAT_MOST_ONCE, true);
                                 C().Subscribe("a/#", qtAT_LEAST_ONCE);
                                 C().Subscribe("$share/g/a", qtAT_LEAST_ONCE);
                                 TSubscribeOptions withID;
                                 withID.Identifier = 5;
                                 const TTaggedStrings b{{"b", 1}};
                                 C().Subscribe(&b, withID);
                                 // The same filter without the identifier is within the limits.
                                 C().Subscribe("b", qtAT_LEAST_ONCE);
                                 C().Publish("t", "after", qtAT_MOST_ONCE, false);
                               }),
                               ExpectStep(Pkt(0x82, Id(1) + H("00") + Str("b") + "\x01"), "SUBSCRIBE without identifier"),
                               ExpectStep(Publish5(0x30, "t", 0, H("00"), "after"), "the message behind them")});
  EXPECT_EQ(Refusals, (std::vector<std::string>{
                          "PUBLISH to t 0 the packet of 46 bytes is over the broker's maximum packet size of 30 bytes",
                          "PUBLISH to t 0 QoS 2 is over the broker's maximum QoS of 1",
                          "PUBLISH to t 0 the broker does not support retained messages",
                          "SUBSCRIBE to a/# 0 the broker does not support wildcard subscriptions",
                          "SUBSCRIBE to $share/g/a 0 the broker does not support shared subscriptions",
                          "SUBSCRIBE to b 0 the broker does not support subscription identifiers"}));
  std::vector<std::string> fields;
  for (const TMQTTRefusal &r : Seen) fields.push_back(Fields(r));
  EXPECT_EQ(fields, (std::vector<std::string>{"publication t 0 unsent", "publication t 0 unsent",
                                              "publication t 0 unsent", "subscription a/# 0 unsent",
                                              "subscription $share/g/a 0 unsent", "subscription b 0 unsent"}));
  EXPECT_EQ(C().ClientID(), "auto-7");
  EXPECT_EQ(Broker.Received.size(), 3u) << "CONNECT, the SUBSCRIBE without identifier and the last PUBLISH only";
}

TEST_F(Level5, ReceiveMaximumHoldsPublicationsUntilAcknowledged) {
  Run(Online(Pkt(0x20, H("00 00 03 21 00 01"))) +
      Script{DoStep([this] {
               C().Publish("a", "1", qtAT_LEAST_ONCE, false);
               C().Publish("b", "2", qtAT_LEAST_ONCE, false);
               C().Publish("c", "3", qtEXACTLY_ONCE, false);
             }),
             ExpectStep(Publish5(0x32, "a", 1, H("00"), "1")), QuietStep(300),
             DoStep([this] { EXPECT_EQ(C().HeldPublications(), 2u); }), SendStep(H("40 02 00 01")),
             ExpectStep(Publish5(0x32, "b", 2, H("00"), "2"), "second after the first PUBACK"),
             SendStep(H("40 02 00 02")), ExpectStep(Publish5(0x34, "c", 3, H("00"), "3"))});
  EXPECT_EQ(Broker.Received.size(), 4u);
}

TEST_F(Level5, ErrorReasonsEndTheExchangeAsRefused) {
  std::vector<std::string> subRefused;
  C().OnSubRefused = [&](TMQTTClient *, const std::string &topic) { subRefused.push_back(topic); };
  Run(Online() + Script{DoStep([this] {
                          C().Publish("a", "1", qtAT_LEAST_ONCE, false);
                          C().Publish("b", "2", qtEXACTLY_ONCE, false);
                          C().Subscribe("s", qtAT_LEAST_ONCE);
                          C().Publish("c", "4", qtEXACTLY_ONCE, false);
                        }),
                        ExpectStep(Publish5(0x32, "a", 1, H("00"), "1")),
                        ExpectStep(Publish5(0x34, "b", 2, H("00"), "2")), ExpectStep(Pkt(0x82, Id(3) + H("00") + Str("s") + "\x01")),
                        ExpectStep(Publish5(0x34, "c", 4, H("00"), "4")),
                        // PUBACK not authorized with reason string "no"; PUBREC quota exceeded; SUBACK not authorized;
                        // PUBREC success for the last
                        SendStep(H("40 09 00 01 87 05 1F 00 02 6E 6F") + H("50 03 00 02 97") + H("90 04 00 03 00 87") +
                                 H("50 02 00 04")),
                        ExpectStep(H("62 02 00 04"), "PUBREL of the received one"),
                        // PUBCOMP packet identifier not found, with reason string "x"
                        SendStep(H("70 08 00 04 92 04 1F 00 01 78")),
                        UntilStep([this] { return C().InFlight->Count() == 0; }, "all ended"), QuietStep(300)});
  EXPECT_EQ(Refusals, (std::vector<std::string>{"PUBACK 1 135 Not authorized (no)", "PUBREC 2 151 Quota exceeded",
                                                "PUBCOMP 4 146 Packet Identifier not found (x)"}));
  // The topic comes from the stored PUBLISH, also for the PUBCOMP that answers its PUBREL.
  std::vector<std::string> fields;
  for (const TMQTTRefusal &r : Seen) fields.push_back(Fields(r));
  EXPECT_EQ(fields, (std::vector<std::string>{"publication a 1 PUBACK", "publication b 2 PUBREC",
                                              "publication c 4 PUBCOMP"}));
  EXPECT_EQ(subRefused, std::vector<std::string>{"s"});
  EXPECT_TRUE(R.Has("Subscription to s refused: Not authorized.")) << R.Transcript();
  EXPECT_TRUE(R.Has("PUBCOMP 4 refused: Packet Identifier not found (x).")) << R.Transcript();
  EXPECT_EQ(Broker.Received.size(), 6u) << "no PUBREL for the refused PUBREC, nothing re-sent";
}

// A refused PUBCOMP ends its exchange for the broker's receive maximum too:
// the publication held behind it goes out.
TEST_F(Level5, RefusedPubCompLetsTheHeldPublicationGo) {
  Run(Online(Pkt(0x20, H("00 00 03 21 00 01"))) +
      Script{DoStep([this] {
               C().Publish("a", "1", qtEXACTLY_ONCE, false);
               C().Publish("b", "2", qtAT_LEAST_ONCE, false);
             }),
             ExpectStep(Publish5(0x34, "a", 1, H("00"), "1")), SendStep(H("50 02 00 01")),
             ExpectStep(H("62 02 00 01"), "PUBREL"), QuietStep(200),
             DoStep([this] { EXPECT_EQ(C().HeldPublications(), 1u); }), SendStep(H("70 03 00 01 92")),
             ExpectStep(Publish5(0x32, "b", 2, H("00"), "2"), "the held one after the refused PUBCOMP")});
  EXPECT_EQ(Refusals, std::vector<std::string>{"PUBCOMP 1 146 Packet Identifier not found"});
}

// A PUBREL with an error reason still releases the message, which came whole
// with its PUBLISH: it is delivered once, the broker's reason is logged, and
// PUBCOMP answers every PUBREL.
TEST_F(Level5, ReleaseWithAnErrorReasonStillDelivers) {
  struct Case {
    std::uint16_t ID;
    const char *PubRel;
    const char *Line; // the reason logged, if any
  };
  const Case cases[] = {
      {1, "62 02 00 01", nullptr},
      // packet identifier not found, reason string "x"
      {2, "62 08 00 02 92 04 1F 00 01 78",
       "PUBREL 2 carries Packet Identifier not found (x); a message held for it is released all the same."},
      // the same again, for a message already released
      {2, "62 03 00 02 92",
       "PUBREL 2 carries Packet Identifier not found; a message held for it is released all the same."},
  };
  Script s = Online() +
             Script{SendStep(Publish5(0x34, "t", 1, H("00"), "one") + Publish5(0x34, "t", 2, H("00"), "two")),
                    ExpectStep(H("50 02 00 01")), ExpectStep(H("50 02 00 02"))};
  for (const Case &c : cases)
    s = s + Script{SendStep(H(c.PubRel)), ExpectStep(Pkt(0x70, Id(c.ID)), "PUBCOMP")};
  Run(s + Script{QuietStep(200)});
  EXPECT_EQ(R.Msgs, (std::vector<Delivery>{{"t", "one", qtEXACTLY_ONCE, false}, {"t", "two", qtEXACTLY_ONCE, false}}));
  for (const Case &c : cases)
    if (c.Line) EXPECT_EQ(R.CountOf(c.Line), 1) << c.Line << R.Transcript();
  EXPECT_EQ(R.CountOf("REL Message 2 has been already removed from storage."), 1) << R.Transcript();
  for (const std::string &line : R.MonLines) EXPECT_FALSE(line.starts_with("PUBREL 1 ")) << "plain PUBREL: " << line;
  EXPECT_EQ(C().Releasables->Count(), 0);
}

TEST_F(Level5, IncomingTopicAliasesAndPropertiesAreDelivered) {
  C().TopicAliasMaximum = 2;
  std::vector<std::string> props;
  C().OnMsg = [&](TMQTTClient *c, const std::string &topic, const std::string &msg, TMQTTQOSType, bool) {
    R.Msgs.push_back({topic, msg, qtAT_MOST_ONCE, false});
    std::string line;
    for (const TMQTTProperty &p : c->MessageProperties())
      line += std::to_string(p.ID) + "=" + (p.ID == piTopicAlias ? std::to_string(p.Number) : p.Text + p.Value) + ";";
    props.push_back(line);
  };
  const std::string props22 = H("0B 21 27 10 27 01 00 00 05 22 00 02");
  Run({AcceptStep(), ExpectStep(Connect5("tc", 0x02, props22)), SendStep(H("20 03 00 00 00")),
       UntilStep([this] { return C().Online(); }, "online"),
       // alias 1 set with topic "a/b" and content type "t"; then used alone
       SendStep(Publish5(0x30, "a/b", 0, H("07 23 00 01 03 00 01 74"), "1") + Publish5(0x30, "", 0, H("03 23 00 01"), "2")),
       UntilStep([this] { return R.Msgs.size() == 2; }, "two deliveries"),
       SendStep(Publish5(0x30, "", 0, H("03 23 00 02"), "3")), ExpectStep(H("E0 01 94"), "DISCONNECT Topic Alias invalid"),
       ExpectClosedStep()});
  ASSERT_EQ(R.Msgs.size(), 2u);
  EXPECT_EQ(R.Msgs[1].Topic, "a/b");
  // The alias comes with the properties as it came on the wire.
  EXPECT_EQ(props, (std::vector<std::string>{"35=1;3=t;", "35=1;"}));
}

// The reason's name, the broker's reason string, and the server it refers us to.
TEST_F(Level5, BrokerDisconnectReasonIsReported) {
  struct Case {
    const char *Disconnect;
    int Code;
    const char *Text;
  };
  const Case cases[] = {
      // session taken over, reason string "x"
      {"E0 06 8E 04 1F 00 01 78", 0x8E, "Session taken over (x)"},
      // use another server, server reference "b:1"
      {"E0 08 9C 06 1C 00 03 62 3A 31", 0x9C, "Use another server, use b:1"},
      // server moved, reason string "x", server reference "b:1"
      {"E0 0C 9D 0A 1F 00 01 78 1C 00 03 62 3A 31", 0x9D, "Server moved (x), use b:1"},
  };
  std::vector<std::string> reasons, expected;
  C().OnBrokerDisconnect = [&](TMQTTClient *, std::uint8_t code, const std::string &text) {
    reasons.push_back(std::to_string(code) + " " + text);
  };
  C().SetReconnectDelay(100);
  Script s;
  for (const Case &c : cases) {
    s = s + Online() +
        Script{SendStep(H(c.Disconnect)), DropStep(), UntilStep([this] { return !C().Online(); }, "offline")};
    expected.push_back(std::to_string(c.Code) + " " + c.Text);
  }
  Run(s);
  EXPECT_EQ(reasons, expected);
  for (const Case &c : cases)
    EXPECT_TRUE(R.Has("Broker disconnected: " + std::string(c.Text))) << c.Text << R.Transcript();
}

// A stream the client cannot follow is ended with a DISCONNECT whose reason
// says why, and the fault is logged and reported.
TEST_F(Level5, MalformedPacketIsAnsweredWithDisconnect) {
  struct Case {
    const char *Packet;
    const char *Disconnect;
    const char *Why;
  };
  const Case cases[] = {
      // a PUBACK carrying a topic alias: a property PUBACK may not carry
      {"40 07 00 01 00 03 23 00 01", "E0 01 81", "Topic Alias (0x23) is not allowed in PUBACK"},
      // a PUBACK with a reason code only PUBREL and PUBCOMP may carry
      {"40 03 00 01 92", "E0 01 82", "reason code 0x92 is not allowed in PUBACK"},
      // a SUBACK announcing 16 MiB + 1 bytes, over the maximum packet size of our CONNECT; only a
      // PUBLISH that large is passed over
      {"90 81 80 80 08", "E0 01 95", "remaining length 16777217 is above the limit of 16777216"},
  };
  std::vector<std::string> violations, expected;
  C().OnProtocolViolation = [&](TMQTTClient *, const std::string &why) { violations.push_back(why); };
  C().SetReconnectDelay(100);
  Script s;
  for (const Case &c : cases) {
    s = s + Online() + Script{SendStep(H(c.Packet)), ExpectStep(H(c.Disconnect), c.Why), ExpectClosedStep()};
    expected.push_back(c.Why);
  }
  Run(s);
  EXPECT_EQ(violations, expected);
  for (const Case &c : cases)
    EXPECT_TRUE(R.Has("Broken stream (" + std::string(c.Why) + "), closing the connection."))
        << c.Why << R.Transcript();
}

TEST_F(Level5, OwnDisconnectCarriesTheWillRequest) {
  C().DisconnectWithWill = true;
  Run(Online() + Script{DoStep([this] { C().Activate(false); }), ExpectStep(H("E0 01 04")), ExpectClosedStep()});
}

// Subscription options and identifier go on the wire for every filter of the
// request; options a broker must refuse are refused before sending; every
// filter an UNSUBACK refuses is named with its reason.
TEST_F(Level5, SubscribeOptionsAndUnsubscribeReasons) {
  TSubscribeOptions options;
  options.NoLocal = true;
  options.RetainAsPublished = true;
  options.RetainHandling = 2;
  options.Identifier = 300;
  const TTaggedStrings filters{{"a/b", 1}, {"c", 2}};
  const TTaggedStrings unsubscribed{{"a/b", 0}, {"c", 0}, {"z", 0}};
  Run(Online() +
      Script{DoStep([&] {
               C().Subscribe(&filters, options);
               TSubscribeOptions badHandling;
               badHandling.RetainHandling = 3;
               const TTaggedStrings x{{"x", 0}}, shared{{"$share/g/t", 0}};
               C().Subscribe(&x, badHandling);
               C().Subscribe(&shared, options);
               C().Unsubscribe(&unsubscribed);
             }),
             // identifier 300 as a variable byte integer; options 0x2D and 0x2E: QoS, no local,
             // retain as published, retain handling 2
             ExpectStep(Pkt(0x82, Id(1) + H("03 0B AC 02") + Str("a/b") + "-" + Str("c") + "."), "SUBSCRIBE"),
             ExpectStep(Pkt(0xA2, Id(2) + H("00") + Str("a/b") + Str("c") + Str("z")), "UNSUBSCRIBE"),
             // success, no subscription existed, not authorized
             SendStep(H("B0 06 00 02 00 00 11 87")), UntilStep([this] { return C().InFlight->Count() == 1; }, "UNSUBACK")});
  EXPECT_EQ(Refusals, (std::vector<std::string>{"SUBSCRIBE to x 0 retain handling 3 is not 0, 1 or 2",
                                                "SUBSCRIBE to $share/g/t 0 no local cannot be set on a shared subscription",
                                                "UNSUBSCRIBE from z 135 Not authorized"}));
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_EQ(Fields(Seen[2]), "unsubscription z 2 UNSUBACK");
  EXPECT_TRUE(R.Has("Unsubscribed from c: No subscription existed.")) << R.Transcript();
}

TEST_F(Level5, WillPropertiesGoWithTheWill) {
  C().SetWill("w", "gone", qtAT_LEAST_ONCE, false);
  C().SetWillProperties({NumberProperty(piWillDelayInterval, 5), TextProperty(piContentType, "t")});
  EXPECT_THROW(C().SetWillProperties({NumberProperty(piTopicAlias, 1)}), std::invalid_argument);
  EXPECT_EQ(C().WillProperties().size(), 2u) << "a refused list leaves the properties as they were";
  // will flag, will QoS 1, clean start; will properties: delay 5 s, content type "t"
  Run({AcceptStep(), ExpectStep(Pkt(0x10, Str("MQTT") + "\x05\x0E" + Id(0) + DefaultConnectProps + Str("tc") +
                                              H("09 18 00 00 00 05 03 00 01 74") + Str("w") + Str("gone")),
                                "CONNECT with the will's properties")});
}

TEST_F(Level5, ConnAckPropertiesAreHonouredAndLogged) {
  // server keep alive 1 s, reason string "hi", user property a=b, server reference "other:1883"
  const std::string props = H("13 00 01") + "\x1F" + Str("hi") + "\x26" + Str("a") + Str("b") + "\x1C" + Str("other:1883");
  Run(Online(Pkt(0x20, H("00 00") + Block(props))) +
      Script{ExpectStep(H("C0 00"), "PINGREQ within the broker's keep-alive, though ours is 0"), SendStep(H("D0 00")),
             DoStep([this] { C().Activate(false); }), ExpectStep(H("E0 00")), ExpectClosedStep(),
             DoStep([this] { C().Activate(true); }), AcceptStep(),
             ExpectStep(Connect5("tc", 0x02), "the next CONNECT asks for our keep-alive of 0 again")});
  for (const char *line : {"Keep-alive set by the broker: 1 s", "Broker says: hi", "Broker property a: b",
                           "Broker refers to other:1883"})
    EXPECT_TRUE(R.Has(line)) << line << R.Transcript();
}

// A payload declared UTF-8 that is not is answered with "Payload format
// invalid" at QoS 1 and 2 and never delivered; the next message is.
TEST_F(Level5, PayloadThatIsNotTheDeclaredUtf8IsRefused) {
  const std::string utf8 = H("02 01 01");
  Run(Online() + Script{SendStep(Publish5(0x32, "t", 1, utf8, "\xFF") + Publish5(0x34, "t", 2, utf8, "\xC3")),
                        ExpectStep(H("40 03 00 01 99"), "PUBACK Payload format invalid"),
                        ExpectStep(H("50 03 00 02 99"), "PUBREC Payload format invalid"),
                        SendStep(Publish5(0x32, "t", 3, utf8, "caf\xC3\xA9")), ExpectStep(H("40 02 00 03"), "PUBACK"),
                        UntilStep([this] { return !R.Msgs.empty(); }, "the well-formed message")});
  ASSERT_EQ(R.Msgs.size(), 1u);
  EXPECT_EQ(R.Msgs[0].Message, "caf\xC3\xA9");
  EXPECT_TRUE(R.Has("Message 1 on t refused: Payload format invalid (declared UTF-8, it is not).")) << R.Transcript();
}

// More QoS 2 messages awaiting release than the receive maximum we announced
// end the connection with "Receive Maximum exceeded"; a repeated one is not a
// new one.
TEST_F(Level5, MoreQos2MessagesThanOurReceiveMaximumEndTheConnection) {
  C().SetMaxReleasables(2);
  const std::string none = H("00");
  Run({AcceptStep(), ExpectStep(Connect5("tc", 0x02, H("08 21 00 02 27 01 00 00 05")), "CONNECT, receive maximum 2"),
       SendStep(H("20 03 00 00 00")), UntilStep([this] { return C().Online(); }, "online"),
       SendStep(Publish5(0x34, "t", 1, none, "1") + Publish5(0x34, "t", 2, none, "2")),
       ExpectStep(H("50 02 00 01")), ExpectStep(H("50 02 00 02")),
       SendStep(Publish5(0x3C, "t", 1, none, "1")), ExpectStep(H("50 02 00 01"), "PUBREC of the repeat"),
       SendStep(Publish5(0x34, "t", 3, none, "3")), ExpectStep(H("E0 01 93"), "DISCONNECT Receive Maximum exceeded"),
       ExpectClosedStep()});
  EXPECT_TRUE(R.Has("Protocol error by the broker (more than 2 QoS 2 messages awaiting release), closing the connection."))
      << R.Transcript();
}

} // namespace
