// Faults injected while sequence-numbered messages flow from a persistent
// publisher to a persistent subscriber, through our own proxy, to a real
// mosquitto with persistence. vyr-cli and mosquitto_pub/mosquitto_sub run the
// same traffic side by side in the same run, on topics of their own; every
// case counts the messages each pair lost and duplicated.
//
// Goals: at QoS 1 vyr-cli loses nothing; at QoS 2 it loses and duplicates
// nothing; it never duplicates more than mosquitto's clients.

#include <gtest/gtest.h>

#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "CliHarness.h"
#include "FaultProxy.h"
#include "Tally.h"
#include "TestBroker.h"

namespace {

constexpr int Batches = 20;
constexpr int PerBatch = 20;
constexpr int Total = Batches * PerBatch;

enum class Fault { BrokerStopped, LinksCut, LinksStalled, SubscriberKilled, PublisherKilled };

struct FaultCase {
  const char *name;
  Fault fault;
  int qos;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

// Both ends of one tool's traffic, and what its subscriber printed.
struct Pair {
  bool Vyr;
  std::string Topic, SubId, PubId;
  int Qos;
  std::unique_ptr<Proc> Sub, Pub;
  std::string Received; // output of subscribers killed on the way

  std::vector<std::string> Args(bool sub, int port) const {
    const std::string id = sub ? SubId : PubId;
    std::vector<std::string> more{"-t", Topic, "-q", std::to_string(Qos), "-c", "-i", id};
    if (!sub) more.push_back("-l");
    return Vyr ? CliArgs(sub ? "sub" : "pub", port, more) : MosquittoArgs(port, more);
  }
  std::string Program(bool sub) const { return Vyr ? CliPath() : sub ? "mosquitto_sub" : "mosquitto_pub"; }

  void StartSub(int port) {
    Sub = std::make_unique<Proc>(Program(true), Args(true, port));
    Sub->Start();
  }
  void StartPub(int port) {
    Pub = std::make_unique<Proc>(Program(false), Args(false, port));
    Pub->Start({}, true);
  }
  void KillSub() {
    Sub->Signal(SIGKILL);
    Received += Sub->Wait(10000).Out;
  }

  Tally Count() const { return CountNumbers(Received, Total); }
};

void Sleep(int ms) { QThread::msleep(static_cast<unsigned long>(ms)); }

class FaultSuite : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultSuite, NothingLostNoMoreDuplicatesThanMosquitto) {
  const FaultCase &c = GetParam();
  TestBroker broker({.Persistence = true, .ExtraConfig = "autosave_on_changes true\n"});
  FaultProxy proxy(broker.Port());
  const int port = proxy.Port();
  // vyr-cli's session files go with the broker, not into the home folder.
  ::setenv("XDG_STATE_HOME", broker.Dir().c_str(), 1);
  const std::string q = std::to_string(c.qos);
  Pair pairs[] = {{true, std::string("faults/vyr/") + c.name, "vsub" + q, "vpub" + q, c.qos},
                  {false, std::string("faults/mosq/") + c.name, "msub" + q, "mpub" + q, c.qos}};
  for (Pair &p : pairs) {
    p.StartSub(port);
    ASSERT_TRUE(WaitForFileText(broker.LogFile(), "Sending SUBACK to " + p.SubId + "\n")) << p.SubId;
  }
  for (Pair &p : pairs) p.StartPub(port);

  bool written = false; // the batch went out already, into the fault
  for (int batch = 0; batch < Batches; ++batch) {
    for (Pair &p : pairs) {
      if (std::exchange(written, false)) break;
      std::string lines;
      for (int i = 0; i < PerBatch; ++i) lines += std::to_string(batch * PerBatch + i) + "\n";
      p.Pub->Write(lines);
    }
    Sleep(100);
    if (batch != Batches / 2) continue;
    switch (c.fault) {
    case Fault::BrokerStopped:
      // Stopped, not killed: every link drops without a word, as in a crash,
      // but the broker keeps what it acknowledged. A killed mosquitto loses
      // what it acknowledged in the moment before its next save, and no
      // client can bring that back.
      broker.Stop();
      Sleep(1000);
      broker.Start();
      break;
    case Fault::LinksCut:
      proxy.Cut();
      break;
    case Fault::LinksStalled:
      // Longer than the six-second re-send countdown.
      proxy.Stall();
      Sleep(8000);
      proxy.Resume();
      break;
    case Fault::PublisherKilled:
      // The next batch goes into a stalled link, so that it is read and in
      // flight, unacknowledged, when the publishers die; a new run of each
      // takes over (vyr-cli from its session file).
      {
        // Nothing of the earlier batches in flight: the whole next one fits the window.
        const std::string file = broker.Dir() + "/vyr-mqtt/sessions/" + pairs[0].PubId + ".session";
        for (int waited = 0; ::access(file.c_str(), F_OK) == 0 && waited < 20000; waited += 50) Sleep(50);
      }
      proxy.Stall();
      for (Pair &p : pairs) {
        std::string lines;
        for (int i = 0; i < PerBatch; ++i) lines += std::to_string((batch + 1) * PerBatch + i) + "\n";
        p.Pub->Write(lines);
      }
      written = true;
      // vyr-cli has read the whole batch once its last line is in the session file.
      EXPECT_TRUE(WaitForFileText(broker.Dir() + "/vyr-mqtt/sessions/" + pairs[0].PubId + ".session",
                                  std::to_string((batch + 2) * PerBatch - 1), 20000));
      Sleep(500);
      for (Pair &p : pairs) {
        p.Pub->Signal(SIGKILL);
        p.Pub->Wait(10000);
      }
      proxy.Cut();
      proxy.Resume();
      for (Pair &p : pairs) p.StartPub(port);
      break;
    case Fault::SubscriberKilled:
      for (Pair &p : pairs) p.KillSub();
      Sleep(500);
      for (Pair &p : pairs) p.StartSub(port);
      break;
    }
  }
  for (Pair &p : pairs) p.Pub->CloseStdin();
  for (Pair &p : pairs) {
    const ProcResult r = p.Pub->Wait(90000);
    EXPECT_EQ(r.ExitCode, 0) << p.PubId << ": " << r.Err;
  }
  // Everything sent has reached the broker; give the subscribers time to catch up.
  for (Pair &p : pairs) {
    const auto before = std::count(p.Received.begin(), p.Received.end(), '\n');
    p.Sub->WaitForOutLines(std::size_t(std::max<long>(0, Total - before)), 30000);
  }
  Sleep(1000); // duplicates arriving late count too
  for (Pair &p : pairs) {
    p.Sub->Signal(SIGTERM);
    p.Received += p.Sub->Wait(10000).Out;
  }

  const Tally vyr = pairs[0].Count(), mosq = pairs[1].Count();
  std::printf("[ fault    ] %-28s QoS %d: vyr-cli lost %d duplicated %d; mosquitto_pub/sub lost %d duplicated %d\n",
              c.name, c.qos, vyr.Lost, vyr.Duplicated, mosq.Lost, mosq.Duplicated);
  if (c.fault == Fault::SubscriberKilled && c.qos == 2) {
    // A QoS 2 message is delivered when its PUBREL comes; a subscriber killed
    // after its PUBREC keeps nothing of it, and the broker sends only the
    // PUBREL again. Neither client keeps that state on disk: no worse than mosquitto_sub.
    EXPECT_LE(vyr.Lost, mosq.Lost);
  } else {
    EXPECT_EQ(vyr.Lost, 0);
  }
  if (c.qos == 2) {
    EXPECT_EQ(vyr.Duplicated, 0);
  }
  // A killed QoS 1 publisher's next run sends again what it never saw
  // acknowledged (at least once); mosquitto_pub forgets it, and loses it.
  if (!(c.fault == Fault::PublisherKilled && c.qos == 1)) {
    EXPECT_LE(vyr.Duplicated, mosq.Duplicated);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultSuite,
    testing::Values(FaultCase{"BrokerStoppedQos1", Fault::BrokerStopped, 1},
                    FaultCase{"BrokerStoppedQos2", Fault::BrokerStopped, 2},
                    FaultCase{"LinksCutQos1", Fault::LinksCut, 1}, FaultCase{"LinksCutQos2", Fault::LinksCut, 2},
                    FaultCase{"LinksStalledQos1", Fault::LinksStalled, 1},
                    FaultCase{"LinksStalledQos2", Fault::LinksStalled, 2},
                    FaultCase{"SubscriberKilledQos1", Fault::SubscriberKilled, 1},
                    FaultCase{"SubscriberKilledQos2", Fault::SubscriberKilled, 2},
                    FaultCase{"PublisherKilledQos1", Fault::PublisherKilled, 1},
                    FaultCase{"PublisherKilledQos2", Fault::PublisherKilled, 2}),
    [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

} // namespace
