/*
 * Tracks where an MQTT 5 enhanced authentication exchange stands and judges each AUTH and CONNACK
 * against that stage. Connecting or Reauthenticate opens an exchange with the method's first data
 * and records the stage. Auth passes each "Continue" to the method and closes a re-authentication
 * on Success, while ConnAck closes a connection's exchange. Each packet is first checked for its
 * place and its method name, and only then does the method judge its data.
 */
#include "EnhancedAuthentication.h"

#include "MQTTReasonCodes.h"
#include "uMQTT.h"

namespace {
// A packet without Authentication Data gives the method an empty string rather than nothing.
std::string DataOf(const TMQTTPropertyViews &aProps) {
  const TMQTTPropertyView *data = FindProperty(aProps, piAuthenticationData);
  return data ? std::string(data->Text) : std::string();
}
TAuthVerdict Verdict(TAuthVerdict::TKind aKind, std::string aText) { return {aKind, {}, std::move(aText)}; }
} // namespace

TMQTTProperties TEnhancedAuthentication::Opening(const std::string &aData) const {
  return {TextProperty(piAuthenticationMethod, Method->Name()), TextProperty(piAuthenticationData, aData)};
}

void TEnhancedAuthentication::Connecting(TMQTTProperties &aConnectProps) {
  // The stage is reset first, so an exchange left over from an earlier connection never carries
  // over, even when no method is set.
  FStage = stIdle;
  if (!Method) return;
  const TMQTTProperties opening = Opening(Method->Start());
  aConnectProps.insert(aConnectProps.end(), opening.begin(), opening.end());
  FStage = stConnecting;
}

// Method is used unchecked. TMQTTClient::Reauthenticate only calls this once it has found a method
// set and no exchange under way.
TMQTTProperties TEnhancedAuthentication::Reauthenticate() {
  TMQTTProperties props = Opening(Method->Start());
  FStage = stReauthenticating;
  return props;
}

// Empty when the packet names our method (or, for a CONNACK, none).
std::string TEnhancedAuthentication::MethodMismatch(const char *aPacket, const TMQTTPropertyViews &aProps) const {
  const TMQTTPropertyView *method = FindProperty(aProps, piAuthenticationMethod);
  // A CONNACK may leave out the method and still pass, but an AUTH must name it.
  if (!method)
    return std::string_view(aPacket) == "CONNACK" ? std::string()
                                                  : std::string(aPacket) + " names no authentication method, ours is " +
                                                        Method->Name();
  if (method->Text != Method->Name())
    return std::string(aPacket) + " with authentication method '" + std::string(method->Text) + "', ours is " +
           Method->Name();
  return {};
}

TAuthVerdict TEnhancedAuthentication::Auth(std::uint8_t aReason, const TMQTTPropertyViews &aProps) {
  const std::string reason = ReasonText(aReason, mtAUTH);
  if (!Method) return Verdict(TAuthVerdict::avProtocolError, "AUTH (" + reason + ") though we asked for no authentication");
  if (FStage == stIdle)
    return Verdict(TAuthVerdict::avProtocolError, "AUTH (" + reason + ") with no authentication under way");
  if (std::string why = MethodMismatch("AUTH", aProps); !why.empty())
    return Verdict(TAuthVerdict::avProtocolError, why);
  if (aReason == rcContinueAuthentication) {
    std::string reply;
    if (std::string why = Method->Answer(DataOf(aProps), reply); !why.empty()) return Verdict(TAuthVerdict::avFailed, why);
    // The stage stays as it is, so the exchange remains under way until a Success arrives.
    return {TAuthVerdict::avReply, Opening(reply), {}};
  }
  // Only the client starts a re-authentication, and a connection's first
  // exchange ends with the CONNACK.
  if (aReason != rcSuccess || FStage != stReauthenticating)
    return Verdict(TAuthVerdict::avProtocolError, "AUTH (" + reason + ") out of place");
  // The stage is cleared before Finish, so a failed proof still ends the exchange.
  FStage = stIdle;
  if (std::string why = Method->Finish(DataOf(aProps)); !why.empty()) return Verdict(TAuthVerdict::avFailed, why);
  return Verdict(TAuthVerdict::avGoOn, "Re-authenticated with " + Method->Name() + ".");
}

TAuthVerdict TEnhancedAuthentication::ConnAck(std::uint8_t aCode, const TMQTTPropertyViews &aProps) {
  const bool named = FindProperty(aProps, piAuthenticationMethod) != nullptr;
  if (!Method)
    return named ? Verdict(TAuthVerdict::avProtocolError, "CONNACK with an authentication method though we asked for none")
                 : TAuthVerdict{};
  // Any CONNACK ends the connection's exchange, whether it is a refusal, a mismatch or a failed
  // proof.
  FStage = stIdle;
  // A refusal is the broker's verdict; the method may say more of it.
  if (aCode != rcSuccess) return Verdict(TAuthVerdict::avGoOn, Method->Refusal(DataOf(aProps)));
  if (std::string why = MethodMismatch("CONNACK", aProps); !why.empty())
    return Verdict(TAuthVerdict::avProtocolError, why);
  if (std::string why = Method->Finish(DataOf(aProps)); !why.empty()) return Verdict(TAuthVerdict::avFailed, why);
  return Verdict(TAuthVerdict::avGoOn, "Authenticated with " + Method->Name() + ".");
}
