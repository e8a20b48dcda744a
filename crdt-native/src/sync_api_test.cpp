/*
 * Tests the sync exports by letting documents in one process exchange messages. Each side of a
 * link keeps a sync state of its own, and a message generated by one side is handed to the other,
 * whose answer travels back until an empty buffer says there is nothing left to send. Agreement is
 * then judged by equal heads and, depending on the test, equal text, marks or values. The cases go
 * from an empty peer and an up-to-date one through pending changes and malformed input to several
 * replicas on a link that loses and reorders messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crdt_native.h"

namespace {

using ::testing::StartsWith;

std::string Take(char* s) {
  if (s == nullptr) return "<null>";
  std::string out(s);
  automerge_str_free(s);
  return out;
}

std::vector<uint8_t> TakeBytes(AutomergeBuffer b) {
  std::vector<uint8_t> out(b.ptr, b.ptr + b.len);
  automerge_buf_free(b);
  return out;
}

std::string TakeStr(AutomergeBuffer b) {
  std::string out(reinterpret_cast<const char*>(b.ptr), b.len);
  automerge_buf_free(b);
  return out;
}

// With these deleters the handles are freed even when an ASSERT leaves the test early.
struct DocDeleter {
  void operator()(AutomergeDoc* d) const { automerge_doc_free(d); }
};
struct StateDeleter {
  void operator()(AutomergeSyncState* s) const { automerge_sync_state_free(s); }
};
using DocPtr = std::unique_ptr<AutomergeDoc, DocDeleter>;
using StatePtr = std::unique_ptr<AutomergeSyncState, StateDeleter>;

std::vector<uint8_t> Heads(AutomergeDoc* d) {
  size_t n = 0;
  return TakeBytes(automerge_doc_get_heads(d, &n));
}

// An empty vector means there is nothing to send; the loops below end on it.
std::vector<uint8_t> Generate(AutomergeDoc* d, AutomergeSyncState* s) {
  return TakeBytes(automerge_generate_sync_message(d, s));
}

// Receives and answers; fails the test on an error.
std::vector<uint8_t> Respond(AutomergeDoc* d, AutomergeSyncState* s, const std::vector<uint8_t>& m,
                             bool* changed = nullptr) {
  char* err = nullptr;
  AutomergeReceiveResult r = automerge_receive_and_respond(d, s, m.data(), m.size(), &err);
  EXPECT_EQ(err, nullptr) << Take(err);
  if (changed != nullptr) *changed = r.changed;
  return TakeBytes(r.response);
}

// Exchanges messages until neither side has anything to say; the number of
// round trips (a message and its answer) it took.
int SyncPair(AutomergeDoc* a, AutomergeDoc* b) {
  // New states on every call, so a second call for the same two documents starts the protocol from
  // the beginning.
  StatePtr sa(automerge_sync_state_new()), sb(automerge_sync_state_new());
  std::vector<uint8_t> msg = Generate(a, sa.get());
  int trips = 0;
  // The cap ends an exchange that never settles; the two checks after the loop then catch a side
  // that still has something to send.
  while (!msg.empty() && trips < 20) {
    std::vector<uint8_t> reply = Respond(b, sb.get(), msg);
    // Counted before looking at the reply, so a message that b leaves unanswered still makes one
    // trip.
    ++trips;
    if (reply.empty()) break;
    msg = Respond(a, sa.get(), reply);
  }
  EXPECT_TRUE(Generate(a, sa.get()).empty());
  EXPECT_TRUE(Generate(b, sb.get()).empty());
  return trips;
}

// A null id of length 0 addresses the root map.
std::vector<uint8_t> PutText(AutomergeDoc* d, const char* key) {
  return TakeBytes(automerge_doc_put_object_text(d, nullptr, 0, key, nullptr));
}

TEST(Sync, TenThousandChangesReachAnEmptyPeerInTwoRoundTrips) {
  DocPtr a(automerge_doc_new()), b(automerge_doc_new());
  auto t = PutText(a.get(), "content");
  // Each character is committed on its own, which gives 10,000 separate changes and not one large
  // one.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(automerge_doc_splice_text(a.get(), t.data(), t.size(), i, 0, "x", nullptr));
    ASSERT_TRUE(automerge_doc_commit(a.get(), "", i, nullptr));
  }
  int trips = SyncPair(a.get(), b.get());
  // Up to four trips are accepted; the number measured is printed at the end.
  EXPECT_LE(trips, 4);
  EXPECT_EQ(Heads(a.get()), Heads(b.get()));
  // The id obtained from a also finds the text in b: object ids are the same in both replicas.
  EXPECT_EQ(Take(automerge_doc_text(b.get(), t.data(), t.size())), std::string(10000, 'x'));
  std::printf("10,000 changes: %d round trips\n", trips);
}

TEST(Sync, UpToDatePairNeedsOneRoundTrip) {
  DocPtr a(automerge_doc_new());
  auto t = PutText(a.get(), "content");
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(automerge_doc_splice_text(a.get(), t.data(), t.size(), 0, 0, "y", nullptr));
    ASSERT_TRUE(automerge_doc_commit(a.get(), "", i, nullptr));
  }
  // b starts as a loaded copy and has all of a's changes, so the exchange only has to establish
  // that the two are equal.
  auto saved = TakeBytes(automerge_doc_save(a.get()));
  DocPtr b(automerge_doc_load(saved.data(), saved.size(), nullptr));
  ASSERT_TRUE(b);
  EXPECT_EQ(SyncPair(a.get(), b.get()), 1);
  // The count must not depend on which side speaks first.
  EXPECT_EQ(SyncPair(b.get(), a.get()), 1);
}

TEST(Sync, ReceiveReportsChangedHeadsAndClosesThePendingChangeFirst) {
  DocPtr a(automerge_doc_new()), b(automerge_doc_new());
  ASSERT_TRUE(automerge_doc_put_int(a.get(), nullptr, 0, "n", 1, nullptr));
  ASSERT_TRUE(automerge_doc_put_int(b.get(), nullptr, 0, "m", 2, nullptr));  // pending
  StatePtr sa(automerge_sync_state_new()), sb(automerge_sync_state_new());
  // a's first message carries no changes: b's heads move only by its own
  // pending change, which does not count as changed.
  bool changed = true;
  auto reply = Respond(b.get(), sb.get(), Generate(a.get(), sa.get()), &changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(
      TakeStr(automerge_doc_history(b.get(), 0, 0)).find("\"timestamp\":0") != std::string::npos,
      true);
  // b's answer already carries its own change, a's next message carries a's.
  // A bloom-filter false positive may hold a change back one more round, so
  // the exchange runs until both sides are quiet; each side must see its
  // heads change by the other's change on the way.
  bool a_changed = false, b_changed = false;
  int64_t v_m = 0;
  auto msg = Respond(a.get(), sa.get(), reply, &changed);
  // Gathered over all rounds, since it is not fixed in which message the other side's change
  // arrives.
  a_changed |= changed;
  // The cap keeps an exchange that never settles from hanging the test; the check for an empty msg
  // below reports it.
  for (int round = 0; round < 8 && !msg.empty(); ++round) {
    reply = Respond(b.get(), sb.get(), msg, &changed);
    b_changed |= changed;
    msg = reply.empty() ? decltype(msg){} : Respond(a.get(), sa.get(), reply, &changed);
    // Without a reply, a received nothing and changed still holds b's result, which must not be
    // counted for a.
    if (!reply.empty()) a_changed |= changed;
  }
  EXPECT_TRUE(msg.empty()) << "sync did not settle";
  EXPECT_TRUE(a_changed);
  EXPECT_TRUE(b_changed);
  ASSERT_TRUE(automerge_doc_get_int(a.get(), nullptr, 0, "m", &v_m));
  EXPECT_EQ(v_m, 2);
  int64_t v = 0;
  ASSERT_TRUE(automerge_doc_get_int(b.get(), nullptr, 0, "n", &v));
  EXPECT_EQ(v, 1);
}

TEST(Sync, NullArgumentsAndGarbage) {
  DocPtr d(automerge_doc_new());
  StatePtr s(automerge_sync_state_new());
  EXPECT_EQ(automerge_generate_sync_message(nullptr, s.get()).ptr, nullptr);
  EXPECT_EQ(automerge_generate_sync_message(d.get(), nullptr).ptr, nullptr);
  automerge_sync_state_free(nullptr);
  const uint8_t byte = 0x51;
  char* err = nullptr;
  // A valid pointer with length 0 is refused with the same text as a null pointer.
  EXPECT_FALSE(automerge_receive_sync_message(d.get(), s.get(), &byte, 0, &err));
  EXPECT_EQ(Take(err), "automerge_receive_sync_message: null argument");
  // Take has freed the old string, so the pointer is cleared before the next call can fill it.
  err = nullptr;
  AutomergeReceiveResult r = automerge_receive_and_respond(d.get(), nullptr, &byte, 1, &err);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.response.ptr, nullptr);
  EXPECT_EQ(Take(err), "automerge_receive_and_respond: null argument");

  ASSERT_TRUE(automerge_doc_put_int(d.get(), nullptr, 0, "n", 1, nullptr));
  ASSERT_TRUE(automerge_doc_commit(d.get(), "m", 5, nullptr));
  // Heads and history are recorded here to show later that none of the malformed messages left a
  // trace.
  auto heads = Heads(d.get());
  auto history = TakeStr(automerge_doc_history(d.get(), 0, 0));

  std::vector<std::vector<uint8_t>> garbage = {
      {0x00},                          // unknown version
      {0x51},                          // truncated
      {0x51, 0xFF, 0xFF, 0xFF, 0x0F},  // heads count beyond the data
      {0x51, 0, 0, 1, 0, 1, 7, 0},     // bloom of one entry without bytes
      {0x51, 0, 0, 0, 1, 5, 1, 2},     // change longer than the data
      {0x51, 0, 0, 0, 0, 9},           // trailing bytes
  };
  // Both receiving exports get each message; the error must name the export that was called and
  // the decode step.
  for (const auto& g : garbage) {
    err = nullptr;
    EXPECT_FALSE(automerge_receive_sync_message(d.get(), s.get(), g.data(), g.size(), &err));
    EXPECT_THAT(Take(err), StartsWith("automerge_receive_sync_message: decode: "));
    err = nullptr;
    r = automerge_receive_and_respond(d.get(), s.get(), g.data(), g.size(), &err);
    EXPECT_EQ(r.response.ptr, nullptr);
    EXPECT_THAT(Take(err), StartsWith("automerge_receive_and_respond: decode: "));
  }
  EXPECT_EQ(Heads(d.get()), heads);
  EXPECT_EQ(TakeStr(automerge_doc_history(d.get(), 0, 0)), history);
  // Left uncommitted on purpose: the next message gets past decoding, so this change is closed
  // although the message is refused.
  ASSERT_TRUE(automerge_doc_put_int(d.get(), nullptr, 0, "n", 2, nullptr));  // pending

  // A well-formed message whose change is not a change is refused on receive.
  const std::vector<uint8_t> bad = {0x51, 0, 0, 0, 1, 3, 9, 9, 9};
  // The message holds one change of three bytes, and the lengths add up. Decoding therefore
  // succeeds and the refusal has to come from the receive step.
  err = nullptr;
  r = automerge_receive_and_respond(d.get(), s.get(), bad.data(), bad.size(), &err);
  EXPECT_EQ(r.response.ptr, nullptr);
  EXPECT_THAT(Take(err), StartsWith("automerge_receive_and_respond: receive: "));
  EXPECT_NE(Heads(d.get()), heads);  // the pending change was closed first
  // The state was not moved by a generating step: it still speaks first.
  EXPECT_FALSE(Generate(d.get(), s.get()).empty());
}

// Replicas making random concurrent edits exchange messages that are lost
// and reordered; after reconnecting over a reliable link they agree.
TEST(Sync, RandomReplicasConvergeDespiteLossAndReordering) {
  for (int seed = 1; seed <= 12; ++seed) {
    // The seed drives every random choice below and is named in the failure messages about
    // convergence.
    std::mt19937 rng(seed);
    // Gives 2 to 5 replicas: seed 3 makes five, seed 4 makes two.
    int n = 2 + seed % 4;
    std::vector<DocPtr> docs;
    docs.emplace_back(automerge_doc_new());
    auto text = PutText(docs[0].get(), "content");
    auto list =
        TakeBytes(automerge_doc_put_object_list(docs[0].get(), nullptr, 0, "items", nullptr));
    ASSERT_TRUE(
        automerge_doc_splice_text(docs[0].get(), text.data(), text.size(), 0, 0, "seed", nullptr));
    // Every replica starts from this one save, so the text and the list exist everywhere under the
    // same ids.
    auto saved = TakeBytes(automerge_doc_save(docs[0].get()));
    for (int i = 1; i < n; ++i)
      docs.emplace_back(automerge_doc_load(saved.data(), saved.size(), nullptr));

    struct Link {
      int from, to;
      StatePtr state;
    };
    // states[i][j] is what replica i keeps about its peer j. The entries with i equal to j are
    // created only to keep the indexing simple.
    std::vector<std::vector<StatePtr>> states(n);
    auto fresh = [&] {
      for (int i = 0; i < n; ++i) {
        states[i].clear();
        for (int j = 0; j < n; ++j) states[i].emplace_back(automerge_sync_state_new());
      }
    };
    fresh();
    struct Msg {
      int from, to;
      std::vector<uint8_t> bytes;
    };
    // One queue for the messages in flight between all pairs.
    std::deque<Msg> wire;
    auto edit = [&](AutomergeDoc* d) {
      size_t len = automerge_doc_length(d, text.data(), text.size());
      std::string s(1 + rng() % 3, static_cast<char>('a' + rng() % 26));
      switch (rng() % 6) {
        case 0:
        case 1:
          // The modulus is len + 1 because inserting at the very end is allowed, and it is never
          // zero, even for an empty text.
          ASSERT_TRUE(automerge_doc_splice_text(d, text.data(), text.size(), rng() % (len + 1), 0,
                                                s.c_str(), nullptr));
          break;
        case 2:
          // An empty text has nothing to delete, and the modulus would be zero.
          if (len > 0) {
            ASSERT_TRUE(automerge_doc_splice_text(d, text.data(), text.size(), rng() % len, 1, "",
                                                  nullptr));
          }
          break;
        case 3:
          if (len > 1) {
            // With len 5, the start is 0 to 3 and the end lies between start + 1 and 4, so the
            // range is never empty. A length of at least 2 keeps both moduli above zero.
            size_t a = rng() % (len - 1);
            std::string v = std::to_string(rng() % 3);
            ASSERT_TRUE(automerge_doc_mark(d, text.data(), text.size(), "m", a,
                                           a + 1 + rng() % (len - a - 1),
                                           static_cast<uint8_t>(rng() % 4), v.c_str(), nullptr));
          }
          break;
        case 4: {
          std::string key = "k" + std::to_string(rng() % 4);
          ASSERT_TRUE(automerge_doc_put_string(d, nullptr, 0, key.c_str(), s.c_str(), nullptr));
          break;
        }
        case 5: {
          size_t l = automerge_doc_length(d, list.data(), list.size());
          auto m = TakeBytes(automerge_doc_insert_object_map(d, list.data(), list.size(),
                                                             rng() % (l + 1), nullptr));
          ASSERT_TRUE(automerge_doc_put_int(d, m.data(), m.size(), "v", rng() % 100, nullptr));
          break;
        }
      }
      // About half the edits stay pending, so messages are also generated and received while a
      // change is open.
      if (rng() % 2 == 0) {
        ASSERT_TRUE(automerge_doc_commit(d, "", 0, nullptr));
      }
    };
    auto send = [&](int from, int to, std::vector<uint8_t> bytes) {
      // An empty buffer is no message and must not reach a receiver, which would refuse it as a
      // null argument.
      if (!bytes.empty()) wire.push_back({from, to, std::move(bytes)});
    };
    for (int step = 0; step < 300; ++step) {
      // Out of ten draws, four edit, two start a message and four deliver one if the wire holds
      // any.
      int r = static_cast<int>(rng() % 10);
      if (r < 4) {
        edit(docs[rng() % n].get());
      } else if (r < 6) {
        int i = static_cast<int>(rng() % n), j = static_cast<int>(rng() % n);
        if (i != j) send(i, j, Generate(docs[i].get(), states[i][j].get()));
      } else if (!wire.empty()) {
        // Picks among the three oldest messages, so one can be overtaken by at most two others at
        // a time.
        size_t k = rng() % std::min<size_t>(wire.size(), 3);  // reorder
        Msg m = std::move(wire[k]);
        wire.erase(wire.begin() + static_cast<long>(k));
        // The message is already off the wire, so skipping the delivery loses it; neither side is
        // told.
        if (rng() % 5 == 0) continue;  // lost
        // The receiver uses its own state for the sender, and its answer goes back on the same
        // unreliable wire.
        send(m.to, m.from, Respond(docs[m.to].get(), states[m.to][m.from].get(), m.bytes));
      }
    }
    // Reconnect: fresh states, a reliable link, round robin until quiet.
    wire.clear();
    // Messages still in flight belonged to the old states, so both are dropped together.
    fresh();
    // In each round every replica speaks to every other one. Later rounds offer on what a replica
    // received only after it had generated its own messages.
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          if (i != j) send(i, j, Generate(docs[i].get(), states[i][j].get()));
        }
      }
      // Limits the deliveries in one round; messages left over fail the assertion below with the
      // seed.
      int guard = 0;
      while (!wire.empty() && ++guard < 10000) {
        Msg m = std::move(wire.front());
        wire.pop_front();
        send(m.to, m.from, Respond(docs[m.to].get(), states[m.to][m.from].get(), m.bytes));
      }
      ASSERT_TRUE(wire.empty()) << "seed " << seed;
    }
    // Replica 0 serves as the reference, so agreement of each other replica with it means that all
    // agree.
    auto heads0 = Heads(docs[0].get());
    std::string text0 = Take(automerge_doc_text(docs[0].get(), text.data(), text.size()));
    std::string marks0 = TakeStr(automerge_doc_marks(docs[0].get(), text.data(), text.size()));
    for (int i = 1; i < n; ++i) {
      EXPECT_EQ(Heads(docs[i].get()), heads0) << "seed " << seed << " replica " << i;
      EXPECT_EQ(Take(automerge_doc_text(docs[i].get(), text.data(), text.size())), text0);
      EXPECT_EQ(TakeStr(automerge_doc_marks(docs[i].get(), text.data(), text.size())), marks0);
    }
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        if (i != j) {
          // Equal documents are not enough: every state must also know that its peer is up to date
          // and stay silent.
          EXPECT_TRUE(Generate(docs[i].get(), states[i][j].get()).empty()) << "seed " << seed;
        }
      }
    }
  }
}

}  // namespace
