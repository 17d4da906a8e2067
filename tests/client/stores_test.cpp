/*
 * Tests the packet store and the message store. Entries are added under an identifier, found by
 * GetPacket or GetMsg from the oldest, deleted by DelPacket or DelMsg from the newest, and reached
 * by position through GetItem and SetItem. Remove and SetItem hand entries back to the caller, and
 * Assign makes deep copies. The helpers Bytes, Fill and Contents build packets whose bytes name
 * their position ("p0", "p1", ...), so the store's order can be compared as plain strings.
 * SetDupFlag and PublishTopic are checked on raw bytes, and a 50,000-entry run is checked against
 * a plain vector model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "MQTTStores.h"

namespace {

// The stream is left at its end, as if just written. The store copies from the start whatever the
// position.
TByteStream Bytes(std::string_view s) {
  TByteStream b(s);
  b.Seek(b.Size());
  return b;
}

// Adds packets with the given identifiers; each one's bytes name its position.
std::vector<TMQTTPacket *> Fill(TMQTTPacketStore &store, const std::vector<std::uint16_t> &ids) {
  // The returned pointers stay owned by the store. Tests use them only to compare identities and
  // to set fields.
  std::vector<TMQTTPacket *> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TByteStream b = Bytes("p" + std::to_string(i));
    out.push_back(store.AddPacket(ids[i], b, 0, 0));
  }
  return out;
}

// Lists each entry's bytes in store order, from index 0 to Count() - 1.
std::vector<std::string> Contents(const TMQTTPacketStore &store) {
  std::vector<std::string> out;
  for (int i = 0; i < store.Count(); ++i) out.emplace_back(store.GetItem(i)->Msg.View());
  return out;
}

} // namespace

// The defaults are Publishing set, zero counters and identifier, and an empty buffer. A new
// message's LastUsed equals its Stamp.
TEST(PacketStore, NewEntriesHaveTheirDefaults) {
  TMQTTPacket p;
  EXPECT_TRUE(p.Publishing);
  EXPECT_EQ(p.Counter, 0u);
  EXPECT_EQ(p.Retries, 0);
  EXPECT_EQ(p.ID, 0);
  EXPECT_TRUE(p.Msg.Empty());
  TMQTTMessage m;
  EXPECT_EQ(m.Qos, qtAT_MOST_ONCE);
  EXPECT_EQ(m.LastUsed, m.Stamp);
  EXPECT_FALSE(m.Retained);
}

TEST(PacketStore, AddPacketCopiesTheWholeBufferAndSetsTheFields) {
  TMQTTPacketStore store;
  const std::string packet("\x32\x05\x00\x01x\x00\x07", 7);
  TByteStream b = Bytes(packet);
  b.Seek(3); // the store copies from the start whatever the position
  // The two numbers become Retries and Counter.
  TMQTTPacket *p = store.AddPacket(7, b, 2, 60);
  EXPECT_EQ(p->ID, 7);
  EXPECT_EQ(p->Retries, 2);
  EXPECT_EQ(p->Counter, 60u);
  EXPECT_TRUE(p->Publishing);
  EXPECT_EQ(p->Msg.View(), b.View());
  // Rewriting b after the add shows that the entry keeps its own copy of the bytes.
  b.Clear();
  b.Write("changed");
  EXPECT_EQ(p->Msg.View(), packet);
}

// Lookups find the oldest entry with an identifier, deletions remove the newest.
TEST(PacketStore, SearchDirections) {
  struct Case {
    const char *name;
    std::vector<std::uint16_t> ids;
    std::vector<std::uint16_t> deletions;
    std::uint16_t lookup;
    const char *found; // contents of GetPacket(lookup) afterwards, or null
    std::vector<std::string> remaining;
  };
  // Trace of "delete twice removes both": ids 7, 3, 7 give p0, p1, p2. The first DelPacket(7)
  // removes p2, the second removes p0, and p1 is left, so the lookup of 7 finds nothing.
  const std::vector<Case> cases = {
      {"get returns the older duplicate", {7, 7}, {}, 7, "p0", {"p0", "p1"}},
      {"delete removes the newer duplicate", {7, 7}, {7}, 7, "p0", {"p0"}},
      {"delete twice removes both", {7, 3, 7}, {7, 7}, 7, nullptr, {"p1"}},
      {"unknown identifier changes nothing", {1, 2}, {9}, 9, nullptr, {"p0", "p1"}},
      {"delete from the middle keeps order", {1, 2, 3, 4}, {2}, 3, "p2", {"p0", "p2", "p3"}},
      {"identifier 0 is an identifier like any", {0, 5}, {0}, 0, nullptr, {"p1"}},
      {"empty store", {}, {4}, 4, nullptr, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TMQTTPacketStore store;
    Fill(store, c.ids);
    // Deletions run in the listed order before the lookup.
    for (auto id : c.deletions) store.DelPacket(id);
    TMQTTPacket *p = store.GetPacket(c.lookup);
    if (c.found) {
      ASSERT_TRUE(p) << "nothing found";
      EXPECT_EQ(p->Msg.View(), c.found);
    } else {
      EXPECT_FALSE(p);
    }
    EXPECT_EQ(Contents(store), c.remaining);
    EXPECT_EQ(store.Count(), static_cast<int>(c.remaining.size()));
  }
}

TEST(PacketStore, GetItemAndSetItemBounds) {
  TMQTTPacketStore store;
  Fill(store, {1, 2, 3});
  // -1, one past the last index and a far index are all out of range. SetItem then takes nothing
  // and returns the same entry.
  for (int index : {-1, 3, 100}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(store.GetItem(index), nullptr);
    auto value = std::make_unique<TMQTTPacket>();
    TMQTTPacket *raw = value.get();
    auto back = store.SetItem(index, std::move(value));
    EXPECT_EQ(back.get(), raw) << "the caller keeps an entry the store did not take";
    EXPECT_EQ(Contents(store), (std::vector<std::string>{"p0", "p1", "p2"}));
  }
}

TEST(PacketStore, SetItemHandsTheOldEntryToTheCallerAndIndexesTheNewOne) {
  TMQTTPacketStore store;
  auto entries = Fill(store, {1, 2, 3});
  auto value = std::make_unique<TMQTTPacket>();
  value->ID = 9;
  value->Msg.Write("new");
  // The index follows the new entry's ID: after replacing the entry with ID 2 by one with ID 9, 2
  // is no longer found and 9 is.
  auto old = store.SetItem(1, std::move(value));
  ASSERT_EQ(old.get(), entries[1]);
  EXPECT_EQ(old->Msg.View(), "p1"); // still alive, now the caller's
  EXPECT_EQ(Contents(store), (std::vector<std::string>{"p0", "new", "p2"}));
  EXPECT_EQ(store.GetPacket(2), nullptr);
  ASSERT_NE(store.GetPacket(9), nullptr);
  EXPECT_EQ(store.GetPacket(9)->Msg.View(), "new");
  // A replaced entry takes its place in the search order among duplicates.
  TByteStream b = Bytes("later9");
  store.AddPacket(9, b, 0, 0);
  auto first9 = std::make_unique<TMQTTPacket>();
  first9->ID = 9;
  first9->Msg.Write("first9");
  // The store is now p0 (ID 1), new (ID 9), p2 (ID 3) and later9 (ID 9). An ID 9 entry put at
  // position 0 becomes the oldest 9, so GetPacket returns it, and DelPacket(9) removes the newest
  // one, later9.
  store.SetItem(0, std::move(first9));
  EXPECT_EQ(store.GetPacket(9)->Msg.View(), "first9");
  store.DelPacket(9);
  EXPECT_EQ(Contents(store), (std::vector<std::string>{"first9", "new", "p2"}));
}

TEST(PacketStore, RemoveHandsTheEntryOverAndClearDoesNotFreeIt) {
  TMQTTPacketStore store;
  auto entries = Fill(store, {4, 5, 6});
  // Remove takes the entry out of both the list and the identifier lookup and gives ownership to
  // the caller. The same pointer is then unknown to the store.
  std::unique_ptr<TMQTTPacket> taken = store.Remove(entries[1]);
  ASSERT_EQ(taken.get(), entries[1]);
  EXPECT_EQ(store.Count(), 2);
  EXPECT_EQ(store.GetPacket(5), nullptr);
  EXPECT_EQ(store.Remove(entries[1]), nullptr) << "not listed any more";
  store.Clear();
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(taken->Msg.View(), "p1"); // ASan reports a use after free if Clear freed it
}

TEST(PacketStore, AssignMakesIndependentCopiesInOrder) {
  TMQTTPacketStore from, to;
  auto src = Fill(from, {1, 2, 3});
  // The source entry is moved off its defaults so the copy can be seen to carry Publishing,
  // Counter, Retries and Stamp.
  src[2]->Publishing = false;
  src[2]->Counter = 12;
  src[2]->Retries = 4;
  Fill(to, {8, 9});
  // Assign drops the target's own entries, so ID 8 is gone, and copies the source in order as new
  // objects.
  to.Assign(from);
  EXPECT_EQ(Contents(to), Contents(from));
  EXPECT_EQ(to.GetPacket(8), nullptr);
  TMQTTPacket *copy = to.GetPacket(3);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, src[2]);
  EXPECT_FALSE(copy->Publishing);
  EXPECT_EQ(copy->Counter, 12u);
  EXPECT_EQ(copy->Retries, 4);
  EXPECT_EQ(copy->Stamp, src[2]->Stamp);
  copy->Msg.Clear();
  copy->Msg.Write("x");
  EXPECT_EQ(src[2]->Msg.View(), "p2");
}

TEST(MessageStore, OperationsMirrorThePacketStore) {
  TMQTTMessageStore store;
  // The arguments are identifier, topic, payload, QoS, retries, counter and retained, as the
  // checks below confirm.
  TMQTTMessage *a = store.AddMsg(7, "t/a", "A", qtEXACTLY_ONCE, 1, 2, true);
  TMQTTMessage *b = store.AddMsg(7, "t/b", "B", qtAT_LEAST_ONCE, 0, 0, false);
  store.AddMsg(8, "t/c", std::string("\0\xff", 2), qtEXACTLY_ONCE, 0, 0, false);
  EXPECT_EQ(a->Topic, "t/a");
  EXPECT_EQ(a->Message, "A");
  EXPECT_EQ(a->Qos, qtEXACTLY_ONCE);
  EXPECT_EQ(a->Retries, 1);
  EXPECT_EQ(a->Counter, 2u);
  EXPECT_TRUE(a->Retained);
  EXPECT_EQ(store.GetMsg(7), a);
  store.DelMsg(7); // the newer one goes
  EXPECT_EQ(store.Count(), 2);
  EXPECT_EQ(store.GetMsg(7), a);
  // With b gone, index 1 holds the ID 8 message, whose payload keeps its zero byte.
  EXPECT_EQ(store.GetItem(1)->Message, std::string("\0\xff", 2));
  store.DelMsg(99);
  EXPECT_EQ(store.Count(), 2);
  EXPECT_EQ(store.GetItem(-1), nullptr);
  EXPECT_EQ(store.GetItem(2), nullptr);
  (void)b;

  TMQTTMessageStore copy;
  copy.AddMsg(1, "x", "y", qtAT_MOST_ONCE, 0, 0, false);
  copy.Assign(store);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_NE(copy.GetItem(0), store.GetItem(0));
  EXPECT_EQ(copy.GetItem(0)->Topic, "t/a");
  EXPECT_EQ(copy.GetItem(0)->LastUsed, a->LastUsed);
  copy.GetItem(0)->Message = "changed";
  EXPECT_EQ(a->Message, "A");

  // Only the ID 8 message is left at index 0. SetItem puts a back there and returns the ID 8
  // message, so 7 is found again and 8 is not.
  auto taken = store.Remove(a);
  ASSERT_EQ(taken.get(), a);
  EXPECT_EQ(store.GetMsg(7), nullptr);
  auto replaced = store.SetItem(0, std::move(taken));
  EXPECT_EQ(replaced->Topic, "t/c");
  EXPECT_EQ(store.GetMsg(7), a);
  EXPECT_EQ(store.GetMsg(8), nullptr);
}

// 0x32 with bit three (0x08) set becomes 0x3A, and clearing it on 0x3A gives 0x32 again. 0x3B
// already has the bit, so it is unchanged. The other bytes and the size never change, and an empty
// buffer stays empty.
TEST(SetDupFlag, ChangesOnlyBitThreeOfTheFirstByte) {
  struct Case {
    std::string in;
    bool dup;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\x32\x05\x00\x01x\x00\x07", true, "\x3A\x05\x00\x01x\x00\x07"},
      {"\x3A\x05", false, "\x32\x05"},
      {"\x3B\x00", true, "\x3B\x00"},
      {std::string("\x82\x06\x00\x01\x00\x01" "a\x01", 8), true, std::string("\x8A\x06\x00\x01\x00\x01" "a\x01", 8)},
      {"\x62\x02\x00\x05", true, "\x6A\x02\x00\x05"},
      {"", true, ""},
  };
  for (const auto &c : cases) {
    TByteStream b(c.in);
    b.Seek(b.Size());
    SetDupFlag(b, c.dup);
    EXPECT_EQ(b.View(), c.out);
    EXPECT_EQ(b.Size(), c.in.size());
  }
}

// A refused publication is named by the topic of the PUBLISH kept for it.
TEST(PublishTopic, ReadsTheTopicOfAStoredPublishOnly) {
  struct Case {
    const char *Name;
    std::string In;
    std::string Topic;
  };
  // In the two-byte length, 0xC8 has its continuation bit set and gives 72, and the next byte adds
  // 1 × 128, making 200. In the over-long case, four continuation bytes exceed MQTT's four-byte
  // limit, so no topic is read.
  const std::string longBody = std::string("\x00\x03l/t\x00\x02", 7) + std::string(193, 'y'); // 200 bytes
  const Case cases[] = {
      {"QoS 1", std::string("\x32\x08\x00\x03" "a/b\x00\x01x", 10), "a/b"},
      {"QoS 2, re-sent", std::string("\x3C\x05\x00\x01" "c\x00\x02", 7), "c"},
      {"two-byte remaining length", std::string("\x34\xC8\x01", 3) + longBody, "l/t"},
      {"SUBSCRIBE", std::string("\x82\x06\x00\x01\x00\x01" "a\x01", 8), ""},
      {"topic cut short", std::string("\x32\x05\x00\x09" "ab", 6), ""},
      {"no topic length", std::string("\x32\x01\x00", 3), ""},
      {"remaining length over four bytes", std::string("\x32\xFF\xFF\xFF\xFF\x01\x00\x01t", 9), ""},
      {"empty", "", ""},
  };
  // Bytes leaves each stream at its end, so PublishTopic must read from the start.
  for (const Case &c : cases) EXPECT_EQ(PublishTopic(Bytes(c.In)), c.Topic) << c.Name;
}

// Many unacknowledged packets, acknowledged in various orders, interleaved with
// lookups and positional access: the indexes must agree with a plain model.
TEST(PacketStore, LargeStoreAgreesWithAPlainModel) {
  // The identifiers are 1 to N, so they stay inside the 16-bit range and none repeat.
  constexpr int N = 50000;
  for (const char *order : {"in order", "reversed", "shuffled"}) {
    SCOPED_TRACE(order);
    TMQTTPacketStore store;
    std::vector<std::uint16_t> ids(N);
    for (int i = 0; i < N; ++i) {
      ids[i] = static_cast<std::uint16_t>(i + 1);
      TByteStream b = Bytes(std::to_string(i + 1));
      store.AddPacket(ids[i], b, 0, 60);
    }
    std::vector<std::uint16_t> acks = ids;
    if (std::string(order) == "reversed") std::reverse(acks.begin(), acks.end());
    // Fixed seeds make the shuffled order and the probes the same on every run.
    if (std::string(order) == "shuffled") std::shuffle(acks.begin(), acks.end(), std::mt19937(42));
    std::vector<std::uint16_t> model = ids;
    // Indexed by identifier, so size N + 1 lets id N fit.
    std::vector<bool> gone(N + 1);
    std::mt19937 rng(7);
    for (int k = 0; k < N; ++k) {
      const std::uint16_t id = acks[k];
      ASSERT_NE(store.GetPacket(id), nullptr);
      ASSERT_EQ(store.GetPacket(id)->Msg.View(), std::to_string(id));
      store.DelPacket(id);
      gone[id] = true;
      ASSERT_EQ(store.GetPacket(id), nullptr);
      // Multiples of 4999 from 0 to 49990 give 11 checkpoints. The model is compacted only there,
      // not after every acknowledgement.
      if (k % 4999 == 0) { // positional access agrees with the model at random points
        model.erase(std::remove_if(model.begin(), model.end(), [&](auto x) { return gone[x]; }),
                    model.end());
        ASSERT_EQ(store.Count(), static_cast<int>(model.size()));
        for (int probe = 0; probe < 20 && !model.empty(); ++probe) {
          const int i = static_cast<int>(rng() % model.size());
          // Deletions keep the survivors in insertion order, so position i must hold model[i].
          ASSERT_EQ(store.GetItem(i)->ID, model[i]);
        }
      }
    }
    EXPECT_EQ(store.Count(), 0);
  }
}
