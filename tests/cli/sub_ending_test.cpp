// How sub ends, beside mosquitto_sub at MQTT 3.1, 3.1.1 and 5: -W running out
// with and without -C, -C reached first, -E, -R, -T and --retained-only around
// a retained message, an unsubscription the broker refuses, and SIGTERM. Both get the
// same broker, messages and options; standard output and the exit code must
// be the same, and standard error too where vyr-cli has nothing more to say.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <tuple>

#include <unistd.h>

#include "CliHarness.h"
#include "TestBroker.h"

namespace {

const std::string Refusal = "vyr-cli: the broker refused the unsubscription from closed/x: Not authorized\n";

struct EndingCase {
  const char *Name;
  std::vector<std::string> Options; // "T" at the start of an argument stands for the case's own topic
  bool Retained = false;            // "kept" waits, retained, on T/kept before the run
  bool Live = false;                // "live" goes to T/live once both have subscribed
  bool Stopped = false;             // SIGTERM once both have subscribed (and said what they say)
  std::string Out;                  // standard output of both
  std::string Err;                  // mosquitto_sub's standard error
  int Exit = 0;                     // mosquitto_sub's exit code
  bool Level5Only = false;          // the broker refuses an unsubscription only at MQTT 5
  std::optional<std::string> OursErr = {}; // where vyr-cli says more
  std::optional<int> OursExit = {};        // where vyr-cli's code differs on purpose
};

const EndingCase Cases[] = {
    {.Name = "-W without -C", .Options = {"-t", "T/#", "-W", "1"}, .Err = "Timed out\n", .Exit = 27},
    {.Name = "-W before -C is reached",
     .Options = {"-t", "T/#", "-C", "2", "-W", "8"},
     .Live = true,
     .Out = "live\n",
     .Err = "Timed out\n",
     .Exit = 27},
    {.Name = "-C reached before -W", .Options = {"-t", "T/#", "-C", "1", "-W", "60"}, .Live = true, .Out = "live\n"},
    {.Name = "--retained-only until -W",
     .Options = {"-t", "T/#", "--retained-only", "-W", "8"},
     .Retained = true,
     .Out = "kept\n",
     .Err = "Timed out\n",
     .Exit = 27},
    {.Name = "--retained-only ends at a live message",
     .Options = {"-t", "T/#", "--retained-only"},
     .Retained = true,
     .Live = true,
     .Out = "kept\n"},
    {.Name = "-R until -W",
     .Options = {"-t", "T/#", "-R", "-W", "1"},
     .Retained = true,
     .Err = "Timed out\n",
     .Exit = 27},
    {.Name = "-R leaves the kept message out of -C",
     .Options = {"-t", "T/#", "-R", "-C", "1"},
     .Retained = true,
     .Live = true,
     .Out = "live\n"},
    {.Name = "-T leaves what it filters out of -C",
     .Options = {"-t", "T/#", "-T", "T/live", "-C", "1", "-W", "8"},
     .Live = true,
     .Err = "Timed out\n",
     .Exit = 27},
    {.Name = "-E", .Options = {"-t", "T/#", "-E"}},
    {.Name = "-E before -C and -W", .Options = {"-t", "T/#", "-E", "-C", "1", "-W", "60"}},
    {.Name = "SIGTERM", .Options = {"-t", "T/#"}, .Stopped = true},
    {.Name = "SIGTERM before -W", .Options = {"-t", "T/#", "-W", "60"}, .Stopped = true},
    {.Name = "-U refused, then -W",
     .Options = {"-t", "T/#", "-U", "closed/x", "-W", "8"},
     .Err = "Timed out\n",
     .Exit = 27,
     .Level5Only = true,
     .OursErr = Refusal + "Timed out\n"},
    {.Name = "-U refused, then SIGTERM",
     .Options = {"-t", "T/#", "-U", "closed/x"},
     .Stopped = true,
     .Level5Only = true,
     .OursErr = Refusal},
    // A run that ends by itself ends with vyr-cli's 10: the unsubscription did
    // not happen. mosquitto_sub says nothing of it.
    {.Name = "-U refused, then -E",
     .Options = {"-t", "T/#", "-U", "closed/x", "-E"},
     .Level5Only = true,
     .OursErr = Refusal,
     .OursExit = 10},
    {.Name = "-U refused, then -C",
     .Options = {"-t", "T/#", "-U", "closed/x", "-C", "1"},
     .Live = true,
     .Out = "live\n",
     .Level5Only = true,
     .OursErr = Refusal,
     .OursExit = 10},
};

std::vector<std::string> WithTopic(std::vector<std::string> options, const std::string &topic) {
  for (std::string &o : options)
    if (o.starts_with("T")) o = topic + o.substr(1);
  return options;
}

} // namespace

TEST(CliSubEnding, EndsAsMosquittoSubEnds) {
  const std::string dir = MakeTempDir("vyr-cli-ending");
  TestBroker broker({.ExtraConfig = SubscribeDenyConfig(dir, "closed/#", "unsubscribePattern")});
  const std::vector<std::string> address = {"-h", "127.0.0.1", "-p", std::to_string(broker.Port())};
  struct Run {
    const EndingCase *Case;
    std::string Level, Topic, Id[2];
    std::unique_ptr<Proc> Program[2]; // mosquitto_sub, vyr-cli
  };
  std::vector<Run> runs;
  // Every case at every level at once: the cases that wait for -W wait together.
  for (const char *level : {"31", "311", "5"})
    for (std::size_t i = 0; i < std::size(Cases); ++i) {
      const EndingCase &c = Cases[i];
      if (c.Level5Only && std::string(level) != "5") continue;
      Run &r = runs.emplace_back(Run{&c, level, "end/" + std::string(level) + "/" + std::to_string(i)});
      if (c.Retained) {
        std::vector<std::string> kept = address;
        kept.insert(kept.end(), {"-t", r.Topic + "/kept", "-r", "-m", "kept"});
        ASSERT_EQ(RunProc("mosquitto_pub", kept).ExitCode, 0);
      }
      for (const int ours : {0, 1}) {
        r.Id[ours] = (ours ? "ours-" : "theirs-") + r.Level + "-" + std::to_string(i);
        std::vector<std::string> args = {"-V", level};
        args.insert(args.end(), address.begin(), address.end());
        args.insert(args.end(), {"-i", r.Id[ours]});
        const std::vector<std::string> options = WithTopic(c.Options, r.Topic);
        args.insert(args.end(), options.begin(), options.end());
        if (ours) args.insert(args.begin(), "sub");
        r.Program[ours] = std::make_unique<Proc>(ours ? CliPath() : "mosquitto_sub", args);
        r.Program[ours]->Start();
      }
    }
  for (Run &r : runs) {
    if (!r.Case->Live && !r.Case->Stopped) continue;
    for (const std::string &id : r.Id) {
      ASSERT_TRUE(WaitForFileText(broker.LogFile(), "Sending SUBACK to " + id + "\n"));
      if (std::ranges::count(r.Case->Options, "-U")) {
        ASSERT_TRUE(WaitForFileText(broker.LogFile(), "Sending UNSUBACK to " + id + "\n"));
      }
    }
    if (r.Case->Live) {
      std::vector<std::string> live = address;
      live.insert(live.end(), {"-t", r.Topic + "/live", "-m", "live"});
      ASSERT_EQ(RunProc("mosquitto_pub", live).ExitCode, 0);
    }
    if (r.Case->Stopped) {
      if (r.Case->OursErr) {
        ASSERT_TRUE(r.Program[1]->WaitForErr(*r.Case->OursErr));
      }
      for (auto &program : r.Program) program->Signal(SIGTERM);
    }
  }
  for (Run &r : runs) {
    SCOPED_TRACE(std::string(r.Case->Name) + " at -V " + r.Level);
    const ProcResult theirs = r.Program[0]->Wait(), ours = r.Program[1]->Wait();
    ASSERT_TRUE(theirs.Finished && ours.Finished);
    EXPECT_EQ(theirs.Out, r.Case->Out);
    EXPECT_EQ(theirs.Err, r.Case->Err);
    EXPECT_EQ(theirs.ExitCode, r.Case->Exit);
    EXPECT_EQ(ours.Out, r.Case->Out);
    EXPECT_EQ(ours.Err, r.Case->OursErr.value_or(r.Case->Err));
    EXPECT_EQ(ours.ExitCode, r.Case->OursExit.value_or(r.Case->Exit));
  }
  RunShell("rm -rf '" + dir + "'");
}

// -W running out before the broker answers the CONNECT (a listener that never
// accepts): vyr-cli sub and rr say "Timed out" and end with 27, as
// mosquitto_rr does; mosquitto_sub leaves then with 255 and no word, which
// vyr-cli does not copy.
TEST(CliSubEnding, TimesOutBeforeTheBrokerAnswersAsMosquittoRr) {
  int port = 0;
  const int listener = ListenOnLoopback(8, port);
  const std::vector<std::string> address = {"-h", "127.0.0.1", "-p", std::to_string(port), "-W", "1"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), address.begin(), address.end());
    return args;
  };
  struct Expected {
    std::string Err;
    int Exit;
  };
  const std::vector<std::tuple<std::string, std::vector<std::string>, Expected>> runs = {
      {CliPath(), with({"sub", "-t", "x"}), {"Timed out\n", 27}},
      {CliPath(), with({"rr", "-t", "x", "-e", "y", "-m", "q"}), {"Timed out\n", 27}},
      {"mosquitto_rr", with({"-t", "x", "-e", "y", "-m", "q"}), {"Timed out\n", 27}},
      {"mosquitto_sub", with({"-t", "x"}), {"", 255}},
  };
  std::vector<std::unique_ptr<Proc>> procs;
  for (const auto &[program, args, expected] : runs) {
    procs.push_back(std::make_unique<Proc>(program, args));
    procs.back()->Start();
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto &[program, args, expected] = runs[i];
    SCOPED_TRACE(program + " " + args.front());
    const ProcResult r = procs[i]->Wait();
    ASSERT_TRUE(r.Finished);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, expected.Err);
    EXPECT_EQ(r.ExitCode, expected.Exit);
  }
  ::close(listener);
}
