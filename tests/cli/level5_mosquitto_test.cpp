// vyr-cli at MQTT 5 with a real mosquitto, mosquitto's own clients beside it:
// properties published with -D reach subscribers and print through -F as
// mosquitto_sub prints them, will properties arrive with the will, rr gets its
// response, -x keeps a session, and refusals and the broker's DISCONNECT are
// printed with their reasons.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <algorithm>
#include <csignal>

#include "CliHarness.h"
#include "TestBroker.h"

namespace {

std::vector<std::string> Level5(int port, std::vector<std::string> more) {
  std::vector<std::string> args = {"-V", "5", "-h", "127.0.0.1", "-p", std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> CliLevel5(const std::string &command, int port, std::vector<std::string> more) {
  std::vector<std::string> args = Level5(port, std::move(more));
  args.insert(args.begin(), command);
  return args;
}

// The time stamp of %j is written differently by the two (ours is RFC 3339);
// a message expiry counts down at the broker, so both may see it a second apart.
std::string Masked(const std::string &text) {
  QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
  s.replace(QRegularExpression(R"("tst":"[^"]*")"), "\"tst\":T");
  s.replace(QRegularExpression(R"("message-expiry-interval":\d+)"), "\"message-expiry-interval\":E");
  s.replace(QRegularExpression(R"(E\{[ 0-9]*\})"), "E{}");
  return s.toUtf8().toStdString();
}

} // namespace

// Messages published by vyr-cli with properties of every kind a message can
// carry, and one without; each subscriber pair prints them by one format.
TEST(CliLevel5Mosquitto, PropertiesPublishedWithDPrintAsMosquittoSubPrintsThem) {
  std::unique_ptr<InteropBroker> broker = MakeBroker(BrokerKind::Mosquitto);
  // %A is empty for both: mosquitto sends no topic alias to a subscriber,
  // whatever topic-alias-maximum the client announces (its value is printed
  // against a scripted broker in level5_packets_test.cpp).
  const char *formats[] = {
      "[%A][%C][%D]E{%E}[%F][%P][%R][%S]|%t|%p",
      "[%5A][%-12C][%.3C][%6D]E{%05E}[%3F][%-9P][%10.5R][%-4S][%04S]",
      "%j",
      "%J",
  };
  constexpr int Count = 3;
  std::vector<std::unique_ptr<Proc>> subscribers;
  for (std::size_t i = 0; i < std::size(formats); ++i)
    for (const bool ours : {true, false}) {
      const std::string id = (ours ? "ours" : "theirs") + std::to_string(i);
      const std::vector<std::string> options = {"-t", "p/#", "-q", "2", "-C", std::to_string(Count), "-i", id, "-F",
                                                formats[i], "-D", "subscribe", "subscription-identifier", "9"};
      subscribers.push_back(ours ? std::make_unique<Proc>(CliPath(), CliLevel5("sub", broker->Port(), options))
                                 : std::make_unique<Proc>("mosquitto_sub", Level5(broker->Port(), options)));
      subscribers.back()->Start();
      ASSERT_TRUE(broker->WaitSubscribed(id));
    }
  const std::vector<std::vector<std::string>> messages = {
      {"-t", "p/a", "-q", "1", "-m", "hi", "-D", "publish", "content-type", "text/plain", "-D", "publish",
       "correlation-data", "id-1", "-D", "publish", "message-expiry-interval", "3600", "-D", "publish",
       "response-topic", "reply/to/me"},
      {"-t", "p/b", "-q", "2", "-m", R"({"a": [1, 2.50]})", "-D", "publish", "user-property", "k1", "v1", "-D",
       "publish", "user-property", "k1", "v2", "-D", "publish", "user-property", "name", "a \"quoted\" value", "-D",
       "publish", "payload-format-indicator", "1"},
      {"-t", "p/c", "-q", "0", "-m", "{}"},
  };
  // One at a time, through to every subscriber: messages of different QoS
  // may otherwise reach two subscribers in different orders.
  for (std::size_t m = 0; m < messages.size(); ++m) {
    ProcResult pub = RunCli(CliLevel5("pub", broker->Port(), messages[m]));
    ASSERT_EQ(pub.ExitCode, 0) << pub.Err;
    for (auto &s : subscribers) ASSERT_TRUE(s->WaitForOutLines(m + 1, 20000)) << m;
  }
  for (std::size_t i = 0; i < std::size(formats); ++i) {
    SCOPED_TRACE(formats[i]);
    ProcResult ours = subscribers[2 * i]->Wait(), theirs = subscribers[2 * i + 1]->Wait();
    EXPECT_EQ(ours.ExitCode, 0) << ours.Err;
    EXPECT_EQ(theirs.ExitCode, 0) << theirs.Err;
    EXPECT_EQ(std::count(ours.Out.begin(), ours.Out.end(), '\n'), Count) << ours.Out;
    EXPECT_EQ(Masked(ours.Out), Masked(theirs.Out));
    if (i == 0) {
      // The properties are there, not merely absent from both.
      EXPECT_NE(ours.Out.find("[text/plain][id-1]E{3"), std::string::npos) << ours.Out;
      EXPECT_NE(ours.Out.find("[1][k1:v1 k1:v2 name:a \"quoted\" value][][9]|p/b"), std::string::npos) << ours.Out;
      EXPECT_NE(ours.Out.find("[reply/to/me][9]|p/a|hi"), std::string::npos) << ours.Out;
    }
  }
}

// -D lines beside mosquitto_pub and mosquitto_sub: what they take vyr-cli
// takes; what they refuse, vyr-cli refuses before connecting (with its usage
// error 2 where they exit 1). They refuse a property of an acknowledgement or
// AUTH whether that packet may carry it ("not supported") or not ("not
// allowed"); vyr-cli tells the two apart the same way.
TEST(CliLevel5Mosquitto, PropertyCommandsTakenAndRefusedAsMosquittoDoes) {
  std::unique_ptr<InteropBroker> broker = MakeBroker(BrokerKind::Mosquitto);
  ASSERT_EQ(RunProc("mosquitto_pub", Level5(broker->Port(), {"-t", "d/kept", "-r", "-m", "kept"})).ExitCode, 0);
  const auto unsent = [](const std::string &property, const std::string &packet) {
    return property + " is a property of " + packet + ", but vyr-cli sends " + packet + " without properties of yours";
  };
  struct Case {
    std::vector<std::string> Words; // after -D
    std::string Refusal;            // empty: taken
  } cases[] = {
      {{"publish", "user-property", "k", "v"}, ""},
      {{"connect", "session-expiry-interval", "5"}, ""},
      {{"disconnect", "reason-string", "bye"}, ""},
      {{"puback", "user-property", "k", "v"}, unsent("user-property", "puback")},
      {{"puback", "reason-string", "x"}, unsent("reason-string", "puback")},
      {{"PUBACK", "reason-string", "x"}, unsent("reason-string", "puback")},
      {{"pubrec", "reason-string", "x"}, unsent("reason-string", "pubrec")},
      {{"pubrel", "user-property", "k", "v"}, unsent("user-property", "pubrel")},
      {{"pubcomp", "reason-string", "x"}, unsent("reason-string", "pubcomp")},
      {{"auth", "user-property", "k", "v"}, unsent("user-property", "auth")},
      {{"auth", "authentication-data", "x"}, unsent("authentication-data", "auth")},
      {{"puback", "content-type", "x"}, "content-type is not a property of puback"},
      {{"pubcomp", "session-expiry-interval", "1"}, "session-expiry-interval is not a property of pubcomp"},
      {{"auth", "payload-format-indicator", "1"}, "payload-format-indicator is not a property of auth"},
      {{"pubrec", "no-such-property", "1"}, "unknown property 'no-such-property'"},
  };
  for (const Case &c : cases) {
    for (const char *command : {"pub", "sub"}) {
      std::vector<std::string> args = command == std::string("pub")
                                          ? std::vector<std::string>{"-t", "d/new", "-m", "x", "-D"}
                                          : std::vector<std::string>{"-t", "d/kept", "-C", "1", "-D"};
      args.insert(args.end(), c.Words.begin(), c.Words.end());
      SCOPED_TRACE(std::string(command) + " -D " + c.Words[0] + " " + c.Words[1]);
      const ProcResult theirs = RunProc(std::string("mosquitto_") + command, Level5(broker->Port(), args));
      EXPECT_EQ(theirs.ExitCode, c.Refusal.empty() ? 0 : 1) << theirs.Err;
      if (!c.Refusal.empty()) {
        EXPECT_NE(theirs.Err.find("in --property argument"), std::string::npos) << theirs.Err;
      }
      const ProcResult ours = RunCli(CliLevel5(command, broker->Port(), args));
      EXPECT_EQ(ours.ExitCode, c.Refusal.empty() ? 0 : 2) << ours.Err;
      if (!c.Refusal.empty()) {
        EXPECT_NE(ours.Err.find("vyr-cli: -D: " + c.Refusal), std::string::npos) << ours.Err;
      }
    }
  }
}

// Retain handling and retain as published end to end: a retained message
// is on the topic before the subscription, a retained one is published while
// subscribed, then a plain one. mosquitto_sub has --retain-as-published but no
// --retain-handling; where it lacks the option, the row gives it the options
// that print the same on these messages (retain handling 0 and 1 on a new
// subscription are its default; 2, and 1 on a subscription the kept session
// already holds, leave out the retained message as its -R does).
TEST(CliLevel5Mosquitto, RetainHandlingAndRetainAsPublishedAsMosquittoSubPrintsThem) {
  TestBroker broker;
  const std::string port = std::to_string(broker.Port());
  const auto publish = [&](const std::string &topic, const std::string &message, bool retained) {
    std::vector<std::string> args = {"-t", topic, "-m", message, "-q", "1"};
    if (retained) args.push_back("-r");
    ASSERT_EQ(RunProc("mosquitto_pub", Level5(broker.Port(), args)).ExitCode, 0);
  };
  struct Case {
    const char *Name;
    std::vector<std::string> Ours, Theirs;
    bool KeptSession; // subscribed once before, in a session the broker keeps
    std::string Printed; // %r|%t|%p of each, "P" for the case's topics
  } cases[] = {
      {"defaults", {}, {}, false, "1|P/kept|kept\n0|P/live|live\n0|P/end|end\n"},
      {"retain as published", {"--retain-as-published"}, {"--retain-as-published"}, false,
       "1|P/kept|kept\n1|P/live|live\n0|P/end|end\n"},
      {"retain handling 0", {"--retain-handling", "0"}, {}, false, "1|P/kept|kept\n0|P/live|live\n0|P/end|end\n"},
      {"retain handling 1, new", {"--retain-handling", "1"}, {}, false,
       "1|P/kept|kept\n0|P/live|live\n0|P/end|end\n"},
      {"retain handling 2", {"--retain-handling", "2"}, {"-R"}, false, "0|P/live|live\n0|P/end|end\n"},
      {"retain handling 0, kept session", {"--retain-handling", "0"}, {}, true,
       "1|P/kept|kept\n0|P/live|live\n0|P/end|end\n"},
      {"retain handling 1, kept session", {"--retain-handling", "1"}, {"-R"}, true, "0|P/live|live\n0|P/end|end\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string prefix = "ro/" + std::to_string(++n);
    publish(prefix + "/kept", "kept", true);
    std::string expected = c.Printed;
    for (std::size_t at; (at = expected.find("P/")) != std::string::npos;) expected.replace(at, 1, prefix);
    const auto lines = std::to_string(std::count(expected.begin(), expected.end(), '\n'));
    std::vector<std::unique_ptr<Proc>> subs;
    for (const bool ours : {true, false}) {
      const std::string id = prefix + (ours ? "-ours" : "-theirs");
      std::vector<std::string> args = {"-t", prefix + "/#", "-i", id};
      if (c.KeptSession) {
        args.insert(args.end(), {"-c", "-x", "60"});
        std::vector<std::string> first = args;
        first.insert(first.end(), {"-C", "1"});
        const ProcResult r = ours ? RunCli(CliLevel5("sub", broker.Port(), first))
                                  : RunProc("mosquitto_sub", Level5(broker.Port(), first));
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
      }
      args.insert(args.end(), {"-C", lines, "-F", "%r|%t|%p"});
      const std::vector<std::string> &options = ours ? c.Ours : c.Theirs;
      args.insert(args.end(), options.begin(), options.end());
      subs.push_back(std::make_unique<Proc>(ours ? CliPath() : "mosquitto_sub",
                                            ours ? CliLevel5("sub", broker.Port(), args) : Level5(broker.Port(), args)));
      subs.back()->Start();
      ASSERT_TRUE(WaitForFileText(broker.LogFile(), "Sending SUBACK to " + id + "\n", 20000, c.KeptSession ? 2 : 1));
    }
    publish(prefix + "/live", "live", true);
    publish(prefix + "/end", "end", false);
    const ProcResult ours = subs[0]->Wait(), theirs = subs[1]->Wait();
    EXPECT_EQ(ours.ExitCode, 0) << ours.Err;
    EXPECT_EQ(theirs.ExitCode, 0) << theirs.Err;
    EXPECT_EQ(ours.Out, theirs.Out);
    EXPECT_EQ(ours.Out, expected);
  }
}

// No local end to end: rr asks on the topic it listens to. Without --no-local
// it takes its own request for the answer, as mosquitto_rr does; with it, the
// broker keeps the request from it and the answer that follows is the one
// printed (mosquitto_rr has no --no-local).
TEST(CliLevel5Mosquitto, NoLocalKeepsTheClientsOwnPublicationFromIt) {
  TestBroker broker;
  for (const bool noLocal : {false, true}) {
    SCOPED_TRACE(noLocal ? "--no-local" : "without --no-local");
    const std::string topic = noLocal ? "loop/no-local" : "loop/local";
    std::vector<std::string> args = {"-t", topic, "-e", topic, "-m", "ping", "-D", "publish", "correlation-data",
                                     "c-1", "-W", "20"};
    if (!noLocal) {
      const ProcResult theirs = RunProc("mosquitto_rr", Level5(broker.Port(), args));
      EXPECT_EQ(theirs.ExitCode, 0) << theirs.Err;
      EXPECT_EQ(theirs.Out, "ping\n");
    }
    const std::string id = noLocal ? "asker-no-local" : "asker-local";
    args.insert(args.end(), {"-i", id});
    if (noLocal) args.push_back("--no-local");
    Proc rr(CliPath(), CliLevel5("rr", broker.Port(), args));
    rr.Start();
    ASSERT_TRUE(WaitForFileText(broker.LogFile(), "Received PUBLISH from " + id));
    ASSERT_EQ(RunProc("mosquitto_pub", Level5(broker.Port(), {"-t", topic, "-m", "answer", "-D", "publish",
                                                              "correlation-data", "c-1"}))
                  .ExitCode,
              0);
    const ProcResult ours = rr.Wait();
    EXPECT_EQ(ours.ExitCode, 0) << ours.Err;
    EXPECT_EQ(ours.Out, noLocal ? "answer\n" : "ping\n");
  }
}

// The will's properties come with the will when the connection is lost;
// mosquitto_sub, with the same options, sends the same will.
TEST(CliLevel5Mosquitto, WillPropertiesArriveWithTheWill) {
  std::unique_ptr<InteropBroker> broker = MakeBroker(BrokerKind::Mosquitto);
  Proc watcher("mosquitto_sub", Level5(broker->Port(), {"-t", "will/#", "-C", "2", "-i", "watcher", "-F",
                                                        "%t %p [%C][%D][%F][%P][%R]"}));
  watcher.Start();
  ASSERT_TRUE(broker->WaitSubscribed("watcher"));
  for (const bool ours : {true, false}) {
    const std::string id = ours ? "will-ours" : "will-theirs";
    const std::vector<std::string> options = {
        "-t", "x", "-i", id, "--will-topic", "will/" + id, "--will-payload", "gone", "-D", "will", "content-type",
        "text/plain", "-D", "will", "correlation-data", "c-1", "-D", "will", "payload-format-indicator", "1", "-D",
        "will", "user-property", "why", "lost", "-D", "will", "response-topic", "back/here"};
    Proc sub(ours ? CliPath() : "mosquitto_sub",
             ours ? CliLevel5("sub", broker->Port(), options) : Level5(broker->Port(), options));
    sub.Start();
    ASSERT_TRUE(broker->WaitSubscribed(id));
    sub.Signal(SIGKILL); // no DISCONNECT: the broker publishes the will
    sub.Wait();
  }
  ProcResult r = watcher.Wait();
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "will/will-ours gone [text/plain][c-1][1][why:lost][back/here]\n"
                   "will/will-theirs gone [text/plain][c-1][1][why:lost][back/here]\n");
}

// A responder made of mosquitto_sub and mosquitto_pub answers each request
// once; vyr-cli rr prints the answer as mosquitto_rr does.
TEST(CliLevel5Mosquitto, RequestAndResponseAsMosquittoRr) {
  std::unique_ptr<InteropBroker> broker = MakeBroker(BrokerKind::Mosquitto);
  const std::string port = std::to_string(broker->Port());
  // The request as it arrives: its payload, response topic and correlation data.
  Proc requests("mosquitto_sub", Level5(broker->Port(), {"-t", "req", "-C", "2", "-i", "requests", "-F", "%p|%R|%D"}));
  requests.Start();
  ASSERT_TRUE(broker->WaitSubscribed("requests"));
  std::vector<std::string> printed;
  for (const bool ours : {true, false}) {
    const std::string responder = "responder" + std::string(ours ? "1" : "2");
    Proc answer("sh", {"-c", "mosquitto_sub -V 5 -h 127.0.0.1 -p " + port + " -i " + responder +
                                 " -t req -C 1 | sed 's/^/answer to /' | mosquitto_pub -V 5 -h 127.0.0.1 -p " + port +
                                 " -t resp -l"});
    answer.Start();
    ASSERT_TRUE(broker->WaitSubscribed(responder));
    const std::vector<std::string> options = {"-t", "req", "-e", "resp", "-m", "question", "-W", "20", "-v"};
    ProcResult r = ours ? RunCli(CliLevel5("rr", broker->Port(), options))
                        : RunProc("mosquitto_rr", Level5(broker->Port(), options));
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    printed.push_back(r.Out);
    answer.Wait();
  }
  EXPECT_EQ(printed[0], "resp answer to question\n");
  EXPECT_EQ(printed[0], printed[1]);
  ProcResult seen = requests.Wait();
  static const QRegularExpression ourRequest(R"(^question\|resp\|vyr-cli-[0-9a-f]{16}\n)");
  EXPECT_TRUE(ourRequest.match(QString::fromStdString(seen.Out)).hasMatch()) << seen.Out;
}

// A response with another request's correlation data is not ours; -W gives
// up when none comes.
TEST(CliLevel5Mosquitto, RrWaitsForItsOwnCorrelationData) {
  std::unique_ptr<InteropBroker> broker = MakeBroker(BrokerKind::Mosquitto);
  Proc rr(CliPath(), CliLevel5("rr", broker->Port(),
                               {"-t", "req2", "-e", "resp2", "-m", "q", "-i", "asker", "-W", "20", "-D", "publish",
                                "correlation-data", "mine"}));
  rr.Start();
  ASSERT_TRUE(broker->WaitSubscribed("asker"));
  for (const char *data : {"other", "mine"})
    ASSERT_EQ(RunProc("mosquitto_pub", Level5(broker->Port(), {"-t", "resp2", "-m", std::string("for ") + data, "-D",
                                                               "publish", "correlation-data", data}))
                  .ExitCode,
              0);
  ProcResult r = rr.Wait();
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "for mine\n");
  ProcResult timedOut = RunCli(CliLevel5("rr", broker->Port(), {"-t", "nobody", "-e", "silence", "-m", "q", "-W", "1"}));
  EXPECT_EQ(timedOut.ExitCode, 27);
  EXPECT_EQ(timedOut.Out, "");
  EXPECT_EQ(timedOut.Err, "Timed out\n");
}

// -x: a session kept for a minute holds a QoS 1 message for the next run; one
// kept for 0 seconds ends with the connection.
TEST(CliLevel5Mosquitto, SessionExpiryKeepsOrEndsTheSession) {
  std::unique_ptr<InteropBroker> broker = MakeBroker(BrokerKind::Mosquitto);
  for (const std::string expiry : {"60", "0"}) {
    SCOPED_TRACE(expiry);
    const std::string id = "kept" + expiry;
    const std::vector<std::string> options = {"-t", "s/" + expiry, "-q", "1", "-c", "-i", id, "-x", expiry};
    std::vector<std::string> first = options;
    first.insert(first.end(), {"-W", "1"});
    ASSERT_EQ(RunCli(CliLevel5("sub", broker->Port(), first)).ExitCode, 27); // ended by -W
    ASSERT_EQ(RunProc("mosquitto_pub", Level5(broker->Port(), {"-t", "s/" + expiry, "-q", "1", "-m", "queued"}))
                  .ExitCode,
              0);
    std::vector<std::string> second = options;
    second.insert(second.end(), {"-C", "1", "-W", "3"});
    ProcResult r = RunCli(CliLevel5("sub", broker->Port(), second));
    EXPECT_EQ(r.Out, expiry == "60" ? "queued\n" : "") << r.Err;
  }
}

// Refusals name the broker's reason: a subscription the broker's access
// control refuses, and a DISCONNECT when an administrator disables the user.
// Each command that subscribes ends with 3 once its every subscription is
// refused (rr's to its response topic), as --help says; mosquitto_sub says
// "All subscription requests were denied." and ends with 0.
TEST(CliLevel5Mosquitto, RefusalsAndTheBrokersDisconnectSayWhy) {
  const std::string dir = MakeTempDir("vyr-cli-level5-acl");
  {
    TestBroker broker({.ExtraConfig = SubscribeDenyConfig(dir, "closed/#")});
    const std::vector<std::string> runs[] = {
        {"sub", "-t", "closed/x", "-W", "10"},
        {"log", "-t", "closed/x", "-d", dir + "/data"},
        {"rr", "-t", "open/request", "-e", "closed/x", "-m", "q", "-W", "10"},
    };
    for (const auto &run : runs) {
      SCOPED_TRACE(run[0]);
      ProcResult refused = RunCli(CliLevel5(run[0], broker.Port(), {run.begin() + 1, run.end()}));
      EXPECT_EQ(refused.ExitCode, 3);
      EXPECT_EQ(refused.Err, "vyr-cli: the broker refused the subscription to closed/x: Not authorized\n"
                             "vyr-cli: the broker refused every subscription\n");
    }
  }
  TestBroker broker({.ExtraConfig = AdministeredConfig(dir)});
  ASSERT_TRUE(AdministerBroker(broker, "createClient victim -p secret"));
  Proc sub(CliPath(), CliLevel5("sub", broker.Port(), {"-t", "open/x", "-i", "victim1", "-u", "victim", "-P", "secret"}));
  sub.Start();
  ASSERT_TRUE(WaitForFileText(broker.LogFile(), "Sending SUBACK to victim1\n"));
  ASSERT_TRUE(AdministerBroker(broker, "disableClient victim"));
  EXPECT_TRUE(sub.WaitForErr("the broker disconnected: Administrative action\n"));
  EXPECT_EQ(sub.Wait().ExitCode, 11);
  // Disabled, it is refused when it comes again, with the reason.
  ProcResult r =
      RunCli(CliLevel5("sub", broker.Port(), {"-t", "open/x", "-i", "victim1", "-u", "victim", "-P", "secret"}));
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_NE(r.Err.find("the broker refused the connection: Not authorized"), std::string::npos) << r.Err;
  RunShell("rm -rf '" + dir + "'");
}
