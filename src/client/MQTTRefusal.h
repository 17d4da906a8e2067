#pragma once
// A request refused at level 5, by the broker's reason code or before sending
// because the broker declared it cannot serve it. The fields say what was
// refused, so that a caller chooses what to say without reading the log text.

#include <cstdint>
#include <string>

#include "uMQTT.h"

enum class TRefusedRequest : std::uint8_t { Publication, Subscription, Unsubscription };

struct TMQTTRefusal {
  TRefusedRequest Request = TRefusedRequest::Publication;
  // The topic of the publication, or the filter; empty when not known (a
  // SUBSCRIBE of several filters refused as a whole, an answer to a packet
  // no longer in flight).
  std::string Subject;
  // The request's packet identifier; 0 when refused before sending.
  std::uint16_t PacketId = 0;
  // The broker's packet that refused it (PUBACK, PUBREC, PUBCOMP, UNSUBACK);
  // mtBROKERCONNECT when it never went out.
  TMQTTMessageType Answer = mtBROKERCONNECT;
  std::uint8_t Reason = 0; // the broker's reason code; 0 before sending
  std::string Text;        // why: the reason's name and the broker's reason string, or the limit it is over

  bool BeforeSending() const { return Answer == mtBROKERCONNECT; }
  // Names the request as the log does: "PUBLISH to a/b", "PUBACK 3",
  // "SUBSCRIBE to f", "SUBSCRIBE", "UNSUBSCRIBE from f".
  std::string What() const;
};
