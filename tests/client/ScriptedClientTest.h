#pragma once
// The fixture of the scripted client tests: a recorded client, client "tc"
// without keep-alive, pointed at a scripted broker on loopback.

#include <gtest/gtest.h>

#include "ClientSession.h"
#include "ScriptedBroker.h"

class ScriptedClientTest : public testing::Test {
protected:
  explicit ScriptedClientTest(TMQTTProtocolLevel level) {
    C().SetHost("127.0.0.1");
    C().SetPort(Broker.Port());
    C().SetClientID("tc");
    C().SetKeepAlive(0);
    C().SetProtocolLevel(level);
  }
  TMQTTClient &C() { return R.C(); }
  // Activates the client and plays the script; a failure shows what the
  // client said on its monitor.
  void Run(const Script &script) {
    C().Activate(true);
    const std::string failure = Broker.Run(script);
    ASSERT_EQ(failure, "") << "monitor lines:" << R.Transcript();
  }
  ScriptedBroker Broker;
  RecordedClient R;
};
