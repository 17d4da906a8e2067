/*
 * Runs child processes for the vyr-cli tests and keeps what they print. Proc wraps a QProcess:
 * Start, then optionally Write and CloseStdin, then WaitForErr, WaitForOutLines or Wait. These all
 * poll through Drain, which appends to FOut and FErr, so the result of Wait holds all output from
 * start to end. The two brokers sit behind InteropBroker, and readiness is judged by searching
 * their log files with WaitForFileText.
 */
#include "CliHarness.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "AedesBroker.h"
#include "TestBroker.h"

// The process is only set up here; it starts in Start.
Proc::Proc(const std::string &program, const std::vector<std::string> &args)
    : FProcess(std::make_unique<QProcess>()) {
  QStringList list;
  for (const auto &a : args) list << QString::fromStdString(a);
  FProcess->setProgram(QString::fromStdString(program));
  FProcess->setArguments(list);
}

// A child still running is killed and given five seconds to end, so none outlives its test.
Proc::~Proc() {
  if (FProcess->state() != QProcess::NotRunning) {
    FProcess->kill();
    FProcess->waitForFinished(5000);
  }
}

// The input is written before standard input is closed, so a program that reads to end-of-file
// sees all of it.
void Proc::Start(const std::string &input, bool keepStdinOpen) {
  FProcess->start();
  FProcess->waitForStarted(20000);
  if (!input.empty()) Write(input);
  if (!keepStdinOpen) CloseStdin();
}

void Proc::Write(const std::string &bytes) {
  FProcess->write(bytes.data(), qint64(bytes.size()));
  FProcess->waitForBytesWritten(20000);
}

void Proc::CloseStdin() { FProcess->closeWriteChannel(); }

void Proc::Drain() {
  FOut += FProcess->readAllStandardOutput().toStdString();
  FErr += FProcess->readAllStandardError().toStdString();
}

// Counts non-overlapping occurrences: "ab" in "abab" counts 2. The search runs over all error
// output so far, after each 50 ms wait.
bool Proc::WaitForErr(const std::string &needle, int timeoutMs, int times) {
  QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    Drain();
    int found = 0;
    for (auto at = FErr.find(needle); at != std::string::npos; at = FErr.find(needle, at + needle.size())) ++found;
    if (found >= times) return true;
    if (FProcess->state() == QProcess::NotRunning || deadline.hasExpired()) return false;
    FProcess->waitForReadyRead(50);
  }
}

bool Proc::WaitForOutLines(std::size_t lines, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    Drain();
    // Counts line breaks, so a last line without one is not counted.
    if (std::size_t(std::count(FOut.begin(), FOut.end(), '\n')) >= lines) return true;
    if (FProcess->state() == QProcess::NotRunning || deadline.hasExpired()) return false;
    FProcess->waitForReadyRead(50);
  }
}

ProcResult Proc::Wait(int timeoutMs) {
  ProcResult r;
  // waitForFinished gives false for a process that had already ended, so the state check still
  // marks it finished.
  r.Finished = FProcess->waitForFinished(timeoutMs) || FProcess->state() == QProcess::NotRunning;
  Drain();
  // After a crash or a signal, ExitCode stays -1.
  if (r.Finished && FProcess->exitStatus() == QProcess::NormalExit) r.ExitCode = FProcess->exitCode();
  r.Out = FOut;
  r.Err = FErr;
  return r;
}

void Proc::Signal(int sig) { ::kill(pid_t(FProcess->processId()), sig); }

qint64 Proc::Pid() const { return FProcess->processId(); }

ProcResult RunProc(const std::string &program, const std::vector<std::string> &args, const std::string &input,
                   int timeoutMs) {
  Proc p(program, args);
  p.Start(input);
  return p.Wait(timeoutMs);
}

std::string CliPath() { return VYR_CLI_PATH; }

ProcResult RunCli(const std::vector<std::string> &args, const std::string &input, int timeoutMs) {
  return RunProc(CliPath(), args, input, timeoutMs);
}

// Rereads the whole file every 20 ms. A missing file reads as empty, so waiting goes on until it
// appears. Counting stops at times, so equality means at least that many.
bool WaitForFileText(const std::string &path, const std::string &needle, int timeoutMs, int times) {
  QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    int found = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos && found < times;
         at = all.find(needle, at + needle.size()))
      ++found;
    if (found == times) return true;
    if (deadline.hasExpired()) return false;
    QThread::msleep(20);
  }
}

// Before the shuffle, byte i is i mod 256, so a size of 512 holds each value twice. The fixed seed
// gives the same order on every run.
std::string BinaryPayload(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = char(i & 0xFF);
  std::mt19937 rng(4711);
  std::shuffle(bytes.begin(), bytes.end(), rng);
  return bytes;
}

// High nibble first: bytes 0x0a 0xff give "0aff".
std::string HexOf(const std::string &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string WriteFile(const std::string &dir, const std::string &name, const std::string &bytes) {
  std::string path = dir + "/" + name;
  // Opening without append replaces any file of that name.
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return path;
}

namespace {

class MosquittoInterop : public InteropBroker {
public:
  const char *Name() const override { return "mosquitto"; }
  int Port() const override { return FBroker.Port(); }
  std::string Dir() const override { return FBroker.Dir(); }
  // The line break after the id keeps client "c1" from matching "c10".
  bool WaitSubscribed(const std::string &clientId, int timeoutMs) const override {
    return WaitForFileText(FBroker.LogFile(), "Sending SUBACK to " + clientId + "\n", timeoutMs);
  }
  bool WaitGone(const std::string &clientId, int timeoutMs) const override {
    // "Client ID disconnected." or "Client ID closed its connection."
    return WaitForFileText(FBroker.LogFile(), "Client " + clientId + " ", timeoutMs);
  }

private:
  TestBroker FBroker;
};

class AedesInterop : public InteropBroker {
public:
  AedesInterop() : FDir(MakeTempDir("vyr-cli-aedes")) {}
  // Aedes has no folder of its own here, so the one made in the constructor is removed with the
  // object.
  ~AedesInterop() override { RunShell("rm -rf '" + FDir + "'"); }
  const char *Name() const override { return "aedes"; }
  int Port() const override { return FBroker.Port(); }
  std::string Dir() const override { return FDir; }
  bool WaitSubscribed(const std::string &clientId, int timeoutMs) const override {
    return WaitForFileText(FBroker.LogFile(), "subscribed " + clientId + " ", timeoutMs);
  }
  bool WaitGone(const std::string &clientId, int timeoutMs) const override {
    return WaitForFileText(FBroker.LogFile(), "disconnected " + clientId + "\n", timeoutMs);
  }

private:
  AedesBroker FBroker;
  std::string FDir;
};

} // namespace

// Any kind but Aedes gives mosquitto.
std::unique_ptr<InteropBroker> MakeBroker(BrokerKind kind) {
  if (kind == BrokerKind::Aedes) return std::make_unique<AedesInterop>();
  return std::make_unique<MosquittoInterop>();
}

std::vector<std::string> MosquittoArgs(int port, std::vector<std::string> more) {
  std::vector<std::string> args = {"-V", "mqttv31", "-h", "127.0.0.1", "-p", std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> CliArgs(const std::string &command, int port, std::vector<std::string> more) {
  std::vector<std::string> args = {command, "-h", "127.0.0.1", "-p", std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}
