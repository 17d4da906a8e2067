/*
 * Implements the two stores over TIndexedList, plus two helpers that patch or read a packet's raw
 * bytes. Adding copies the caller's data into a newly owned entry and appends it. Deleting by
 * identifier takes the newest matching entry out and lets its owner go. Assign rebuilds a store
 * entry by entry in the source's order. SetDupFlag and PublishTopic read the bytes of a packet as
 * sent, which is what TMQTTPacket::Msg holds.
 */
#include "MQTTStores.h"

#include "FieldReader.h"

void TMQTTPacket::Assign(const TMQTTPacket &From) {
  ID = From.ID;
  Stamp = From.Stamp;
  Counter = From.Counter;
  Retries = From.Retries;
  Publishing = From.Publishing;
  PubRelHeld = From.PubRelHeld;
  Parked = From.Parked;
  CopiedOnLink = From.CopiedOnLink;
  TxSeq = From.TxSeq;
  // Msg is cleared first so that it ends up holding exactly From's bytes, not From's bytes
  // appended after its old content.
  Msg.Clear();
  Msg.Write(From.Msg.View());
}

TMQTTPacket *TMQTTPacketStore::AddPacket(std::uint16_t anID, TByteStream &aMsg,
                                         std::uint32_t aRetry, std::uint32_t aCount) {
  auto entry = std::make_unique<TMQTTPacket>();
  entry->ID = anID;
  entry->Counter = aCount;
  entry->Retries = static_cast<std::int32_t>(aRetry);
  // aMsg is rewound before the copy and then positioned at its end, so the caller's stream looks
  // fully written afterwards.
  aMsg.Rewind();
  entry->Msg.Write(aMsg.View());
  aMsg.Seek(aMsg.Size());
  return FList.Append(std::move(entry));
}

void TMQTTPacketStore::DelPacket(std::uint16_t anID) {
  // Take returns the owning pointer, and dropping it here frees the entry; an unknown identifier
  // leaves the store unchanged.
  if (TMQTTPacket *p = FList.LastWithID(anID)) FList.Take(p);
}

void TMQTTPacketStore::Assign(const TMQTTPacketStore &From) {
  // Without this check, Clear would empty the source before it is copied, leaving both stores
  // empty.
  if (&From == this) return;
  Clear();
  for (int i = 0; i < From.Count(); ++i) {
    auto copy = std::make_unique<TMQTTPacket>();
    copy->Assign(*From.GetItem(i));
    FList.Append(std::move(copy));
  }
}

TMQTTMessage *TMQTTMessageStore::AddMsg(std::uint16_t anID, const std::string &aTopic,
                                        const std::string &aMessage, TMQTTQOSType aQos,
                                        std::uint32_t aRetry, std::uint32_t aCount,
                                        bool aRetained) {
  auto entry = std::make_unique<TMQTTMessage>();
  entry->ID = anID;
  entry->Topic = aTopic;
  entry->Message = aMessage;
  entry->Qos = aQos;
  entry->Retries = static_cast<std::int32_t>(aRetry);
  entry->Counter = aCount;
  entry->Retained = aRetained;
  return FList.Append(std::move(entry));
}

void TMQTTMessageStore::DelMsg(std::uint16_t anID) {
  if (TMQTTMessage *m = FList.LastWithID(anID)) FList.Take(m);
}

void TMQTTMessageStore::Assign(const TMQTTMessageStore &From) {
  if (&From == this) return;
  Clear();
  for (int i = 0; i < From.Count(); ++i) {
    auto copy = std::make_unique<TMQTTMessage>();
    copy->Assign(*From.GetItem(i));
    FList.Append(std::move(copy));
  }
}

void SetDupFlag(TByteStream &aStream, bool Dup) {
  if (aStream.Empty()) return;
  // The mask 0xF7 clears bit 3 and 0x08 sets it again when asked; the type and QoS bits of the
  // byte are kept.
  std::uint8_t *first = aStream.Data();
  *first = static_cast<std::uint8_t>((*first & 0xF7) | (Dup ? 0x08 : 0));
}

std::string PublishTopic(const TByteStream &aStream) {
  TFieldReader r{aStream.Data(), aStream.Data() + aStream.Size()};
  // The packet type is the high four bits of the first byte.
  if ((r.Byte() >> 4) != mtPUBLISH) return {};
  r.VarInt(); // the remaining length
  const std::string_view topic = r.Counted();
  // If any read failed, including one past the end of a cut-short packet, the result is empty
  // rather than a partial topic.
  return r.Failed ? std::string() : std::string(topic);
}
