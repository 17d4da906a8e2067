// TMQTTClient at MQTT 5: the few points where that level adds to the paths of
// TMQTTClient.cpp. Each rule lives in its own unit (BrokerLimits, SendQuota,
// TopicAliases, EnhancedAuthentication, SessionExpiry); this file connects them
// to the session.
#include "TMQTTClient.h"

#include "MQTTLimits.h"
#include "MQTTReasonCodes.h"
#include "SessionExpiry.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace {
std::string Text(std::string_view aView) { return std::string(aView); }
} // namespace

// The reason's standard name, then the reason string the packet carried.
std::string TMQTTClient::ReasonOf5(std::uint8_t aCode, TMQTTMessageType aType) const {
  std::string text = ReasonText(aCode, aType);
  if (const TMQTTPropertyView *why = FindProperty(Parser->RxProperties, piReasonString))
    text += " (" + Text(why->Text) + ")";
  return text;
}

void TMQTTClient::Refused(const TMQTTRefusal &aRefusal) {
  Mon(aRefusal.What() + " refused: " + aRefusal.Text + ".");
  if (OnRefused) OnRefused(this, aRefusal);
}

void TMQTTClient::ConnectProperties5() {
  TMQTTProperties &props = Parser->ConnectProperties;
  props.clear();
  if (const std::uint32_t expiry = SessionExpiryInterval(SessionExpiry, Clean()); expiry > 0)
    props.push_back(NumberProperty(piSessionExpiryInterval, expiry));
  // QoS 2 messages we hold until their PUBREL are bounded: the broker is told so.
  if (FMaxReleasables > 0 && FMaxReleasables < 65535)
    props.push_back(NumberProperty(piReceiveMaximum, std::uint32_t(FMaxReleasables)));
  if (Parser->MaxRxLength < MQTTMaxRemainingLength)
    props.push_back(NumberProperty(piMaximumPacketSize, std::uint32_t(PacketSize(std::size_t(Parser->MaxRxLength)))));
  if (TopicAliasMaximum > 0) props.push_back(NumberProperty(piTopicAliasMaximum, TopicAliasMaximum));
  props.insert(props.end(), ConnectUserProperties.begin(), ConnectUserProperties.end());
  props.insert(props.end(), MoreConnectProperties.begin(), MoreConnectProperties.end());
  FAuth.Connecting(props);
}

bool TMQTTClient::ConnAck5(std::uint8_t aCode) {
  const TMQTTPropertyViews &props = Parser->RxProperties;
  for (const TMQTTPropertyView &p : props) {
    if (p.ID == piReasonString) Mon("Broker says: " + Text(p.Text));
    if (p.ID == piUserProperty) Mon("Broker property " + Text(p.Text) + ": " + Text(p.Value));
    if (p.ID == piServerReference) Mon("Broker refers to " + Text(p.Text));
  }
  if (!AuthVerdict5(FAuth.ConnAck(aCode, props))) return false;
  if (aCode != rcSuccess) return true;
  FLimits.Read(props);
  if (const TMQTTPropertyView *id = FindProperty(props, piAssignedClientIdentifier)) {
    // Kept, so that a persistent session is found again on the next connection.
    SetClientID(Text(id->Text));
    Mon("Client identifier assigned: " + ClientID());
  }
  if (const TMQTTPropertyView *keepAlive = FindProperty(props, piServerKeepAlive)) {
    Parser->SetKeepAlive(std::uint16_t(keepAlive->Number));
    Mon("Keep-alive set by the broker: " + std::to_string(keepAlive->Number) + " s");
    // The ping timer was armed by the CONNECT for our own keep-alive, or not
    // at all when ours is 0: the broker's counts from now.
    RestartPingTimer();
  }
  if (!Parser->RxSessionPresent) FReleasableProps.clear();
  std::size_t publishing = 0;
  for (int i = 0; i < InFlight->Count(); ++i) publishing += InFlight->GetItem(i)->Publishing ? 1 : 0;
  FQuota.Reset(FLimits.ReceiveMaximum, publishing);
  FAliasesIn.Reset(TopicAliasMaximum);
  FAliasesOut.Reset(UseTopicAliases ? FLimits.TopicAliasMaximum : 0);
  return true;
}

void TMQTTClient::SetAuthentication(std::unique_ptr<TAuthenticationMethod> aMethod) {
  FAuth.Method = std::move(aMethod);
  FAuth.Closed();
}

bool TMQTTClient::Reauthenticate() {
  std::string why;
  if (!FAuth.Method)
    why = "no authentication method is set";
  else if (!FOnline || ProtocolLevel() != plMQTT5 || Link->State() != wsConnected)
    why = "the client is not connected at MQTT 5";
  else if (FAuth.UnderWay())
    why = "an authentication exchange is under way";
  if (!why.empty()) {
    Mon("Not re-authenticating: " + why + ".");
    return false;
  }
  Mon("Re-authenticating with " + FAuth.Method->Name() + ".");
  Parser->SendAuth(rcReauthenticate, FAuth.Reauthenticate());
  return true;
}

void TMQTTClient::Auth5() { AuthVerdict5(FAuth.Auth(Parser->RxReason, Parser->RxProperties)); }

// Does what the verdict says; false when the connection ends.
bool TMQTTClient::AuthVerdict5(const TAuthVerdict &aVerdict) {
  switch (aVerdict.Kind) {
  case TAuthVerdict::avGoOn:
    if (!aVerdict.Text.empty()) Mon(aVerdict.Text);
    return true;
  case TAuthVerdict::avReply:
    Parser->SendAuth(rcContinueAuthentication, aVerdict.Reply);
    return true;
  case TAuthVerdict::avFailed:
    AuthenticationFailed(aVerdict.Text);
    return false;
  case TAuthVerdict::avProtocolError:
    EndConnection5(rcProtocolError, aVerdict.Text);
    if (OnProtocolViolation) OnProtocolViolation(this, aVerdict.Text);
    return false;
  }
  return false;
}

// Trying again would meet the same broker: the client stops.
void TMQTTClient::AuthenticationFailed(const std::string &aWhy) {
  Mon("Authentication failed: " + aWhy + "; closing the connection.");
  try {
    if (Link->State() == wsConnected && !FDisconnectSent) {
      Parser->SendDisconnect(rcUnspecifiedError, {TextProperty(piReasonString, aWhy)});
      FDisconnectSent = true;
    }
  } catch (const std::exception &) {
  }
  Activate(false);
  if (OnAuthenticationFailed) OnAuthenticationFailed(this, aWhy);
}

void TMQTTClient::Publish5(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos, bool aRetain,
                           const TMQTTProperties &aProps) {
  const bool withID = aQos == qtAT_LEAST_ONCE || aQos == qtEXACTLY_ONCE;
  const std::size_t body = 2 + aTopic.size() + (withID ? 2 : 0) + PropertyBlockSize(aProps) + aMessage.size();
  const std::string why = FLimits.CheckPublish(PacketSize(body), aQos, aRetain);
  if (!why.empty()) return Refused({.Request = TRefusedRequest::Publication, .Subject = aTopic, .Text = why});
  if (withID && (!FQuota.Held.empty() || !FQuota.Take())) {
    // Over the broker's receive maximum: sent in order as acknowledgements come.
    FQuota.Held.push_back({aTopic, aMessage, aQos, aRetain, aProps});
    return;
  }
  SendPublication5(aTopic, aMessage, aQos, aRetain, aProps);
}

// The quota, if the QoS needs one, is taken.
void TMQTTClient::SendPublication5(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos,
                                   bool aRetain, const TMQTTProperties &aProps) {
  const bool withID = aQos == qtAT_LEAST_ONCE || aQos == qtEXACTLY_ONCE;
  const std::uint16_t id = NextMessageID();
  if (withID && NoFreeID(id, "PUBLISH")) return FQuota.Give();
  // Only QoS 0 goes by alias: a stored packet may be re-sent on a connection
  // where the alias means nothing.
  bool known = false;
  const std::uint16_t alias = aQos == qtAT_MOST_ONCE ? FAliasesOut.Assign(aTopic, known) : 0;
  if (alias == 0) return Parser->SendPublish(id, aTopic, aMessage, aQos, false, aRetain, aProps);
  TMQTTProperties props = aProps;
  props.push_back(NumberProperty(piTopicAlias, alias));
  Parser->SendPublish(id, known ? std::string() : aTopic, aMessage, aQos, false, aRetain, props);
}

void TMQTTClient::SendHeld5() {
  while (!FQuota.Held.empty() && FOnline && Link->State() == wsConnected && FQuota.Take()) {
    THeldPublication p = std::move(FQuota.Held.front());
    FQuota.Held.pop_front();
    SendPublication5(p.Topic, p.Message, p.Qos, p.Retain, p.Props);
  }
}

void TMQTTClient::SetWillProperties(const TMQTTProperties &aProps) {
  if (const std::string why = CheckProperties(aProps, WillPropertiesBit, "the will"); !why.empty())
    throw std::invalid_argument(why);
  Parser->WillProperties = aProps;
}

bool TMQTTClient::SubscribeRefused5(const TTaggedStrings &aFilters, const TSubscribeOptions &aOptions) {
  for (const TTaggedString &f : aFilters) {
    std::string why = FLimits.CheckSubscribe(f.Text, aOptions.Identifier != 0);
    if (aOptions.RetainHandling > 2)
      why = "retain handling " + std::to_string(aOptions.RetainHandling) + " is not 0, 1 or 2";
    else if (aOptions.Identifier > MQTTMaxRemainingLength)
      why = "subscription identifier " + std::to_string(aOptions.Identifier) + " is over 268435455";
    else if (aOptions.NoLocal && f.Text.starts_with("$share/"))
      why = "no local cannot be set on a shared subscription";
    if (!why.empty()) {
      Refused({.Request = TRefusedRequest::Subscription, .Subject = f.Text, .Text = why});
      return true;
    }
  }
  return false;
}

void TMQTTClient::SendSubscribe5(std::uint16_t anID, const TTaggedStrings &aFilters,
                                 const TSubscribeOptions &aOptions) {
  TTaggedStrings entries = aFilters;
  // A tag may carry option bits of its own; the options add theirs.
  for (TTaggedString &e : entries) e.Tag = std::uint8_t(e.Tag) | aOptions.Byte(qtAT_MOST_ONCE);
  Parser->SendSubscribe(anID, entries, aOptions.Properties());
}

// Each refusing reason is reported with the filter it answers, in the order of the UNSUBSCRIBE.
void TMQTTClient::Unsubscribed5(std::uint16_t anID) {
  const auto it = FUnsubscribing.find(anID);
  if (it == FUnsubscribing.end()) return;
  const std::vector<std::string> filters = std::move(it->second);
  FUnsubscribing.erase(it);
  const std::vector<std::uint8_t> reasons = Parser->RxReasons;
  for (std::size_t i = 0; i < filters.size() && i < reasons.size(); ++i) {
    if (IsErrorReason(reasons[i]))
      Refused({.Request = TRefusedRequest::Unsubscription,
               .Subject = filters[i],
               .PacketId = anID,
               .Answer = mtUNSUBACK,
               .Reason = reasons[i],
               .Text = ReasonOf5(reasons[i], mtUNSUBACK)});
    else if (reasons[i] != rcSuccess)
      Mon("Unsubscribed from " + filters[i] + ": " + ReasonOf5(reasons[i], mtUNSUBACK) + ".");
  }
}

// Aliases, our receive maximum, the payload format; false when the message is
// not to be delivered (answered here, or the connection ended).
bool TMQTTClient::Received5(std::uint16_t anID, std::string &aTopic, const std::string &aMessage) {
  const TMQTTPropertyViews &props = Parser->RxProperties;
  const TMQTTQOSType qos = Parser->RxQos;
  bool aliasError = false;
  const std::string why = FAliasesIn.Resolve(aTopic, props, aliasError);
  if (!why.empty()) {
    EndConnection5(aliasError ? rcTopicAliasInvalid : rcProtocolError, why);
    return false;
  }
  const bool repeated = qos == qtEXACTLY_ONCE && Releasables->GetMsg(anID);
  if (qos == qtEXACTLY_ONCE && !repeated && FMaxReleasables < 65535 && Releasables->Count() >= FMaxReleasables) {
    EndConnection5(rcReceiveMaximumExceeded,
                   "more than " + std::to_string(FMaxReleasables) + " QoS 2 messages awaiting release");
    return false;
  }
  const TMQTTPropertyView *format = FindProperty(props, piPayloadFormatIndicator);
  if (format && format->Number == 1 && !IsWellFormedUtf8(aMessage)) {
    Mon("Message " + std::to_string(anID) + " on " + aTopic + " refused: " +
        ReasonText(rcPayloadFormatInvalid, mtPUBACK) + " (declared UTF-8, it is not).");
    if (qos == qtAT_LEAST_ONCE) Parser->SendReply(mtPUBACK, anID, rcPayloadFormatInvalid);
    if (qos == qtEXACTLY_ONCE) Parser->SendReply(mtPUBREC, anID, rcPayloadFormatInvalid);
    return false;
  }
  // The alias stays among the properties as it came: a caller may show it.
  FMessageProps = CopyProperties(props);
  if (qos == qtEXACTLY_ONCE && !repeated) FReleasableProps[anID] = FMessageProps;
  return true;
}

// A PUBREL with an error reason (0x92: the broker no longer knows the
// identifier) still releases the message: it came whole with its PUBLISH and
// we acknowledged it, so the broker will not send it again; dropping it would
// lose it. The broker's reason is logged and PUBCOMP answers as ever.
void TMQTTClient::Released5(std::uint16_t anID) {
  if (const std::uint8_t reason = Parser->RxReason; IsErrorReason(reason))
    Mon("PUBREL " + std::to_string(anID) + " carries " + ReasonOf5(reason, mtPUBREL) +
        "; a message held for it is released all the same.");
  auto it = FReleasableProps.find(anID);
  if (it == FReleasableProps.end()) {
    FMessageProps.clear();
    return;
  }
  FMessageProps = std::move(it->second);
  FReleasableProps.erase(it);
}

// An acknowledgement with an error reason ends the exchange as refused: it is
// never re-sent and never reported as delivered. A refusing PUBCOMP (0x92: the
// broker lost the identifier between PUBREC and PUBREL) leaves it unknown
// whether the message went on, so it is reported refused, not delivered.
// Returns true when it did.
bool TMQTTClient::Answered5(TMQTTMessageType aType, std::uint16_t anID) {
  const std::uint8_t reason = Parser->RxReason;
  const TMQTTPacket *held = InFlight->GetPacket(anID);
  // PUBACK and PUBCOMP end an exchange; a refusing PUBREC ends it too.
  if (held && (aType != mtPUBREC || IsErrorReason(reason))) FQuota.Give();
  if (!IsErrorReason(reason)) return false;
  // The PUBLISH stays stored until its PUBCOMP: it names the topic, so the
  // caller need not keep one per identifier.
  Refused({.Request = TRefusedRequest::Publication,
           .Subject = held ? PublishTopic(held->Msg) : std::string(),
           .PacketId = anID,
           .Answer = aType,
           .Reason = reason,
           .Text = ReasonOf5(reason, aType)});
  if (aType == mtPUBREC) {
    NoteAnswer(anID);
    InFlight->DelPacket(anID);
  }
  return true;
}

void TMQTTClient::BrokerDisconnect5() {
  const std::uint8_t reason = Parser->RxReason;
  std::string text = ReasonOf5(reason, mtDISCONNECT);
  if (const TMQTTPropertyView *ref = FindProperty(Parser->RxProperties, piServerReference))
    text += ", use " + Text(ref->Text);
  Mon("Broker disconnected: " + text);
  FBrokerDisconnected = true;
  if (OnBrokerDisconnect) OnBrokerDisconnect(this, reason, text);
}

void TMQTTClient::EndConnection5(std::uint8_t aReason, const std::string &aWhy) {
  Mon("Protocol error by the broker (" + aWhy + "), closing the connection.");
  try {
    if (Link->State() == wsConnected && !std::exchange(FDisconnectSent, true)) Parser->SendDisconnect(aReason);
    Link->CloseDelayed();
  } catch (const std::exception &) {
  }
}
