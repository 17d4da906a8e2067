#include "MQTTRefusal.h"

std::string TMQTTRefusal::What() const {
  switch (Request) {
  case TRefusedRequest::Publication:
    // Once sent, the answer and its identifier are what a reader of the log
    // matches with the packets around it.
    if (!BeforeSending()) return std::string(PacketName(Answer)) + " " + std::to_string(PacketId);
    return "PUBLISH to " + Subject;
  case TRefusedRequest::Subscription:
    return Subject.empty() ? "SUBSCRIBE" : "SUBSCRIBE to " + Subject;
  case TRefusedRequest::Unsubscription:
    return "UNSUBSCRIBE from " + Subject;
  }
  return {};
}
