// vyr-cli at MQTT 5: a refusal ends with the exit code of
// its kind and names the broker's reason or limit, and the rest of the run
// still happens.

#include <gtest/gtest.h>

#include <csignal>

#include "CliHarness.h"
#include "ScriptedBroker.h"
#include "TestBroker.h"

namespace {

// Over the broker's maximum packet size of 200 bytes: refused before sending;
// the lines before and after it are still delivered, and pub ends with 9.
TEST(CliLevel5Exit, PublicationOverTheBrokersLimitExitsWith9) {
  TestBroker broker({.ExtraConfig = "max_packet_size 200\n"});
  Proc watcher("mosquitto_sub", {"-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-V", "5", "-t", "big/#",
                                  "-C", "2", "-i", "watch5"});
  watcher.Start();
  ASSERT_TRUE(WaitForFileText(broker.LogFile(), "Sending SUBACK to watch5"));
  const ProcResult pub =
      RunCli(CliArgs("pub", broker.Port(), {"-V", "5", "-t", "big/t", "-q", "1", "-l"}),
             "first\n" + std::string(500, 'x') + "\nlast\n");
  EXPECT_EQ(pub.ExitCode, 9) << pub.Err;
  EXPECT_NE(pub.Err.find("PUBLISH to big/t refused: the packet of 513 bytes is over the broker's maximum packet "
                         "size of 200 bytes"),
            std::string::npos)
      << pub.Err;
  const ProcResult seen = watcher.Wait();
  EXPECT_EQ(seen.Out, "first\nlast\n");
}

// The broker's own refusal: mosquitto's access control denies writing to
// closed/# and, at MQTT 5, answers with Not authorized in the PUBACK (QoS 1)
// or the PUBREC (QoS 2, whose exchange ends there). pub names the message,
// its topic and the reason, and ends with 9 once the run is over.
// mosquitto_pub names the same message and reason as a warning but ends with
// 0: there the two differ on purpose, so that a script learns of the loss
// from our code. Nothing refused reaches a subscriber. (mosquitto 2.0 also
// closes the connection after a refused PUBLISH; pub still ends with 9, not
// as a lost connection.)
TEST(CliLevel5Exit, PublicationTheBrokerRefusesExitsWith9) {
  const std::string dir = MakeTempDir("vyr-cli-publish-acl");
  TestBroker broker({.ExtraConfig = SubscribeDenyConfig(dir, "closed/#", "publishClientSend")});
  const std::string port = std::to_string(broker.Port());
  Proc watcher("mosquitto_sub", {"-h", "127.0.0.1", "-p", port, "-V", "5", "-t", "closed/#", "-t", "open/#", "-C",
                                  "1", "-v", "-i", "aclwatch"});
  watcher.Start();
  ASSERT_TRUE(WaitForFileText(broker.LogFile(), "Sending SUBACK to aclwatch\n"));
  struct Case {
    const char *Qos;
    const char *Answer; // the packet that carries the refusal
  } cases[] = {{"1", "PUBACK"}, {"2", "PUBREC"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("QoS ") + c.Qos);
    for (const bool mosquitto : {false, true}) {
      const std::string id = std::string(mosquitto ? "mosquitto" : "vyr") + c.Qos;
      std::vector<std::string> args = {"-h", "127.0.0.1", "-p", port, "-V", "5", "-q", c.Qos, "-t", "closed/x", "-i",
                                       id, "-m", "secret"};
      if (!mosquitto) args.insert(args.begin(), "pub");
      const ProcResult r = mosquitto ? RunProc("mosquitto_pub", args) : RunCli(args);
      ASSERT_TRUE(r.Finished);
      EXPECT_EQ(r.ExitCode, mosquitto ? 0 : 9) << id;
      EXPECT_EQ(r.Err, mosquitto ? "Warning: Publish 1 failed: Not authorized.\n"
                                 : "vyr-cli: the broker refused publication 1 to closed/x: Not authorized\n");
      EXPECT_EQ(r.Out, "") << id;
      // The refusal came from the broker's access control, in the packet of its QoS.
      EXPECT_TRUE(WaitForFileText(broker.LogFile(), "Denied PUBLISH from " + id + " (d0, q" + c.Qos));
      EXPECT_TRUE(WaitForFileText(broker.LogFile(), "Sending " + std::string(c.Answer) + " to " + id + " (m1, rc135)"));
    }
  }
  ASSERT_EQ(RunProc("mosquitto_pub", {"-h", "127.0.0.1", "-p", port, "-t", "open/x", "-m", "after"}).ExitCode, 0);
  EXPECT_EQ(watcher.Wait().Out, "open/x after\n");
  RunShell("rm -rf '" + dir + "'");
}

// A broker that refuses a QoS 2 message in its PUBREC and keeps the
// connection (mosquitto closes it): the exchange ends there, so the next
// packet is the DISCONNECT, no PUBREL, from pub as from mosquitto_pub; pub
// ends with 9 instead of waiting for a PUBCOMP that never comes.
TEST(CliLevel5Exit, RefusingPubrecEndsTheExchange) {
  struct Case {
    const char *Program;
    int ExitCode;
  } cases[] = {{"vyr-cli", 9}, {"mosquitto_pub", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Program);
    ScriptedBroker broker;
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-V", "5", "-q", "2",
                                     "-t", "t", "-m", "x", "-i", "pubrec"};
    const bool ours = std::string(c.Program) == "vyr-cli";
    if (ours) args.insert(args.begin(), "pub");
    Proc pub(ours ? CliPath() : c.Program, args);
    pub.Start();
    ASSERT_EQ(broker.Run({
                  AcceptStep(),
                  ExpectCheck([](const std::string &p) { return p[0] == 0x10 ? "" : "not CONNECT: " + Hex(p); },
                              "CONNECT"),
                  SendStep(H("20 03 00 00 00")),
                  ExpectCheck([](const std::string &p) { return p[0] == 0x34 ? "" : "not PUBLISH QoS 2: " + Hex(p); },
                              "PUBLISH"),
              }),
              "");
    // Topic "t": the packet identifier follows its two length bytes and itself.
    const std::string id = broker.Received.back().substr(5, 2);
    // PUBREC Not authorized, no properties.
    ASSERT_EQ(broker.Run({SendStep(Pkt(0x50, id + H("87 00"))),
                          ExpectCheck([](const std::string &p) {
                            return std::uint8_t(p[0]) == 0xE0 ? "" : "not DISCONNECT: " + Hex(p);
                          }, "DISCONNECT"),
                          ExpectClosedStep()}),
              "");
    const ProcResult r = pub.Wait(20000);
    ASSERT_TRUE(r.Finished);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Err;
    EXPECT_NE(r.Err.find("Not authorized"), std::string::npos) << r.Err;
  }
}

// Where the broker allows topic aliases, pub sends lines to one topic by
// alias after the first; mosquitto_sub still sees every line on its topic.
TEST(CliLevel5Exit, LinesByTopicAliasArriveWhole) {
  TestBroker broker({.ExtraConfig = "max_topic_alias 10\n"});
  Proc watcher("mosquitto_sub", {"-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-V", "5", "-t", "al/#",
                                  "-C", "3", "-v", "-i", "alwatch"});
  watcher.Start();
  ASSERT_TRUE(WaitForFileText(broker.LogFile(), "Sending SUBACK to alwatch"));
  const ProcResult pub = RunCli(CliArgs("pub", broker.Port(), {"-V", "5", "-t", "al/t", "-l"}), "a\nb\nc\n");
  EXPECT_EQ(pub.ExitCode, 0) << pub.Err;
  EXPECT_EQ(watcher.Wait().Out, "al/t a\nal/t b\nal/t c\n");
}

// The broker ends the connection with DISCONNECT 0x8E and a reason string
// (mosquitto only closes the old connection, so a scripted broker says it):
// sub ends with 11 and prints both.
TEST(CliLevel5Exit, BrokerDisconnectExitsWith11) {
  ScriptedBroker broker;
  Proc sub(CliPath(), CliArgs("sub", broker.Port(), {"-V", "5", "-t", "x"}));
  sub.Start();
  const std::string failed = broker.Run({
      AcceptStep(),
      ExpectCheck([](const std::string &p) { return p[0] == 0x10 ? "" : "not CONNECT: " + Hex(p); }, "CONNECT"),
      SendStep(H("20 03 00 00 00")),
      ExpectCheck([](const std::string &p) { return std::uint8_t(p[0]) == 0x82 ? "" : "not SUBSCRIBE: " + Hex(p); },
                  "SUBSCRIBE"),
  });
  ASSERT_EQ(failed, "");
  const std::string subscribeId = broker.Received.back().substr(2, 2);
  // SUBACK granting QoS 0; DISCONNECT Session taken over, reason string "twin"
  ASSERT_EQ(broker.Run({SendStep(Pkt(0x90, subscribeId + H("00 00"))), SendStep(H("E0 09 8E 07 1F 00 04") + "twin"),
                        ExpectClosedStep()}),
            "");
  const ProcResult ended = sub.Wait(20000);
  ASSERT_TRUE(ended.Finished);
  EXPECT_EQ(ended.ExitCode, 11) << ended.Err;
  EXPECT_NE(ended.Err.find("the broker disconnected: Session taken over (twin)"), std::string::npos) << ended.Err;
}

// An unsubscription mosquitto's access control refuses (an unsubscribe ACL):
// sub and log print the filter and the reason as a refused subscription is
// printed and go on; the messages still come. sub ending by itself (-C) ends
// with 10; ended by SIGTERM, sub and log end with 0, as mosquitto_sub does
// (which prints nothing for a refused one). One the broker allows changes
// nothing.
TEST(CliLevel5Exit, RefusedUnsubscriptionExitsWith10UnlessStopped) {
  const std::string dir = MakeTempDir("vyr-cli-unsubscribe-acl");
  TestBroker broker({.ExtraConfig = SubscribeDenyConfig(dir, "closed/#", "unsubscribePattern")});
  const std::string refusal = "vyr-cli: the broker refused the unsubscription from closed/x: Not authorized\n";
  const std::string logDir = dir + "/data";
  struct Run {
    const char *Id;
    std::vector<std::string> Args;
    std::string Refused; // what it prints on standard error
    int ExitCode;
    bool Stopped = false; // by SIGTERM
  } runs[] = {
      {"stopped", {"sub", "-t", "open/x", "-U", "closed/x"}, refusal, 0, true},
      {"counted", {"sub", "-t", "open/x", "-U", "closed/x", "-C", "1"}, refusal, 10},
      {"allowed", {"sub", "-t", "open/x", "-U", "open/y", "-C", "1"}, "", 0},
      {"logger", {"log", "-t", "open/x", "-U", "closed/x", "-d", logDir}, refusal, 0, true},
  };
  std::vector<std::unique_ptr<Proc>> procs;
  for (const Run &r : runs) {
    std::vector<std::string> args = {r.Args[0], "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-V", "5",
                                     "-i", r.Id};
    args.insert(args.end(), r.Args.begin() + 1, r.Args.end());
    procs.push_back(std::make_unique<Proc>(CliPath(), args));
    procs.back()->Start();
    ASSERT_TRUE(WaitForFileText(broker.LogFile(), std::string("Sending UNSUBACK to ") + r.Id + "\n"));
    ASSERT_TRUE(WaitForFileText(broker.LogFile(), std::string("Sending SUBACK to ") + r.Id + "\n"));
  }
  ASSERT_EQ(RunProc("mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t", "open/x", "-m",
                                      "still"})
                .ExitCode,
            0);
  ASSERT_TRUE(WaitForFileText(logDir + "/open-x.csv", ";still\r\n"));
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(runs[i].Id);
    if (!runs[i].Refused.empty()) {
      EXPECT_TRUE(procs[i]->WaitForErr(runs[i].Refused));
    }
    if (runs[i].Stopped) {
      if (runs[i].Args[0] == "sub") {
        ASSERT_TRUE(procs[i]->WaitForOutLines(1, 20000));
      }
      procs[i]->Signal(SIGTERM);
    }
    const ProcResult r = procs[i]->Wait();
    EXPECT_EQ(r.ExitCode, runs[i].ExitCode) << r.Err;
    EXPECT_EQ(r.Err, runs[i].Refused);
    if (runs[i].Args[0] == "sub") {
      EXPECT_EQ(r.Out, "still\n");
    }
  }
  RunShell("rm -rf '" + dir + "'");
}

} // namespace
