// The client against a scripted broker on 127.0.0.1: one scenario per
// behaviour. Each scenario configures the client, runs a script of exact
// packets in both directions, and then checks events, stores and monitor lines.

#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "ClientSession.h"
#include "ScriptedBroker.h"
#include "TWSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a version 3.1 CONNECT ("MQIsdp", level 3). The bytes go in this order: the flags byte,
// the keep-alive as a two-byte value, the client identifier, and then `rest` exactly as given. The
// bytes built here must match what the client sends, byte for byte, because ExpectStep compares
// the whole packet. So a scenario that changes the keep-alive, the flags or the will has to pass
// the same values here.
std::string Connect(const std::string &clientId, std::uint16_t keepAlive = 0, std::uint8_t flags = 0,
                    const std::string &rest = {}) {
  // The whole body goes to Pkt with first byte 0x10, the CONNECT packet type.
  return Pkt(0x10, Str("MQIsdp") + "\x03" + std::string(1, static_cast<char>(flags)) + Id(keepAlive) +
                       Str(clientId) + rest);
}
// CONNACK with return code 0, which accepts the connection. Every Online script sends this.
const std::string ConnAckOk = H("20 02 00 00");
// DISCONNECT: packet type 14 with a remaining length of zero.
const std::string Disconnect = H("E0 00");
// PINGREQ and PINGRESP below are both two bytes with no body. The keep-alive scenarios match them
// exactly.
const std::string PingReq = H("C0 00");
const std::string PingResp = H("D0 00");

// Builds a PUBLISH from its first byte. The topic comes first, then a packet identifier only when
// QoS is 1 or 2, then the payload. The `id` argument is ignored at QoS 0.
std::string Publish(std::uint8_t first, const std::string &topic, std::uint16_t id, const std::string &payload) {
  // QoS is read from bits 1 and 2. For example, 0x34 gives (0x34 >> 1) & 3 = 2, and 0x3A (DUP plus
  // QoS 1) gives 1. 0x36 gives 3, which gets no identifier, so the QoS 3 scenario builds its
  // packet by hand.
  const unsigned qos = (first >> 1) & 3;
  return Pkt(first, Str(topic) + (qos == 1 || qos == 2 ? Id(id) : "") + payload);
}
// Any acknowledgement that is only a first byte and a packet identifier. Used with 0x40 PUBACK,
// 0x50 PUBREC, 0x62 PUBREL, 0x6A PUBREL with DUP, 0x70 PUBCOMP and 0xB0 UNSUBACK.
std::string Ack(std::uint8_t first, std::uint16_t id) { return Pkt(first, Id(id)); }

// 50,000 stays below the 65,535 limit of a two-byte packet identifier. So each publication in
// ManyPublicationsInFlight gets its own identifier, from 1 to 50,000.
constexpr int BulkCount = 50000; // publications in flight at once in the bulk scenario

// Each flood message is 13 bytes, so 240,000 of them make about 3,120,000 bytes sent in one write.
constexpr std::size_t FloodCount = 240000;

// Counts the messages delivered between consecutive passes of the event loop.
struct PassCounter {
  // A QTimer started with interval 0 fires once on each pass of the event loop. On each firing,
  // MaxPerPass keeps the largest number of deliveries that arrived since the previous firing.
  explicit PassCounter(RecordedClient &r) : R(r) {
    QObject::connect(&Timer, &QTimer::timeout, [this] {
      // Seen never exceeds R.Msgs.size(), because Msgs only grows while the counter runs. So this
      // unsigned subtraction does not wrap.
      MaxPerPass = std::max(MaxPerPass, R.Msgs.size() - Seen);
      Seen = R.Msgs.size();
    });
  }
  // Seen is reset to the current count so that only deliveries after Start are counted. Messages
  // from connecting are left out.
  void Start() {
    Seen = R.Msgs.size();
    Timer.start(0);
  }
  // The timer is stopped before the run ends. Otherwise it would keep firing against a
  // RecordedClient that goes out of scope with the test.
  void Stop() { Timer.stop(); }
  RecordedClient &R;
  QTimer Timer;
  std::size_t Seen = 0, MaxPerPass = 0;
};

// One parameter of ClientScenario. The name becomes the test name. `setup` is optional and runs
// before the script is built. `script` is built before the client is activated. `check` is
// optional and runs after the broker has played the script through.
struct Scenario {
  const char *name;
  std::function<void(RecordedClient &)> setup;
  std::function<Script(RecordedClient &, ScriptedBroker &)> script;
  std::function<void(RecordedClient &, ScriptedBroker &)> check;
};

// A broken stream ends the connection like a close by the broker: offline,
// still enabled (so it reconnects), a monitor line, and nothing delivered.
void ExpectClosedAsBrokenStream(RecordedClient &r, ScriptedBroker &) {
  // There is exactly one offline event, and its flag is false. DeactivateSendsDisconnect records
  // true instead, when the client ends the session itself.
  EXPECT_EQ(r.Offlines, std::vector<bool>{false});
  EXPECT_TRUE(r.C().Enabled()) << "the client reconnects as after any close";
  // The monitor must hold a line starting with "Broken stream (". rfind with position 0 checks
  // only for that prefix.
  EXPECT_TRUE(std::any_of(r.MonLines.begin(), r.MonLines.end(),
                          [](const std::string &l) { return l.rfind("Broken stream (", 0) == 0; }));
  // Nothing is delivered, including any PUBLISH that came later in the same write, such as the
  // marker in the QoS 3 scenario.
  EXPECT_TRUE(r.Msgs.empty());
}

// Accept, CONNECT from "tc" with keep-alive 0, CONNACK accepted, online.
Script Online(RecordedClient &r, std::uint8_t flags = 0, std::uint16_t keepAlive = 0) {
  // The CONNECT is matched with the given keep-alive and flags. A caller that has set a keep-alive
  // or a clean session must pass the same values here, as Online(r, 0, 3) and Online(r, 0x02) do.
  // `r` is captured by reference, so it must outlive the broker's run.
  return {AcceptStep(), ExpectStep(Connect("tc", keepAlive, flags), "CONNECT"), SendStep(ConnAckOk),
          UntilStep([&r] { return r.C().Online(); }, "online")};
}

// Four PUBLISH packets, one of them 100,000 bytes, sent as one write or in
// pieces that the client reads separately: each is decoded whole.
Scenario LargeMessages(const char *name, std::size_t piece) {
  // The four PUBLISH packets are joined into one stream and sent in slices of `piece` bytes. With
  // 1 << 30, substr returns the whole stream in a single SendStep. With 7001, the 100,000-byte
  // payload is spread over about fifteen writes, each followed by a pause of more than 3 ms.
  return {name, nullptr,
          [piece](RecordedClient &r, ScriptedBroker &) {
            // The packets cover QoS 0, a QoS 1 payload with a NUL, 0xFF and CR LF, a 100,000-byte
            // QoS 2 payload, and an empty QoS 2 payload. Their identifiers are 1, 2 and 3.
            const std::string all = Publish(0x30, "q/0", 0, "zero") +
                                    Publish(0x32, "q/1", 1, std::string("\0\x01\xff\r\n", 5)) +
                                    Publish(0x34, "q/2", 2, std::string(100000, 'z')) + Publish(0x34, "q/e", 3, "");
            Script s = Online(r);
            for (std::size_t at = 0; at < all.size(); at += piece) {
              // A separate shared_ptr for each slice lets the DoStep and the UntilStep copied into
              // the script share a time stamp that outlives this loop iteration.
              auto sent = std::make_shared<Clock::time_point>();
              s.push_back(SendStep(all.substr(at, piece)));
              s.push_back(DoStep([sent] { *sent = Clock::now(); }));
              s.push_back(UntilStep([sent] { return Clock::now() - *sent > std::chrono::milliseconds(3); },
                                    "a pause, so that the client reads each piece"));
            }
            // The client acknowledges in order: PUBACK 1, then PUBREC 2 and 3. The broker then
            // sends both PUBRELs in one write, and each is answered with a PUBCOMP. The QoS 2
            // messages are only delivered at their release, so the four deliveries are awaited
            // last.
            return s + Script{ExpectStep(Ack(0x40, 1)),
                              ExpectStep(Ack(0x50, 2)),
                              ExpectStep(Ack(0x50, 3)),
                              SendStep(Ack(0x62, 2) + Ack(0x62, 3)),
                              ExpectStep(Ack(0x70, 2)),
                              ExpectStep(Ack(0x70, 3)),
                              UntilStep([&r] { return r.Msgs.size() == 4; }, "four deliveries")};
          },
          [](RecordedClient &r, ScriptedBroker &) {
            // The deliveries keep the stream order. The two QoS 2 messages come last because they
            // wait for their PUBREL.
            const std::vector<Delivery> want = {{"q/0", "zero", qtAT_MOST_ONCE, false},
                                                {"q/1", std::string("\0\x01\xff\r\n", 5), qtAT_LEAST_ONCE, false},
                                                {"q/2", std::string(100000, 'z'), qtEXACTLY_ONCE, false},
                                                {"q/e", "", qtEXACTLY_ONCE, false}};
            EXPECT_EQ(r.Msgs, want);
          }};
}

// Built once as a function-local static and handed to ValuesIn. Each entry is a name, an optional
// setup, a script builder and an optional check.
const std::vector<Scenario> &Scenarios() {
  static const std::vector<Scenario> list = {
      {"ConnectAccepted", nullptr, [](RecordedClient &r, ScriptedBroker &) { return Online(r); },
       [](RecordedClient &r, ScriptedBroker &b) {
         // MissingInOrder is expected to return an empty string. Each line must appear in the
         // monitor lines in the given order.
         EXPECT_EQ(r.MissingInOrder({"Connecting to 127.0.0.1 on Port " + std::to_string(b.Port()),
                                     "Connection ACCEPTED"}),
                   "");
         EXPECT_EQ(r.Onlines, 1);
         // There is exactly one enable change, the Activate(true) made by the test body.
         EXPECT_EQ(r.EnableChanges, 1);
         EXPECT_TRUE(r.Offlines.empty());
       }},

      {"RefusedConnAckDisablesTheClient", nullptr,
       [](RecordedClient &, ScriptedBroker &) {
         // CONNACK return code 5 refuses the connection as not authorised. The client must answer
         // with DISCONNECT and close the socket.
         return Script{AcceptStep(), ExpectStep(Connect("tc"), "CONNECT"), SendStep(H("20 02 00 05")),
                       ExpectStep(Disconnect), ExpectClosedStep()};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         EXPECT_TRUE(r.Has("Connection NOT AUTHORISED"));
         EXPECT_FALSE(r.C().Enabled());
         EXPECT_FALSE(r.C().Online());
         // There are two enable changes: one when the test activates the client, and one when the
         // refusal disables it.
         EXPECT_EQ(r.EnableChanges, 2);
         EXPECT_EQ(r.Onlines, 0);
         // No offline event is raised, because the client never went online.
         EXPECT_TRUE(r.Offlines.empty());
       }},

      {"PeerCloseReconnectsAfterSixSecondsWithTheGeneratedId",
       [](RecordedClient &r) { r.C().SetClientID(""); },
       [](RecordedClient &r, ScriptedBroker &b) {
         // Shared by both CONNECT checks. The first one records "CID" plus the client's local
         // port. The second must use that same identifier, even though the new socket has a
         // different local port.
         auto firstId = std::make_shared<std::string>();
         auto generated = [&b, firstId](const std::string &p) -> std::string {
           const std::string id = "CID" + std::to_string(b.ClientPort());
           if (firstId->empty()) *firstId = id;
           return p == Connect(*firstId) ? "" : "expected CONNECT from " + *firstId;
         };
         // AcceptStep(20000) leaves room for the reconnect, which the name says comes after six
         // seconds. DropStep closes from the broker's side.
         return Script{AcceptStep(), ExpectCheck(generated, "CONNECT with CID and the local port"),
                       SendStep(ConnAckOk), UntilStep([&r] { return r.C().Online(); }, "online"), DropStep(),
                       UntilStep([&r] { return r.Offlines.size() == 1; }, "offline"), AcceptStep(20000),
                       ExpectCheck(generated, "CONNECT with the first identifier again"), SendStep(ConnAckOk),
                       UntilStep([&r] { return r.Onlines == 2; }, "online again")};
       },
       [](RecordedClient &r, ScriptedBroker &b) {
         EXPECT_EQ(r.Offlines, std::vector<bool>{false});
         // 5,900 ms allows a little timing slack below the six-second delay.
         EXPECT_GE(Clock::now() - r.LastOffline, std::chrono::milliseconds(5900)) << "reconnected too early";
         EXPECT_EQ(r.CountOf("Connecting to 127.0.0.1 on Port " + std::to_string(b.Port())), 2);
         // The generated identifier was stored in the client, so ClientID() keeps its "CID" prefix
         // after the reconnect.
         EXPECT_EQ(r.C().ClientID().substr(0, 3), "CID");
       }},

      // A Connect that raises (here: no host given) is followed by no close
      // event, so the client itself must try again six seconds later.
      {"ConnectThatCannotStartIsRetried", [](RecordedClient &r) { r.C().SetHost(""); },
       [](RecordedClient &r, ScriptedBroker &) {
         // Two monitor lines, "Connecting to" and "Connect failed", mark the first attempt. Only
         // after that is a usable host set for the next attempt.
         return Script{UntilStep([&r] { return r.MonLines.size() >= 2; }, "first attempt"),
                       DoStep([&r] { r.C().SetHost("127.0.0.1"); }), AcceptStep(20000),
                       ExpectStep(Connect("tc"), "CONNECT on the second attempt")};
       },
       [](RecordedClient &r, ScriptedBroker &b) {
         // The double space is the empty host from the failed attempt.
         EXPECT_EQ(r.MissingInOrder({"Connecting to  on Port " + std::to_string(b.Port()),
                                     "Connect failed: Connect: No IP Address Specified",
                                     "Connecting to 127.0.0.1 on Port " + std::to_string(b.Port())}),
                   "");
       }},

      {"DeactivateSendsDisconnectAndGoesOfflineGracefully", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // Activate(false) must send DISCONNECT before closing. The offline event is awaited after
         // the close.
         return Online(r) + Script{DoStep([&r] { r.C().Activate(false); }), ExpectStep(Disconnect),
                                   ExpectClosedStep(),
                                   UntilStep([&r] { return !r.Offlines.empty(); }, "offline")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // The flag is true here, unlike the false recorded after a close the client did not ask
         // for.
         EXPECT_EQ(r.Offlines, std::vector<bool>{true});
         EXPECT_FALSE(r.C().Enabled());
         // There are two enable changes: one from Activate(true) and one from Activate(false).
         EXPECT_EQ(r.EnableChanges, 2);
       }},

      {"DestroyWhileOnlineRaisesNoEvent", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // The RecordedClient destroys its client while online, and the broker sees the socket
         // close. This scenario's check may use only recorded fields, because r.C() no longer has
         // a client behind it.
         return Online(r) + Script{DoStep([&r] { r.Client.reset(); }), ExpectClosedStep()};
       },
       [](RecordedClient &r, ScriptedBroker &) { EXPECT_TRUE(r.Offlines.empty()); }},

      {"PingsOnlyAfterQuietSpells", [](RecordedClient &r) { r.C().SetKeepAlive(3); },
       [](RecordedClient &r, ScriptedBroker &) {
         // Publishing every 200 ms keeps a 2.25 s ping interval from expiring.
         Script s = Online(r, 0, 3);
         // Ten rounds of publishing and then waiting 200 ms give about 2 s of traffic. That is
         // under the 2.25 s ping interval that a 3 s keep-alive gives.
         for (int k = 0; k < 10; ++k) {
           // Each round has its own shared time stamp, so the DoStep and the UntilStep agree on
           // when that round's PUBLISH was made.
           auto at = std::make_shared<Clock::time_point>();
           s = s + Script{DoStep([&r, at] {
                            *at = Clock::now();
                            r.C().Publish("k", "x", qtAT_MOST_ONCE, false);
                          }),
                          ExpectStep(Publish(0x30, "k", 0, "x")),
                          UntilStep([at] { return Clock::now() - *at > std::chrono::milliseconds(200); },
                                    "200 ms")};
         }
         // Answered, the first PINGREQ keeps the link: the second comes a full interval later.
         return s + Script{ExpectStep(PingReq, "PINGREQ after a quiet spell"), SendStep(PingResp),
                           ExpectStep(PingReq, "another PINGREQ")};
       },
       [](RecordedClient &r, ScriptedBroker &b) {
         // The broker must receive at least 13 packets: the CONNECT, the ten PUBLISH packets and
         // the two PINGREQs.
         ASSERT_GE(b.Received.size(), 13u);
         // None of the first eleven packets (indices 0 to 10) may be a PINGREQ. The first ping can
         // only come at index 11.
         for (std::size_t i = 0; i < 11; ++i) EXPECT_NE(b.Received[i], PingReq) << "packet " << i;
         EXPECT_TRUE(r.Offlines.empty()) << r.Transcript();
       }},

      {"UnansweredPingClosesTheLink", [](RecordedClient &r) { r.C().SetKeepAlive(2); },
       [](RecordedClient &r, ScriptedBroker &) {
         // Ping after 1.5 s of quiet; nothing comes back within 1 s (half of 2 s).
         return Online(r, 0, 2) + Script{ExpectStep(PingReq, "PINGREQ"), ExpectClosedStep(),
                                         UntilStep([&r] { return !r.Offlines.empty(); }, "offline")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         EXPECT_EQ(r.Offlines, std::vector<bool>{false});
         // Keep-alive 2 gives a wait of half of 2 s for the answer, which is the 1 s in this line.
         EXPECT_TRUE(r.Has("No answer to PINGREQ within 1 s; closing the connection.")) << r.Transcript();
         EXPECT_TRUE(r.C().Enabled()) << "the client reconnects as after any close";
       }},

      {"KeepAliveZeroNeverPings", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // Keep-alive 0 is set again here, inside the script builder. It still takes effect before
         // Activate, because the test body builds the script first. The QuietStep then holds 2 s
         // with nothing expected from the client.
         r.C().SetKeepAlive(0);
         return Online(r) + Script{QuietStep(2000)};
       },
       nullptr},

      {"OutgoingQos1", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // The QoS 1 publication gets identifier 1 (first byte 0x32). It is waited for in InFlight
         // before the PUBACK is sent, so the later count of zero shows it was removed by the
         // acknowledgement.
         return Online(r) + Script{DoStep([&r] { r.C().Publish("a/b", "hi", qtAT_LEAST_ONCE, false); }),
                                   ExpectStep(Publish(0x32, "a/b", 1, "hi")),
                                   UntilStep([&r] { return r.C().InFlight->Count() == 1; }, "recorded"),
                                   SendStep(Ack(0x40, 1)),
                                   UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "acknowledged")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         EXPECT_EQ(r.MissingInOrder({"Message 1 created.", "ACK Message 1 disposed of."}), "");
       }},

      {"OutgoingQos2WithPubRecTwice", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // The publication is QoS 2 with retain, first byte 0x35. Each PUBREC is answered with a
         // PUBREL, including the repeated one, which the client reports as already recorded.
         return Online(r) +
                Script{DoStep([&r] { r.C().Publish("q/2", "two", qtEXACTLY_ONCE, true); }),
                       ExpectStep(Publish(0x35, "q/2", 1, "two")), SendStep(Ack(0x50, 1)),
                       ExpectStep(Ack(0x62, 1)), SendStep(Ack(0x50, 1)), ExpectStep(Ack(0x62, 1)),
                       UntilStep([&r] { return r.Has("REC Message 1 already recorded."); }, "second PUBREC"),
                       DoStep([&r] {
                         // After PUBREC the stored entry is no longer marked Publishing. It now
                         // waits only for PUBCOMP.
                         TMQTTPacket *p = r.C().InFlight->GetPacket(1);
                         ASSERT_TRUE(p);
                         EXPECT_FALSE(p->Publishing);
                       }),
                       SendStep(Ack(0x70, 1)),
                       UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "completed")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         EXPECT_EQ(r.MissingInOrder({"Message 1 created.", "REC Message 1 recorded.",
                                     "REC Message 1 already recorded.", "COMP Message 1 disposed of."}),
                   "");
       }},

      {"AcknowledgementsForUnknownIdentifiers", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // A PUBREC for the unknown identifier 99 is still answered with PUBREL 99. A PUBREL for
         // 100 is still answered with PUBCOMP 100. Then a PUBACK, a PUBCOMP, a SUBACK for 0x67 (=
         // 103) and an UNSUBACK arrive in one write. They are only logged, and the QuietStep
         // checks that none of them draws a reply.
         return Online(r) + Script{SendStep(Ack(0x50, 99)), ExpectStep(Ack(0x62, 99), "PUBREL 99"),
                                   SendStep(Ack(0x62, 100)), ExpectStep(Ack(0x70, 100), "PUBCOMP 100"),
                                   SendStep(Ack(0x40, 101) + Ack(0x70, 102) + H("90 03 00 67 01") +
                                            Ack(0xB0, 104)),
                                   UntilStep([&r] { return r.Has("Message 104 disposed of."); }, "UNSUBACK"),
                                   QuietStep(200)};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         EXPECT_EQ(r.MissingInOrder({"REC Message 99 not found.",
                                     "REL Message 100 has been already removed from storage.",
                                     "ACK Message 101 disposed of.", "COMP Message 102 disposed of.",
                                     "Message 103 disposed of.", "Message 104 disposed of."}),
                   "");
         // None of the stray acknowledgements turns into a delivery.
         EXPECT_TRUE(r.Msgs.empty());
       }},

      {"IncomingQos0AndQos1WithDuplicates", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // The first byte 0x3A is QoS 1 with DUP. The same packet is sent twice, and each copy is
         // acknowledged and delivered, so QoS 1 does not filter duplicates.
         const std::string dup = Publish(0x3A, "t/1", 5, "one");
         // The QoS 0 packet has first byte 0x31. Its retain bit shows up as the `true` in the
         // first expected delivery.
         return Online(r) + Script{SendStep(Publish(0x31, "t/0", 0, "zero")), SendStep(dup),
                                   ExpectStep(Ack(0x40, 5)), SendStep(dup), ExpectStep(Ack(0x40, 5)),
                                   UntilStep([&r] { return r.Msgs.size() == 3; }, "three deliveries")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // The DUP flag does not appear in the deliveries. Both QoS 1 copies are recorded the same
         // way.
         const std::vector<Delivery> want = {{"t/0", "zero", qtAT_MOST_ONCE, true},
                                             {"t/1", "one", qtAT_LEAST_ONCE, false},
                                             {"t/1", "one", qtAT_LEAST_ONCE, false}};
         EXPECT_EQ(r.Msgs, want);
       }},

      {"IncomingQos2IsDeliveredOnceAtRelease", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // The count starts at 99, not 0. The final check only passes if the DoStep between the
         // second PUBREC and the first PUBREL has recorded the real count.
         auto before = std::make_shared<std::size_t>(99);
         // The second PUBLISH reuses identifier 9 with DUP (0x3C) and another payload. It is
         // answered with PUBREC but not stored, so the first payload is the one delivered. Each
         // PUBREL draws a PUBCOMP, and only the first one delivers.
         return Online(r) + Script{SendStep(Publish(0x35, "t/2", 9, std::string("fir\0st", 6))),
                                   ExpectStep(Ack(0x50, 9)), SendStep(Publish(0x3C, "t/2", 9, "second")),
                                   ExpectStep(Ack(0x50, 9)),
                                   DoStep([&r, before] { *before = r.Msgs.size(); }),
                                   SendStep(Ack(0x62, 9)), ExpectStep(Ack(0x70, 9)),
                                   SendStep(Ack(0x62, 9)), ExpectStep(Ack(0x70, 9)),
                                   DoStep([before] { EXPECT_EQ(*before, 0u) << "delivered before PUBREL"; })};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // The payload "fir\0st" and the retain flag come from the first copy, whose first byte
         // was 0x35.
         const std::vector<Delivery> want = {{"t/2", std::string("fir\0st", 6), qtEXACTLY_ONCE, true}};
         EXPECT_EQ(r.Msgs, want);
         // The releasable store is empty once the message is released.
         EXPECT_EQ(r.C().Releasables->Count(), 0);
         EXPECT_EQ(r.MissingInOrder({"Message 9 stored and idle.", "Message 9 already stored.",
                                     "REL Message 9 publishing @ EXACTLY_ONCE",
                                     "REL Message 9 removed from storage.",
                                     "REL Message 9 has been already removed from storage."}),
                   "");
       }},

      LargeMessages("IncomingLargeMessagesInOneRead", 1 << 30),
      LargeMessages("IncomingLargeMessagesInPieces", 7001),

      {"FloodIsParsedInBoundedSlicesPerPass", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // 3 MB of 13-byte messages arrive faster than they are handled. A
         // timer firing on every pass of the event loop counts the messages
         // delivered between two passes: at most one or two 64 KiB slices.
         auto passes = std::make_shared<PassCounter>(r);
         // Builds about 3 MB in one string, so a single SendStep hands it all to the socket at
         // once.
         std::string flood;
         for (std::size_t i = 0; i < FloodCount; ++i) flood += Publish(0x30, "f", 0, "12345678");
         return Online(r) + Script{DoStep([passes] { passes->Start(); }), SendStep(flood),
                                   UntilStep([&r] { return r.Msgs.size() == FloodCount; }, "every message", 60000),
                                   DoStep([passes, &r] {
                                     passes->Stop();
                                     // A bound of two 64 KiB slices is 2 × 65536 / 13 = 10,082
                                     // messages delivered between two passes of the event loop.
                                     EXPECT_LE(passes->MaxPerPass, 2 * 65536 / 13) << "in one pass";
                                     // The last message arrives whole, so no message was split or
                                     // lost at a slice boundary.
                                     EXPECT_EQ(r.Msgs.back(), (Delivery{"f", "12345678", qtAT_MOST_ONCE, false}));
                                   })};
       },
       nullptr},

      {"PacedClientReadsAStreamOncePerIntervalAndAFirstMessageAtOnce",
       [](RecordedClient &r) { r.C().SetReadPaceMs(2000); },
       [](RecordedClient &r, ScriptedBroker &) {
         using namespace std::chrono;
         // Shared time stamps: `read` is when the first message was delivered, and `sent` is when
         // the message after the quiet spell went out.
         auto read = std::make_shared<steady_clock::time_point>();
         auto sent = std::make_shared<steady_clock::time_point>();
         // Gives the milliseconds elapsed since a recorded time stamp.
         const auto since = [](const std::shared_ptr<steady_clock::time_point> &t) {
           return duration_cast<milliseconds>(steady_clock::now() - *t).count();
         };
         // With a 2,000 ms pace, messages 2 and 3 must not come in before about 1,600 ms after
         // message 1. After 2,500 ms of quiet, message 4 must arrive within 1,500 ms.
         return Online(r) +
                Script{SendStep(Publish(0x30, "p", 0, "1")), UntilStep([&r] { return r.Msgs.size() == 1; }, "first"),
                       DoStep([read] { *read = steady_clock::now(); }),
                       // Two more right behind it wait for the pace, then come in one read.
                       SendStep(Publish(0x30, "p", 0, "2")), SendStep(Publish(0x30, "p", 0, "3")),
                       UntilStep([&r] { return r.Msgs.size() == 3; }, "the two behind it"),
                       DoStep([read, since] { EXPECT_GE(since(read), 1600) << "read before the pace allowed"; }),
                       // After a quiet spell the next message is read as it comes.
                       QuietStep(2500), DoStep([sent] { *sent = steady_clock::now(); }),
                       SendStep(Publish(0x30, "p", 0, "4")),
                       UntilStep([&r] { return r.Msgs.size() == 4; }, "the one after the quiet spell"),
                       DoStep([sent, since] { EXPECT_LT(since(sent), 1500) << "held back after a quiet spell"; })};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // All four arrive in order, with payloads "1" to "4".
         ASSERT_EQ(r.Msgs.size(), 4u);
         for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r.Msgs[i].Message, std::to_string(i + 1));
       }},

      // QoS 3 is outside the protocol: the connection ends, and nothing after
      // it in the stream is believed either.
      {"IncomingQos3ClosesTheConnection", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // The QoS 3 packet is built by hand, because Publish adds no identifier at QoS 3. A valid
         // QoS 0 marker follows in the same write. ExpectClosedAsBrokenStream then requires that
         // the marker was not delivered either.
         return Online(r) + Script{SendStep(Pkt(0x36, Str("t/3") + Id(3) + "x") + Publish(0x30, "t/m", 0, "marker")),
                                   ExpectClosedStep(),
                                   UntilStep([&r] { return !r.Offlines.empty(); }, "offline")};
       },
       ExpectClosedAsBrokenStream},

      {"UnacknowledgedPublishIsResentWithDup", [](RecordedClient &r) { r.C().SetRetryTime(2); },
       [](RecordedClient &r, ScriptedBroker &) {
         // There is one first send (0x32) and two copies with DUP (0x3A) before the PUBACK ends
         // the exchange.
         return Online(r) + Script{DoStep([&r] { r.C().Publish("r", "p", qtAT_LEAST_ONCE, false); }),
                                   ExpectStep(Publish(0x32, "r", 1, "p")), ExpectStep(Publish(0x3A, "r", 1, "p")),
                                   ExpectStep(Publish(0x3A, "r", 1, "p")), SendStep(Ack(0x40, 1)),
                                   UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "acknowledged")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // Each re-issue logs its retry number and then a new "created" line for the copy.
         EXPECT_EQ(r.MissingInOrder({"Message 1 created.", "Message 1 disposed of..", "Re-issuing Message 1 Retry 1",
                                     "Message 1 created.", "Message 1 disposed of..",
                                     "Re-issuing Message 1 Retry 2", "Message 1 created.",
                                     "ACK Message 1 disposed of."}),
                   "");
       }},

      {"UnacknowledgedSubscribeIsResentWithDup", [](RecordedClient &r) { r.C().SetRetryTime(2); },
       [](RecordedClient &r, ScriptedBroker &) {
         // SUBSCRIBE with fixed flags 0x82, identifier 1, filter "s/#" and requested QoS 1.
         const std::string sub = Pkt(0x82, Id(1) + Str("s/#") + "\x01");
         std::string dup = sub;
         // The copy differs only in its first byte. 0x8A adds the DUP bit 0x08 to 0x82.
         dup[0] = '\x8A';
         return Online(r) + Script{DoStep([&r] { r.C().Subscribe("s/#", qtAT_LEAST_ONCE); }), ExpectStep(sub),
                                   ExpectStep(dup), SendStep(H("90 03 00 01 01")),
                                   UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "SUBACK")};
       },
       nullptr},

      {"Qos2RetriesCarryOverToPubRel", [](RecordedClient &r) { r.C().SetRetryTime(3); },
       [](RecordedClient &r, ScriptedBroker &) {
         // The PUBLISH is sent once and copied with DUP. Then PUBREC arrives, and PUBREL is sent
         // once and copied with DUP (0x6A). The monitor numbers the PUBREL copy Retry 2, so the
         // retry count is not reset by the PUBREC.
         return Online(r) + Script{DoStep([&r] { r.C().Publish("r2", "p", qtEXACTLY_ONCE, false); }),
                                   ExpectStep(Publish(0x34, "r2", 1, "p")),
                                   ExpectStep(Publish(0x3C, "r2", 1, "p")),
                                   // hold back the next re-send, however slow the machine is
                                   DoStep([&r] { r.C().InFlight->GetPacket(1)->Counter = 1000; }),
                                   SendStep(Ack(0x50, 1)),
                                   ExpectStep(Ack(0x62, 1), "PUBREL"), ExpectStep(Ack(0x6A, 1), "PUBREL with DUP"),
                                   SendStep(Ack(0x70, 1)),
                                   UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "completed")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // Retry 1 belongs to the PUBLISH, and Retry 2 to the PUBREL.
         EXPECT_EQ(r.MissingInOrder({"Re-issuing Message 1 Retry 1", "REC Message 1 recorded.",
                                     "Re-issuing PUBREL Message 1 Retry 2", "COMP Message 1 disposed of."}),
                   "");
       }},

      {"Qos2PublishIsCopiedOncePerConnection",
       [](RecordedClient &r) {
         // A large retry limit means the run never reaches a failure. The expiries only produce
         // "already re-sent" lines.
         r.C().SetRetryTime(2);
         // A high limit keeps the repeated expiries from ending in a failure during the quiet
         // spells.
         r.C().SetMaxRetries(1000);
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // A second copy on one connection would make mosquitto drop the client.
         return Online(r) + Script{DoStep([&r] { r.C().Publish("c2", "p", qtEXACTLY_ONCE, false); }),
                                   ExpectStep(Publish(0x34, "c2", 1, "p")),
                                   ExpectStep(Publish(0x3C, "c2", 1, "p"), "one copy"), QuietStep(1000),
                                   DoStep([&r] { r.C().Activate(false); }), ExpectStep(Disconnect),
                                   ExpectClosedStep(), DoStep([&r] { r.C().Activate(true); })} +
                Online(r) +
                Script{ExpectStep(Publish(0x3C, "c2", 1, "p"), "one copy on the new connection"), QuietStep(600),
                       SendStep(Ack(0x50, 1)), ExpectStep(Ack(0x62, 1), "PUBREL"), SendStep(Ack(0x70, 1)),
                       UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "completed")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // At least four expiries found a copy already sent on the current connection, and each
         // held back instead of sending again.
         EXPECT_GE(r.CountOf("Message 1 already re-sent on this connection; the next copy waits for a new one."), 4)
             << r.Transcript();
       }},

      {"UnconfirmedPubRecIsNoProofOfDeliveryAtAClose",
       [](RecordedClient &r) {
         // With ConfirmPubRec, a PUBREC is acted on only after the broker has answered something
         // sent later. Here a PINGREQ goes out instead of the PUBREL, and the close comes before
         // the answer. Restart then reconnects.
         r.C().SetConfirmPubRec(true);
         // The copy after the reconnect carries DUP (0x3C), and its PUBREL waits for the PINGRESP.
         r.C().SetRetryTime(2);
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // A PUBREC and then the close, as from a broker over its quota: no
         // PUBREL for it, and the PUBLISH goes again on the next connection.
         return Online(r) +
                Script{DoStep([&r] { r.C().Publish("q", "m", qtEXACTLY_ONCE, false); }),
                       ExpectStep(Publish(0x34, "q", 1, "m")), SendStep(Ack(0x50, 1)),
                       ExpectStep(PingReq, "a PINGREQ, not the PUBREL"), QuietStep(500), DropStep(),
                       UntilStep([&r] { return !r.C().Online(); }, "offline"), DoStep([&r] { r.C().Restart(); })} +
                Online(r) +
                Script{ExpectStep(Publish(0x3C, "q", 1, "m"), "the PUBLISH again"), SendStep(Ack(0x50, 1)),
                       ExpectStep(PingReq), SendStep(PingResp), ExpectStep(Ack(0x62, 1), "PUBREL once confirmed"),
                       SendStep(Ack(0x70, 1)), UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "completed")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // The client logged that this PUBREC was not confirmed before the close.
         EXPECT_TRUE(r.Has("Message 1: its PUBREC was not confirmed before the close; the PUBLISH goes again."))
             << r.Transcript();
       }},

      {"PubRecIsConfirmedByTheAnswerToALaterPacket",
       [](RecordedClient &r) { r.C().SetConfirmPubRec(true); },
       [](RecordedClient &r, ScriptedBroker &) {
         // Each answer shows the broker went on after the packets before it:
         // no PINGREQ is needed while another answer is due.
         return Online(r) + Script{DoStep([&r] {
                                     // Two QoS 2 publications, identifiers 1 and 2. The PUBREC of
                                     // 2 confirms the PUBREC of 1. Then the PUBCOMP of 1 confirms
                                     // the PUBREC of 2. So no PINGREQ appears anywhere in the
                                     // exchange.
                                     r.C().Publish("q", "1", qtEXACTLY_ONCE, false);
                                     r.C().Publish("q", "2", qtEXACTLY_ONCE, false);
                                   }),
                                   ExpectStep(Publish(0x34, "q", 1, "1")), ExpectStep(Publish(0x34, "q", 2, "2")),
                                   SendStep(Ack(0x50, 1)), QuietStep(300), SendStep(Ack(0x50, 2)),
                                   ExpectStep(Ack(0x62, 1), "PUBREL 1, confirmed by the PUBREC of 2"),
                                   SendStep(Ack(0x70, 1)),
                                   ExpectStep(Ack(0x62, 2), "PUBREL 2, confirmed by the PUBCOMP of 1"),
                                   SendStep(Ack(0x70, 2)),
                                   UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "completed")};
       },
       nullptr},

      {"StalledLinkIsProbedBeforeACopy",
       [](RecordedClient &r) {
         // A 30 s keep-alive keeps ordinary pinging out of the run. The PINGREQ expected here is
         // the link probe caused by the unanswered PUBLISH.
         r.C().SetKeepAlive(30);
         // The copy (0x3A) comes only after the PINGRESP.
         r.C().SetRetryTime(5);
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // Nothing comes back after the PUBLISH: a PINGREQ goes out in place
         // of a copy; once the broker answers it, the copy follows.
         return Online(r, 0, 30) + Script{DoStep([&r] { r.C().Publish("s", "x", qtAT_LEAST_ONCE, false); }),
                                          ExpectStep(Publish(0x32, "s", 1, "x")),
                                          ExpectStep(PingReq, "PINGREQ in place of a copy"), SendStep(PingResp),
                                          ExpectStep(Publish(0x3A, "s", 1, "x"), "the copy after the answer"),
                                          SendStep(Ack(0x40, 1)),
                                          UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "acknowledged")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // The monitor must carry the client's line about probing the link, and the probe must not
         // have closed the connection.
         EXPECT_TRUE(r.Has("Message 1 unanswered and nothing sent after it answered yet; checking the link.")) << r.Transcript();
         EXPECT_TRUE(r.Offlines.empty());
       }},

      {"FailureAfterMaxRetriesClosesTheConnection",
       [](RecordedClient &r) {
         // With a retry limit of 1, the single copy (0x3A) is allowed, and the next expiry is a
         // failure. With no handler keeping the link, that failure closes the link.
         r.C().SetRetryTime(1);
         r.C().SetMaxRetries(1);
       },
       [](RecordedClient &r, ScriptedBroker &) {
         return Online(r) + Script{DoStep([&r] { r.C().Publish("f", "p", qtAT_LEAST_ONCE, false); }),
                                   ExpectStep(Publish(0x32, "f", 1, "p")), ExpectStep(Publish(0x3A, "f", 1, "p")),
                                   ExpectClosedStep(), UntilStep([&r] { return !r.Offlines.empty(); }, "offline")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // The failure counter comes from RecordedClient. Exactly one failure was raised.
         EXPECT_EQ(r.Failures, 1);
         EXPECT_EQ(r.Offlines, std::vector<bool>{false});
         EXPECT_TRUE(r.C().Enabled());
         // Identifier 1 remains in InFlight after the failure. Counter 0 and Retries 2 are the
         // values left on the entry.
         TMQTTPacket *p = r.C().InFlight->GetPacket(1);
         ASSERT_TRUE(p) << "a failed packet stays stored";
         EXPECT_EQ(p->Counter, 0u);
         EXPECT_EQ(p->Retries, 2);
       }},

      {"FailureHandlerKeepsTheConnection",
       [](RecordedClient &r) {
         // The settings are the same as in the previous scenario, but RecordedClient is told to
         // keep the link open on failure.
         r.C().SetRetryTime(1);
         r.C().SetMaxRetries(1);
         // After the failure, a PUBACK sent 800 ms late still removes the entry, and the link
         // stays up.
         r.KeepOpenOnFailure = true;
       },
       [](RecordedClient &r, ScriptedBroker &) {
         return Online(r) + Script{DoStep([&r] { r.C().Publish("f", "p", qtAT_LEAST_ONCE, false); }),
                                   ExpectStep(Publish(0x32, "f", 1, "p")), ExpectStep(Publish(0x3A, "f", 1, "p")),
                                   UntilStep([&r] { return r.Failures == 1; }, "failure"), QuietStep(800),
                                   SendStep(Ack(0x40, 1)),
                                   UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "late PUBACK")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // There is one failure and no offline event.
         EXPECT_EQ(r.Failures, 1);
         EXPECT_TRUE(r.Offlines.empty());
       }},

      // A handler closing the link in the middle of a sweep: the sweep must not
      // take the remaining entries out to re-issue them into the closed link
      // (they would be lost), nor go on counting down while offline.
      {"SweepStopsWhenTheLinkClosesUnderIt",
       [](RecordedClient &r) {
         // Only packet 2 is set to fail at its next expiry. Its handler closes the link inside the
         // same sweep that visits packet 1.
         r.C().SetRetryTime(3);
         r.C().SetMaxRetries(1);
         // closeClient is set to false, and the link is closed directly with Link->Close().
         r.C().OnFailure = [&r](TMQTTClient *, std::int32_t, bool &closeClient) {
           ++r.Failures;
           closeClient = false;
           r.C().Link->Close(); // closes at once, inside the sweep
         };
       },
       [](RecordedClient &r, ScriptedBroker &) {
         return Online(r) +
                Script{DoStep([&r] {
                         r.C().Publish("b", "older", qtAT_LEAST_ONCE, false);
                         r.C().Publish("a", "newer", qtAT_LEAST_ONCE, false);
                         // Retries starts at 1, already at the limit, so packet 2's first expiry
                         // fails while packet 1 is still counting.
                         r.C().InFlight->GetPacket(2)->Retries = 1; // its next expiry fails
                       }),
                       ExpectStep(Publish(0x32, "b", 1, "older")), ExpectStep(Publish(0x32, "a", 2, "newer")),
                       ExpectClosedStep(), UntilStep([&r] { return !r.Offlines.empty(); }, "offline"),
                       QuietStep(600), // several sweep intervals while offline
                       DoStep([&r] {
                         // While offline, the older entry must still be stored, with Counter 1 and
                         // no retries used. The sweep neither took it out nor counted it down.
                         TMQTTPacket *older = r.C().InFlight->GetPacket(1);
                         ASSERT_TRUE(older) << "the older entry was lost";
                         EXPECT_EQ(older->Counter, 1u) << "counted down while offline";
                         EXPECT_EQ(older->Retries, 0);
                         // The client is reactivated with Activate(false) then Activate(true) to
                         // open a new connection. On it, only the older PUBLISH is expected, with
                         // DUP.
                         r.C().Activate(false);
                         r.C().Activate(true);
                       })} +
                Online(r) +
                Script{ExpectStep(Publish(0x3A, "b", 1, "older"), "the older PUBLISH re-sent with DUP"),
                       SendStep(Ack(0x40, 1) + Ack(0x40, 2)),
                       UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "acknowledged")};
       },
       [](RecordedClient &r, ScriptedBroker &) { EXPECT_EQ(r.Failures, 1); }},

      // Tens of thousands of unacknowledged publications, acknowledged out of
      // order: every one is recorded, found and disposed of exactly once.
      {"ManyPublicationsInFlight",
       [](RecordedClient &r) {
         // The monitor handler is cleared for this run, and retry time 0 stops re-sending. Only
         // the first send of each of the 50,000 publications is expected.
         r.C().OnMon = nullptr;
         r.C().SetRetryTime(0); // first sends only, however long the run takes
       },
       [](RecordedClient &r, ScriptedBroker &b) {
         std::vector<std::uint16_t> order(BulkCount);
         // 7919 shares no factor with 50,000, so i × 7919 mod 50,000 + 1 visits each identifier
         // from 1 to 50,000 exactly once. For example, i = 0, 1, 2 give 1, 7,920 and 15,839.
         for (int i = 0; i < BulkCount; ++i) order[i] = static_cast<std::uint16_t>((i * 7919) % BulkCount + 1);
         std::string acks;
         // All 50,000 PUBACKs are joined into one write, in that shuffled order.
         for (auto id : order) acks += Ack(0x40, id);
         return Online(r) +
                Script{DoStep([&r] {
                         // All publications are made in one DoStep, so InFlight holds the full
                         // 50,000 before any PUBACK.
                         for (int i = 0; i < BulkCount; ++i) r.C().Publish("bulk", "0123456789", qtAT_LEAST_ONCE, false);
                         EXPECT_EQ(r.C().InFlight->Count(), BulkCount);
                       }),
                       UntilStep([&b] { return b.Received.size() >= BulkCount + 1; }, "all publications", 60000),
                       DoStep([&b] {
                         // The first and last PUBLISH carry identifiers 1 and 50,000, so
                         // identifiers were handed out in order.
                         EXPECT_EQ(b.Received[1], Publish(0x32, "bulk", 1, "0123456789"));
                         EXPECT_EQ(b.Received[BulkCount], Publish(0x32, "bulk", BulkCount, "0123456789"));
                       }),
                       SendStep(acks),
                       UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "all acknowledged", 60000)};
       },
       nullptr},

      {"ExceptionFromATimerHandlerClosesTheConnection",
       [](RecordedClient &r) {
         // Retry limit 0 makes the first expiry a failure. The failure handler throws, and the
         // client must turn the exception into a close while staying enabled.
         r.C().SetRetryTime(1);
         r.C().SetMaxRetries(0);
         r.C().OnFailure = [](TMQTTClient *, std::int32_t, bool &) { throw std::runtime_error("handler failed"); };
       },
       [](RecordedClient &r, ScriptedBroker &) {
         return Online(r) + Script{DoStep([&r] { r.C().Publish("x", "p", qtAT_LEAST_ONCE, false); }),
                                   ExpectStep(Publish(0x32, "x", 1, "p")), ExpectClosedStep(),
                                   UntilStep([&r] { return !r.Offlines.empty(); }, "offline")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         EXPECT_TRUE(r.Has("Closing the connection: handler failed"));
         EXPECT_TRUE(r.C().Enabled());
       }},

      {"RetryTimeZeroNeverResends", [](RecordedClient &r) { r.C().SetRetryTime(0); },
       [](RecordedClient &r, ScriptedBroker &) {
         // With retry time 0 the QoS 1 PUBLISH is never copied. The entry stays stored with
         // Counter 0 and no failure.
         return Online(r) + Script{DoStep([&r] { r.C().Publish("z", "p", qtAT_LEAST_ONCE, false); }),
                                   ExpectStep(Publish(0x32, "z", 1, "p")), QuietStep(1000)};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         EXPECT_EQ(r.Failures, 0);
         ASSERT_EQ(r.C().InFlight->Count(), 1);
         EXPECT_EQ(r.C().InFlight->GetItem(0)->Counter, 0u);
       }},

      {"CleanEmptiesTheStoresAtTheNextSession", [](RecordedClient &r) { r.C().SetClean(true); },
       [](RecordedClient &r, ScriptedBroker &) {
         // Flag 0x02 is the clean-session bit in CONNECT. The outgoing QoS 1 entry goes to
         // InFlight, and the incoming QoS 2 message (identifier 4, answered by PUBREC) goes to
         // Releasables.
         return Online(r, 0x02) +
                Script{DoStep([&r] { r.C().Publish("c", "p", qtAT_LEAST_ONCE, false); }),
                       ExpectStep(Publish(0x32, "c", 1, "p")), SendStep(Publish(0x34, "in", 4, "q2")),
                       ExpectStep(Ack(0x50, 4)),
                       UntilStep([&r] { return r.C().Releasables->Count() == 1 && r.C().InFlight->Count() == 1; },
                                 "both stores hold an entry"),
                       DoStep([&r] { r.C().Activate(false); }), ExpectStep(Disconnect), ExpectClosedStep(),
                       DoStep([&r] { r.C().Activate(true); }), AcceptStep(),
                       ExpectStep(Connect("tc", 0, 0x02), "clean CONNECT")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         EXPECT_EQ(r.C().InFlight->Count(), 0);
         EXPECT_EQ(r.C().Releasables->Count(), 0);
       }},

      {"WithoutCleanTheStoresSurviveAndRetriesResume", [](RecordedClient &r) { r.C().SetRetryTime(40); },
       [](RecordedClient &r, ScriptedBroker &) {
         // Retry time 40 keeps the PUBLISH from being copied on the first connection. On the new
         // connection it is sent again with DUP, and the monitor logs Retry 1.
         return Online(r) + Script{DoStep([&r] { r.C().Publish("k", "p", qtAT_LEAST_ONCE, false); }),
                                   ExpectStep(Publish(0x32, "k", 1, "p")), DoStep([&r] { r.C().Activate(false); }),
                                   ExpectStep(Disconnect), ExpectClosedStep(),
                                   DoStep([&r] { r.C().Activate(true); })} +
                Online(r) +
                Script{ExpectStep(Publish(0x3A, "k", 1, "p"), "the stored PUBLISH again, with DUP"),
                       SendStep(Ack(0x40, 1)),
                       UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "acknowledged")};
       },
       [](RecordedClient &r, ScriptedBroker &) { EXPECT_TRUE(r.Has("Re-issuing Message 1 Retry 1")); }},

      {"SubAckUpdatesTheSubscriptionTags", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // Returns the tag of the recorded filter as an unsigned 32-bit value, or -1 if the filter
         // is not recorded.
         auto tag = [&r](const std::string &filter) -> std::int64_t {
           for (const auto &e : r.C().Subscriptions)
             if (e.Text == filter) return static_cast<std::uint32_t>(e.Tag);
           return -1;
         };
         return Online(r) +
                Script{DoStep([&r, tag] {
                         // The tags before the SUBACK combine the packet identifier, the position
                         // in the list and the requested QoS. For example, "a/b" with identifier 1
                         // and QoS 1 gives 65537 = (1 << 16) + 1.
                         r.C().Subscribe("a/b", qtAT_LEAST_ONCE);
                         EXPECT_EQ(tag("a/b"), 65537);
                         // "z" is given with 0x100 already set. Its tag ends as (2 << 16) + 512 +
                         // 2, so the bits above the low byte are replaced, not kept.
                         TTaggedStrings list = {{"x", 0}, {"y", 1}, {"z", 2 | 0x100}};
                         r.C().Subscribe(&list);
                         EXPECT_EQ(tag("x"), 2 << 16);
                         EXPECT_EQ(tag("y"), (2 << 16) + 256 + 1);
                         EXPECT_EQ(tag("z"), (2 << 16) + 512 + 2);
                       }),
                       ExpectStep(Pkt(0x82, Id(1) + Str("a/b") + "\x01")),
                       ExpectStep(Pkt(0x82, Id(2) + Str("x") + std::string(1, '\0') + Str("y") + "\x01" +
                                          Str("z") + "\x02")),
                       SendStep(H("90 03 00 01 01") + H("90 05 00 02 80 01 02")),
                       UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "both SUBACKs"),
                       DoStep([tag] {
                         // After the SUBACKs, each tag is 0xFF00 plus a low byte: 0xFF01 for "a/b"
                         // and "y", 0xFF00 for "x", 0xFF02 for "z".
                         EXPECT_EQ(tag("a/b"), 0xFF01);
                         EXPECT_EQ(tag("x"), 0xFF00);
                         EXPECT_EQ(tag("y"), 0xFF01);
                         EXPECT_EQ(tag("z"), 0xFF02);
                       }),
                       DoStep([&r, tag] {
                         // Subscribing again to a recorded filter updates its entry to identifier
                         // 3 and QoS 2. The count of 4 shows no second entry was added.
                         r.C().Subscribe("a/b", qtEXACTLY_ONCE);
                         EXPECT_EQ(tag("a/b"), (3 << 16) + 2);
                         EXPECT_EQ(r.C().Subscriptions.size(), 4u) << "a filter is recorded once";
                       }),
                       ExpectStep(Pkt(0x82, Id(3) + Str("a/b") + "\x02")), SendStep(H("90 02 00 03")),
                       UntilStep([&r] { return r.C().InFlight->Count() == 0; }, "empty SUBACK"),
                       DoStep([tag] { EXPECT_EQ(tag("a/b"), (3 << 16) + 2) << "an empty SUBACK grants nothing"; })};
       },
       nullptr},

      {"AutoSubscribeRenewsRecordedFilters",
       [](RecordedClient &r) {
         // Filters subscribed while offline are recorded and use up identifiers 1 to 3. With
         // AutoSubscribe, they are sent again after CONNACK, in order, as identifiers 4, 5 and 6.
         r.C().SetAutoSubscribe(true);
         r.C().Subscribe("f/1", qtAT_LEAST_ONCE); // offline: recorded, not sent; ids 1..3
         r.C().Subscribe("f/2", qtEXACTLY_ONCE);
         r.C().Subscribe("f/3", qtAT_MOST_ONCE);
       },
       [](RecordedClient &r, ScriptedBroker &) {
         return Online(r) + Script{ExpectStep(Pkt(0x82, Id(4) + Str("f/1") + "\x01")),
                                   ExpectStep(Pkt(0x82, Id(5) + Str("f/2") + "\x02")),
                                   ExpectStep(Pkt(0x82, Id(6) + Str("f/3") + std::string(1, '\0')))};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // Renewing adds no entries, and the first tag still holds identifier 1 with QoS 1.
         ASSERT_EQ(r.C().Subscriptions.size(), 3u);
         EXPECT_EQ(r.C().Subscriptions[0].Tag, (1 << 16) + 1) << "re-subscribing leaves the tags alone";
       }},

      {"UnsubscribeForgetsAtOnceAndAlwaysSends",
       [](RecordedClient &r) { r.C().Subscriptions = {{"keep", 0}, {"gone", 0x1FF01}}; },
       [](RecordedClient &r, ScriptedBroker &) {
         // Four Unsubscribe calls produce three UNSUBSCRIBE packets, identifiers 1 to 3. "never"
         // is sent even though it is not recorded. "gone" is taken off the list at once, before
         // any UNSUBACK. Packet 3 carries no filter.
         return Online(r) + Script{DoStep([&r] {
                                     r.C().Unsubscribe("");
                                     r.C().Unsubscribe("never");
                                     r.C().Unsubscribe("gone");
                                     TTaggedStrings none;
                                     r.C().Unsubscribe(&none);
                                   }),
                                   ExpectStep(Pkt(0xA2, Id(1) + Str("never"))),
                                   ExpectStep(Pkt(0xA2, Id(2) + Str("gone"))), ExpectStep(Pkt(0xA2, Id(3))),
                                   SendStep(Ack(0xB0, 1)),
                                   UntilStep([&r] { return r.Has("Message 1 disposed of."); }, "UNSUBACK")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         EXPECT_EQ(r.C().Subscriptions, (TTaggedStrings{{"keep", 0}}));
         EXPECT_EQ(r.C().InFlight->Count(), 2);
       }},

      {"FiveByteRemainingLengthClosesTheConnection", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // A remaining length longer than four bytes: here five bytes with the continuation bit
         // set before the final 0x01. The client treats it as a broken stream.
         return Online(r) + Script{SendStep(H("30 FF FF FF FF 01")), ExpectClosedStep(),
                                   UntilStep([&r] { return !r.Offlines.empty(); }, "offline")};
       },
       ExpectClosedAsBrokenStream},

      {"OversizedRemainingLengthClosesTheConnection", nullptr,
       [](RecordedClient &r, ScriptedBroker &) {
         // A SUBACK that long cannot be anything sound (a PUBLISH would be skipped instead).
         return Online(r) + Script{SendStep(H("90 FF FF FF 7F") + std::string(64, 'x')), ExpectClosedStep(),
                                   UntilStep([&r] { return !r.Offlines.empty(); }, "offline")};
       },
       ExpectClosedAsBrokenStream},

      {"OverCapMessagesAreAcknowledgedReportedAndNotDelivered",
       [](RecordedClient &r) {
         // Incoming packets over 1000 bytes are skipped. The OnSkipped handler adds its own line
         // to MonLines, so the expected order can interleave the client's lines with the event
         // lines.
         r.C().Parser->MaxRxLength = 1000;
         r.C().OnSkipped = [&r](TMQTTClient *, const std::string &topic, std::size_t size, TMQTTQOSType qos) {
           r.MonLines.push_back("skipped event " + topic + " " + std::to_string(size) + " " + std::to_string(qos));
         };
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // Neither blocks what comes behind it.
         return Online(r) + Script{SendStep(Publish(0x32, "big/1", 5, std::string(2000, 'b'))),
                                   SendStep(Publish(0x32, "small", 6, "s")), ExpectStep(Ack(0x40, 5), "PUBACK"),
                                   ExpectStep(Ack(0x40, 6), "PUBACK of the next"),
                                   SendStep(Publish(0x34, "big/2", 7, std::string(5000, 'c'))),
                                   ExpectStep(Ack(0x50, 7), "PUBREC"), SendStep(Ack(0x62, 7)),
                                   ExpectStep(Ack(0x70, 7), "PUBCOMP")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // Only the small message is delivered. The skipped ones are still acknowledged in the way
         // their QoS requires.
         EXPECT_EQ(r.Msgs, (std::vector<Delivery>{{"small", "s", qtAT_LEAST_ONCE, false}}));
         // 2009 is the remaining length of big/1: 7 for the topic, 2 for the identifier, and 2,000
         // for the payload. Likewise 5009 for big/2.
         EXPECT_EQ(r.MissingInOrder({"Message 5 on big/1 skipped: 2009 bytes is above the limit of 1000 bytes.",
                                     "skipped event big/1 2009 1",
                                     "Message 7 on big/2 skipped: 5009 bytes is above the limit of 1000 bytes.",
                                     "skipped event big/2 5009 2"}),
                   "")
             << r.Transcript();
         // The skipped QoS 2 message leaves nothing awaiting release after its PUBREL.
         EXPECT_EQ(r.C().Releasables->Count(), 0);
         EXPECT_TRUE(r.Offlines.empty());
       }},

      {"UnreleasedQos2MessagesAreBoundedInCount", [](RecordedClient &r) { r.C().SetMaxReleasables(3); },
       [](RecordedClient &r, ScriptedBroker &) {
         // Four unreleased QoS 2 messages against a bound of 3. Three are answered with PUBREC,
         // and the fourth closes the connection.
         Script s = Online(r);
         for (std::uint16_t id = 1; id <= 4; ++id) s.push_back(SendStep(Publish(0x34, "u", id, "p")));
         return s + Script{ExpectStep(Ack(0x50, 1)), ExpectStep(Ack(0x50, 2)), ExpectStep(Ack(0x50, 3)),
                           ExpectClosedStep(), UntilStep([&r] { return !r.Offlines.empty(); }, "offline")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         EXPECT_EQ(r.C().Releasables->Count(), 3);
         // Each "u"/"p" message counts 2 bytes, topic plus payload, so three of them make 6 bytes.
         EXPECT_TRUE(r.Has("Received QoS 2 messages awaiting release reached 3 messages, 6 bytes (bounds 3 messages, " +
                           std::to_string(TMQTTClient::DefaultMaxReleasableBytes) + " bytes); closing the connection."))
             << r.Transcript();
         // The connection closed because of the bound, but the client stays enabled.
         EXPECT_TRUE(r.C().Enabled()) << "the client reconnects as after any close";
       }},

      {"UnreleasedQos2MessagesAreBoundedInBytes", [](RecordedClient &r) { r.C().SetMaxReleasableBytes(100); },
       [](RecordedClient &r, ScriptedBroker &) {
         // 2 + 58 bytes each: the second would pass 100.
         return Online(r) + Script{SendStep(Publish(0x34, "u1", 1, std::string(58, 'p'))),
                                   SendStep(Publish(0x34, "u2", 2, std::string(58, 'p'))), ExpectStep(Ack(0x50, 1)),
                                   ExpectClosedStep(), UntilStep([&r] { return !r.Offlines.empty(); }, "offline")};
       },
       [](RecordedClient &r, ScriptedBroker &) {
         // Only the first message is stored, at 60 bytes.
         EXPECT_EQ(r.C().Releasables->Count(), 1);
         EXPECT_TRUE(r.Has("Received QoS 2 messages awaiting release reached 1 messages, 60 bytes (bounds " +
                           std::to_string(TMQTTClient::DefaultMaxReleasables) +
                           " messages, 100 bytes); closing the connection."))
             << r.Transcript();
       }},

      {"BrokerConnectAndCredentialsAndWill",
       [](RecordedClient &r) {
         r.C().SetBroker(true);
         r.C().SetUsername("u");
         r.C().SetPassword("pw");
         r.C().SetWill("w/t", "0", qtAT_MOST_ONCE, true);
         r.C().SetKeepAlive(30);
       },
       [](RecordedClient &, ScriptedBroker &) {
         // Flags 0x80 and 0x40 mark username and password, 0x20 marks will retain, and 0x04 marks
         // a will at QoS 0. The will topic, will message, username and password follow in that
         // order.
         std::string connect = Connect("tc", 30, 0x80 | 0x40 | 0x20 | 0x04, Str("w/t") + Str("0") + Str("u") + Str("pw"));
         connect[0] = '\x02';
         return Script{AcceptStep(), ExpectStep(connect, "broker connect with will and credentials")};
       },
       nullptr},

      {"ClientIDHandlerReplacesTheIdentifier",
       [](RecordedClient &r) {
         // The handler receives the configured identifier by reference. What it leaves there is
         // sent in CONNECT and kept as ClientID().
         r.C().OnClientID = [](TMQTTClient *, std::string &id) { id = "replaced-" + id; };
       },
       [](RecordedClient &, ScriptedBroker &) {
         return Script{AcceptStep(), ExpectStep(Connect("replaced-tc"), "CONNECT")};
       },
       [](RecordedClient &r, ScriptedBroker &) { EXPECT_EQ(r.C().ClientID(), "replaced-tc"); }},
  };
  return list;
}

// Lets googletest print a scenario by its name instead of by its bytes.
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class ClientScenario : public testing::TestWithParam<Scenario> {};

TEST_P(ClientScenario, Runs) {
  const Scenario &s = GetParam();
  ScriptedBroker broker;
  RecordedClient r;
  r.C().SetHost("127.0.0.1");
  r.C().SetPort(broker.Port());
  r.C().SetClientID("tc");
  r.C().SetKeepAlive(0);
  if (s.setup) s.setup(r);
  // The script is built before Activate(true), so changes made while building it, such as
  // SetKeepAlive, apply to the first connection.
  const Script script = s.script(r, broker);
  r.C().Activate(true);
  // Run returns an empty string when every step passed, and otherwise a description of the step
  // that failed. The check is skipped unless Run succeeded.
  const std::string failure = broker.Run(script);
  ASSERT_EQ(failure, "") << "monitor lines:" << r.Transcript();
  if (s.check) s.check(r, broker);
}

// Each test is named after its scenario's name, so the names must stay unique and usable as test
// names.
INSTANTIATE_TEST_SUITE_P(Scripted, ClientScenario, testing::ValuesIn(Scenarios()),
                         [](const testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

} // namespace
