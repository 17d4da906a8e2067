#pragma once
// MQTT 5 enhanced authentication: the exchange of a method's data in CONNECT,
// AUTH and CONNACK, and a re-authentication the client starts on a live
// connection. The method judges the data; this unit judges the packets:
// which may come when, and with which method. Its verdicts say what the
// client does; the client sends and closes.

#include <cstdint>
#include <memory>
#include <string>

#include "AuthenticationMethod.h"
#include "MQTTProperties.h"

struct TAuthVerdict {
  enum TKind {
    avGoOn,          // nothing to send (an accepted CONNACK, a finished re-authentication)
    avReply,         // answer with AUTH "Continue authentication" carrying Reply
    avFailed,        // the broker did not prove itself: the connection ends, not to be retried
    avProtocolError, // AUTH or CONNACK out of place: DISCONNECT 0x82
  } Kind = avGoOn;
  TMQTTProperties Reply;
  std::string Text; // why, or what to log; may be empty for avGoOn
};

class TEnhancedAuthentication {
public:
  std::unique_ptr<TAuthenticationMethod> Method;

  // A new connection: its CONNECT carries the method and its first data.
  void Connecting(TMQTTProperties &aConnectProps);
  // The properties of AUTH "Re-authenticate", starting one now.
  TMQTTProperties Reauthenticate();
  // An exchange is under way (CONNECT to CONNACK, AUTH 0x19 to the broker's Success).
  bool UnderWay() const { return FStage != stIdle; }
  // The connection ended: any exchange on it with it.
  void Closed() { FStage = stIdle; }

  TAuthVerdict Auth(std::uint8_t aReason, const TMQTTPropertyViews &aProps);
  TAuthVerdict ConnAck(std::uint8_t aCode, const TMQTTPropertyViews &aProps);

private:
  enum TStage { stIdle, stConnecting, stReauthenticating };
  TMQTTProperties Opening(const std::string &aData) const;
  std::string MethodMismatch(const char *aPacket, const TMQTTPropertyViews &aProps) const;
  TStage FStage = stIdle;
};
