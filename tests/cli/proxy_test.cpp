// vyr-cli through real proxies started here on loopback: tinyproxy (HTTP
// CONNECT, with and without basic authentication), microsocks (SOCKS5, with
// and without a user) and dante (SOCKS5 with a rule that refuses), under
// plain TCP, TLS, WebSocket and WebSocket over TLS at each QoS; and
// mosquitto over a Unix domain socket.

#include <gtest/gtest.h>

#include <set>

#include "AedesBroker.h"
#include "CliHarness.h"
#include "ProxyServer.h"
#include "TestBroker.h"
#include "TestCerts.h"

namespace {

class CliProxy : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Dir = new std::string(MakeTempDir("vyr-cli-proxy"));
    TestAuthority ca(*Dir);
    Ca = new std::string(ca.CertFile());
    const TestCertificate server = ca.Issue({"server", "localhost", {"localhost"}, {"127.0.0.1"}});
    Mosquitto = new TestBroker({.Tls = true});
    Ws = new AedesBroker("ws");
    Wss = new AedesBroker("wss", server.CertFile, server.KeyFile);
  }
  static void TearDownTestSuite() {
    delete Mosquitto;
    delete Ws;
    delete Wss;
    RunShell("rm -rf '" + *Dir + "'");
    delete Dir;
    delete Ca;
  }
  static std::string *Dir;
  static std::string *Ca;
  static TestBroker *Mosquitto;
  static AedesBroker *Ws;
  static AedesBroker *Wss;
};
std::string *CliProxy::Dir;
std::string *CliProxy::Ca;
TestBroker *CliProxy::Mosquitto;
AedesBroker *CliProxy::Ws;
AedesBroker *CliProxy::Wss;

// Every path through every proxy, at each QoS both ways: one subscriber at
// QoS 2 receives what three publishers send at QoS 0, 1 and 2, all through
// the proxy; each message arrives once, at the QoS it was sent with.
TEST_F(CliProxy, EveryPathThroughEveryProxyAtEachQos) {
  const struct TProxyCase {
    const char *Kind;
    std::string Url;  // PORT stands for the proxy's port
  } proxies[] = {
      {"tinyproxy", "http://127.0.0.1:PORT"},
      {"tinyproxy-auth", "http://bob:secret@127.0.0.1:PORT"},
      {"microsocks", "socks5://127.0.0.1:PORT"},
      {"microsocks-auth", "socks5h://al:pw@localhost:PORT"},
  };
  const std::string mq = std::to_string(Mosquitto->Port()), mqs = std::to_string(Mosquitto->TlsPort()),
                    ws = std::to_string(Ws->Port()), wss = std::to_string(Wss->Port());
  const struct TPath {
    const char *Name;
    std::vector<std::string> Args;
    std::string Log;  // the broker's log, where subscriptions show
    std::string Subscribed;  // ID stands for the client id
  } paths[] = {
      {"TCP", {"-h", "127.0.0.1", "-p", mq}, Mosquitto->LogFile(), "Sending SUBACK to ID\n"},
      {"TLS", {"-h", "127.0.0.1", "-p", mqs, "--tls", "--insecure"}, Mosquitto->LogFile(), "Sending SUBACK to ID\n"},
      {"WebSocket", {"-L", "ws://localhost:" + ws + "/mqtt"}, Ws->LogFile(), "subscribed ID "},
      {"WebSocket over TLS", {"-L", "wss://localhost:" + wss + "/mqtt", "--cafile", *Ca}, Wss->LogFile(),
       "subscribed ID "},
  };
  constexpr int PerQos = 5;
  int n = 0;
  for (auto &p : proxies) {
    ProxyServer proxy(*Dir, p.Kind);
    const std::string url = proxy.Url(p.Url);
    for (auto &path : paths) {
      SCOPED_TRACE(std::string(p.Kind) + " " + path.Name);
      const std::string id = "px" + std::to_string(++n);
      auto args = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), path.Args.begin(), path.Args.end());
        head.insert(head.end(), {"--proxy", url});
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
      };
      Proc sub(CliPath(), args({"sub"}, {"-t", "px/" + id, "-q", "2", "-C", std::to_string(3 * PerQos), "-i", id,
                                         "-F", "%q %p", "-d"}));
      sub.Start();
      std::string subscribed = path.Subscribed;
      subscribed.replace(subscribed.find("ID"), 2, id);
      ASSERT_TRUE(WaitForFileText(path.Log, subscribed));
      std::multiset<std::string> sent;
      for (int qos = 0; qos <= 2; ++qos) {
        std::string lines;
        for (int i = 0; i < PerQos; ++i) {
          const std::string text = id + " q" + std::to_string(qos) + " #" + std::to_string(i);
          lines += text + "\n";
          sent.insert(std::to_string(qos) + " " + text);
        }
        ProcResult pub = RunCli(args({"pub"}, {"-t", "px/" + id, "-q", std::to_string(qos), "-l"}), lines);
        EXPECT_EQ(pub.ExitCode, 0) << pub.Err;
      }
      ProcResult r = sub.Wait();
      ASSERT_TRUE(r.Finished);
      EXPECT_EQ(r.ExitCode, 0) << r.Err;
      std::multiset<std::string> received;
      for (std::size_t at = 0, end; (end = r.Out.find('\n', at)) != std::string::npos; at = end + 1)
        received.insert(r.Out.substr(at, end - at));
      EXPECT_EQ(received, sent) << r.Out;
      EXPECT_NE(r.Err.find(std::string("(") + path.Name + " via proxy)"), std::string::npos) << r.Err;
    }
  }
}

// Refusals: the proxy's own status line or reply code, exit code 1.
TEST_F(CliProxy, RefusalsSayWhy) {
  struct Case {
    const char *Kind;
    std::string Url;
    std::string Error;
  } cases[] = {
      {"tinyproxy-auth", "http://127.0.0.1:PORT",
       "proxy: the proxy refused the tunnel: HTTP/1.0 407 Proxy Authentication Required"},
      // tinyproxy's answer to a wrong password
      {"tinyproxy-auth", "http://bob:wrong@127.0.0.1:PORT", "proxy: the proxy refused the tunnel: HTTP/1.0 401 Unauthorized"},
      {"microsocks-auth", "socks5://al:bad@127.0.0.1:PORT",
       "proxy: the SOCKS proxy refused the user name and password"},
      {"microsocks-auth", "socks5://127.0.0.1:PORT", "proxy: the SOCKS proxy asks for a user name and password"},
      {"dante", "socks5://127.0.0.1:PORT",
       "proxy: the SOCKS proxy refused the connection: reply 0x02 (connection not allowed by ruleset)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.Kind) + " " + c.Url);
    ProxyServer proxy(*Dir, c.Kind);
    const std::string url = proxy.Url(c.Url);
    ProcResult r = RunCli({"pub", "-h", "127.0.0.1", "-p", std::to_string(Mosquitto->Port()), "--proxy", url, "-t", "a",
                           "-m", "x"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "vyr-cli: cannot connect to 127.0.0.1 port " + std::to_string(Mosquitto->Port()) + ": " +
                         c.Error + "\n");
  }
  // No proxy listening at all.
  ProcResult r = RunCli({"pub", "-h", "127.0.0.1", "--proxy", "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()),
                         "-t", "a", "-m", "x"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("proxy: cannot reach the proxy 127.0.0.1 port "), std::string::npos) << r.Err;
}

TEST(CliProxyOptions, WrongProxyUrls) {
  struct Case {
    std::string Url;
    std::string Error;
  } cases[] = {
      {"ftp://h:1", "--proxy takes http://, socks5:// or socks5h:// URLs, not 'ftp://'"},
      {"http://h:1/x", "a proxy URL has no path"},
      {"h:1", "is not a URL"},
  };
  for (auto &c : cases) {
    ProcResult r = RunCli({"sub", "-t", "a", "--proxy", c.Url});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
  }
}

}  // namespace

namespace {

// mosquitto's "listener 0 PATH": QoS 0, 1 and 2 both ways over the socket.
TEST(CliUnixSocket, MessagesBothWaysAndAMissingSocket) {
  const std::string dir = MakeTempDir("vyr-cli-unix");
  const std::string path = dir + "/mqtt.sock";
  TestBroker broker({.ExtraConfig = "listener 0 " + path + "\n"});
  for (int qos = 0; qos <= 2; ++qos) {
    SCOPED_TRACE("QoS " + std::to_string(qos));
    const std::string id = "unix" + std::to_string(qos);
    Proc sub(CliPath(), {"sub", "--unix", path, "-t", "u/" + id, "-q", std::to_string(qos), "-C", "1", "-i", id});
    sub.Start();
    ASSERT_TRUE(WaitForFileText(broker.LogFile(), "Sending SUBACK to " + id + "\n"));
    ProcResult pub = RunCli({"pub", "--unix", path, "-t", "u/" + id, "-q", std::to_string(qos), "-m", "local"});
    EXPECT_EQ(pub.ExitCode, 0) << pub.Err;
    ProcResult r = sub.Wait();
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "local\n");
  }
  ProcResult missing = RunCli({"pub", "--unix", dir + "/none.sock", "-t", "a", "-m", "x", "-d"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_NE(missing.Err.find("there is no socket at '" + dir + "/none.sock'"), std::string::npos) << missing.Err;
  EXPECT_NE(missing.Err.find("vyr-cli: cannot connect to the socket " + dir + "/none.sock"), std::string::npos)
      << missing.Err;
  RunShell("rm -rf '" + dir + "'");
}

}  // namespace
