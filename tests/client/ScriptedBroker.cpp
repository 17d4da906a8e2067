/*
 * A loopback MQTT broker for client tests that plays a Script of Steps in order: accept a
 * connection, expect a packet (exact bytes or a check function), send bytes, run an action, wait
 * for a condition, require silence, drop the connection, or expect the client to close. Pump
 * drives the Qt event loop of the client under test on the same thread, then reads the socket.
 * TakePacket cuts the byte stream into whole MQTT packets, which go to Received (every packet) and
 * FPending (those no Expect has taken yet). Run returns an empty string on success, otherwise a
 * message naming the failed step; the free helpers build and print wire bytes.
 */
#include "ScriptedBroker.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;
// Used by every Quiet step and by any step whose ms is zero or less.
constexpr int DefaultStepTimeoutMs = 15000; // generous: the machine may be loaded
} // namespace

// Reads hex text two digits per byte and skips spaces, so H("10 0C") gives the bytes 0x10 0x0C; a
// trailing odd digit is dropped.
std::string H(const std::string &hex) {
  std::string out;
  int nibbles = 0, value = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    // (c | 0x20) lowers 'A'–'F' to 'a'–'f', so 'B' and 'b' both give 11.
    value = value * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = value = 0;
    }
  }
  return out;
}

// The reverse of H for failure messages: upper-case pairs with single spaces between them, so 0x10
// 0x0C gives "10 0C" and empty input gives "".
std::string Hex(const std::string &bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

// MQTT string form: a two-byte big-endian length, then the bytes, so "ab" gives 00 02 61 62.
std::string Str(const std::string &s) { return Id(static_cast<std::uint16_t>(s.size())) + s; }

// Big-endian, high byte first: 258 gives 01 02.
std::string Id(std::uint16_t id) { return {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)}; }

// MQTT Variable Byte Integer: seven bits per byte, low bits first, high bit set while more bytes
// follow. 321 = 2·128 + 65 gives C1 02; 0 gives a single 00 because the do-while always writes one
// byte.
std::string VarInt(std::size_t n) {
  std::string out;
  do {
    std::uint8_t digit = n % 128;
    n /= 128;
    if (n > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (n > 0);
  return out;
}

// An MQTT 5 property block: its length as a VarInt, then the properties; an empty block is the
// single byte 00.
std::string Block(const std::string &props) { return VarInt(props.size()) + props; }

// Fixed header byte, remaining length, then body: Pkt(0xC0, "") gives C0 00.
std::string Pkt(std::uint8_t first, const std::string &body) { return static_cast<char>(first) + VarInt(body.size()) + body; }

Script operator+(Script a, const Script &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An ms of zero leaves Run to apply DefaultStepTimeoutMs; what names the step in failure messages,
// and ExpectStep falls back to the bytes in hex.
Step AcceptStep(int timeoutMs) { return {.kind = Step::Accept, .ms = timeoutMs, .what = "a connection"}; }
Step ExpectStep(const std::string &bytes, const std::string &what) {
  return {.kind = Step::Expect, .bytes = bytes, .what = what.empty() ? Hex(bytes) : what};
}
Step ExpectCheck(std::function<std::string(const std::string &)> check, const std::string &what) {
  return {.kind = Step::Expect, .check = std::move(check), .what = what};
}
Step SendStep(const std::string &bytes) { return {.kind = Step::Send, .bytes = bytes, .what = Hex(bytes)}; }
Step DoStep(std::function<void()> action) { return {.kind = Step::Do, .action = std::move(action)}; }
Step UntilStep(std::function<bool()> condition, const std::string &what, int timeoutMs) {
  return {.kind = Step::Until, .condition = std::move(condition), .ms = timeoutMs, .what = what};
}
Step QuietStep(int ms) { return {.kind = Step::Quiet, .ms = ms, .what = "silence"}; }
Step DropStep() { return {.kind = Step::Drop, .what = "close"}; }
Step ExpectClosedStep() { return {.kind = Step::ExpectClosed, .what = "the client closing"}; }

// Binding to port 0 lets the kernel choose one, which getsockname reads back into FPort. The
// socket is non-blocking so accept4 in Run returns at once while Pump keeps the client running;
// any failed call throws.
ScriptedBroker::ScriptedBroker() {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
      ::listen(FListen, 8) != 0 || ::getsockname(FListen, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    throw std::runtime_error("scripted broker: cannot listen on 127.0.0.1");
  FPort = ntohs(a.sin_port);
}

ScriptedBroker::~ScriptedBroker() {
  CloseConnection();
  if (FListen >= 0) ::close(FListen);
}

// Clears every piece of per-connection read state, so bytes left from one connection never reach
// an Expect meant for the next; Received keeps its history.
void ScriptedBroker::CloseConnection() {
  if (FConn >= 0) ::close(FConn);
  FConn = -1;
  FRx.clear();
  FRxAt = 0;
  FPending.clear();
  FEof = false;
}

// Runs the client's events, then waits up to pollMs for the peer's sockets and
// reads whatever arrived.
void ScriptedBroker::Pump(int pollMs) {
  // The client under test runs on this thread, so its queued work, such as writing to the socket,
  // happens only here.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  pollfd fds[1] = {{FConn, POLLIN, 0}};
  // Without a live connection it still sleeps pollMs, so the caller's retry loops keep their pace.
  if (FConn < 0 || FEof) {
    ::poll(nullptr, 0, pollMs);
    return;
  }
  if (::poll(fds, 1, pollMs) <= 0) return;
  char buf[65536];
  // Drains the socket until it would block. A zero return is the peer closing; an error other than
  // EAGAIN, EWOULDBLOCK or EINTR is also taken as end of stream, while EINTR just ends this read.
  for (;;) {
    const ssize_t n = ::recv(FConn, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      FRx.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) FEof = true;
    break;
  }
  std::string packet;
  while (TakePacket(packet)) {
    Received.push_back(packet);
    FPending.push_back(packet);
  }
}

// Reads the remaining length after the first byte, at most four length bytes, and returns false
// until the whole packet has arrived. For 30 05 followed by five body bytes: length 5 at pos 1,
// total = 1 + 1 + 5 = 7.
bool ScriptedBroker::TakePacket(std::string &packet) {
  std::size_t pos = FRxAt + 1, length = 0, mult = 1;
  for (;; ++pos) {
    if (pos >= FRx.size() || pos > FRxAt + 4) return false;
    const auto b = static_cast<std::uint8_t>(FRx[pos]);
    length += (b & 0x7F) * mult;
    mult *= 128;
    if (!(b & 0x80)) break;
  }
  const std::size_t total = pos + 1 + length - FRxAt;
  if (FRx.size() - FRxAt < total) return false;
  packet = FRx.substr(FRxAt, total);
  FRxAt += total;
  // Consumed bytes are dropped in bulk, so taking packets stays linear.
  if (FRxAt == FRx.size() || (FRxAt > 65536 && FRxAt * 2 > FRx.size())) {
    FRx.erase(0, FRxAt);
    FRxAt = 0;
  }
  return true;
}

// Checks cond before each 2 ms Pump, so a condition already true returns at once without pumping.
bool ScriptedBroker::WaitFor(const std::function<bool()> &cond, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    Pump(2);
  }
  return true;
}

std::string ScriptedBroker::Run(const Script &script) {
  for (std::size_t i = 0; i < script.size(); ++i) {
    const Step &s = script[i];
    const auto started = Clock::now();
    // Quiet uses its ms as a duration rather than a limit, so it always gets the default timeout
    // here.
    const int limit = s.ms > 0 && s.kind != Step::Quiet ? s.ms : DefaultStepTimeoutMs;
    const auto deadline = started + std::chrono::milliseconds(limit);
    auto fail = [&](const std::string &why) {
      // Steps are numbered from one: "step 1 (a connection): no connection".
      return "step " + std::to_string(i + 1) + " (" + s.what + "): " + why;
    };
    switch (s.kind) {
    case Step::Accept: {
      for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const int fd = ::accept4(FListen, reinterpret_cast<sockaddr *>(&a), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
          // A new connection replaces any earlier one and clears its unread packets.
          CloseConnection();
          FConn = fd;
          FClientPort = ntohs(a.sin_port);
          ++FConnections;
          break;
        }
        if (Clock::now() > deadline) return fail("no connection");
        Pump(2);
      }
      break;
    }
    case Step::Expect:
      // End of stream fails the step only when nothing is pending, so packets read before the
      // client closed can still be matched.
      while (FPending.empty()) {
        if (FEof) return fail("connection closed instead");
        if (Clock::now() > deadline) return fail("nothing received");
        Pump(2);
      }
      {
        const std::string got = FPending.front();
        FPending.pop_front();
        // A check returns an empty string to accept the packet, otherwise the reason it was
        // refused.
        if (s.check) {
          const std::string why = s.check(got);
          if (!why.empty()) return fail(why + "; got " + Hex(got));
        } else if (got != s.bytes)
          return fail("got " + Hex(got));
      }
      break;
    case Step::Send: {
      // Never block: the client reading these bytes runs on this thread.
      std::size_t sent = 0;
      while (sent < s.bytes.size()) {
        // With no connection this fails at once; MSG_NOSIGNAL turns a closed peer into an error
        // return instead of SIGPIPE, and partial sends carry on from where they stopped.
        const ssize_t n = FConn < 0 ? -1
                                    : ::send(FConn, s.bytes.data() + sent, s.bytes.size() - sent,
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
          sent += static_cast<std::size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
                 Clock::now() < deadline)
          Pump(2);
        else
          return fail("cannot send");
      }
      break;
    }
    case Step::Do:
      s.action();
      break;
    case Step::Until:
      if (!WaitFor(s.condition, limit)) return fail("did not happen");
      break;
    case Step::Quiet:
      // Pumps for the whole s.ms and fails on the first packet received; an ms of zero passes at
      // once.
      while (Clock::now() < started + std::chrono::milliseconds(s.ms)) {
        Pump(2);
        if (!FPending.empty()) return fail("received " + Hex(FPending.front()));
      }
      break;
    case Step::Drop:
      CloseConnection();
      break;
    case Step::ExpectClosed:
      // A packet before the close fails the step; the check after the loop catches one read by the
      // same Pump that saw the close.
      while (!FEof) {
        if (!FPending.empty()) return fail("received " + Hex(FPending.front()));
        if (Clock::now() > deadline) return fail("still open");
        Pump(2);
      }
      if (!FPending.empty()) return fail("received " + Hex(FPending.front()));
      break;
    }
  }
  // An empty string means every step passed.
  return {};
}
