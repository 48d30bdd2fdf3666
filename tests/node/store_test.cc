/*
 * Exercises a node store through its public calls: records go in with Add and are looked up by id,
 * by token or as a full list. The tests treat the store as two indexes over shared records, where
 * the id decides identity and a token points to the latest record added with it. Each test builds
 * its own store, so no state passes between them. The last one runs a writer thread against
 * lookups.
 */
#include "orvex/node/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace orvex::node {
namespace {

NodeRecordPtr Record(std::string id, std::string token, std::string alias = "") {
  auto rec = std::make_shared<NodeRecord>();
  rec->ID = std::move(id);
  rec->Token = std::move(token);
  rec->Alias = std::move(alias);
  return rec;
}

// Sorting makes the comparisons independent of the order in which All() returns records. A
// duplicate id would stay in the result and fail the match.
std::vector<std::string> SortedIDs(const std::vector<NodeRecordPtr>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r->ID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NodeStoreTest, FindByIDReturnsTheVeryRecordAdded) {
  auto store = NewNodeStore();
  EXPECT_EQ(store->FindByID("n1"), nullptr);
  auto rec = Record("n1", "t1");
  store->Add(rec);
  // Compares shared pointers, so an equal copy of the record would not pass.
  EXPECT_EQ(store->FindByID("n1"), rec);
  EXPECT_EQ(store->FindByID("N1"), nullptr);
  EXPECT_EQ(store->FindByID(""), nullptr);
  EXPECT_EQ(store->FindByToken("t1"), rec);
  EXPECT_EQ(store->FindByToken("n1"), nullptr);
}

TEST(NodeStoreTest, AllListsEveryRecordOnce) {
  auto store = NewNodeStore();
  EXPECT_TRUE(store->All().empty());
  store->Add(Record("c", "tc"));
  store->Add(Record("a", "ta"));
  store->Add(Record("b", "tb"));
  EXPECT_EQ(SortedIDs(store->All()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(NodeStoreTest, ASecondRecordWithTheSameIdReplacesTheFirst) {
  auto store = NewNodeStore();
  store->Add(Record("n1", "t1", "old"));
  auto newer = Record("n1", "t1", "new");
  store->Add(newer);
  EXPECT_EQ(store->FindByID("n1"), newer);
  EXPECT_EQ(store->FindByToken("t1"), newer);
  auto all = store->All();
  // ASSERT rather than EXPECT, because all[0] below would be out of bounds on an empty list.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], newer);
}

// A record replaced under its id with a new token: the old token finds
// nothing (the token index and the id index agree), the new one finds the
// new record. A token taken over by another id leaves that id's own record
// reachable by id only.
TEST(NodeStoreTest, AReplacedRecordIsNoLongerFoundByItsOldToken) {
  auto store = NewNodeStore();
  auto old = Record("n1", "t-old");
  store->Add(old);
  auto newer = Record("n1", "t-new");
  store->Add(newer);
  EXPECT_EQ(store->FindByToken("t-old"), nullptr);
  EXPECT_EQ(store->FindByToken("t-new"), newer);
  EXPECT_EQ(store->FindByID("n1"), newer);

  auto other = Record("n2", "t-new");  // takes n1's token
  store->Add(other);
  EXPECT_EQ(store->FindByToken("t-new"), other);
  // At this point n1's stored record still carries t-new, but the token index maps t-new to n2.
  // Removing that entry by token alone would lose n2, so its current owner matters.
  auto again = Record("n1", "t-1");  // replacing n1 must not drop n2's token
  store->Add(again);
  EXPECT_EQ(store->FindByToken("t-new"), other);
  EXPECT_EQ(store->FindByToken("t-1"), again);
}

TEST(NodeStoreTest, GenerationGrowsWithEveryAddAndOnlyThen) {
  auto store = NewNodeStore();
  // Later values are compared with this reading, so the test assumes neither a starting number nor
  // a step size.
  const uint64_t start = store->Generation();
  store->Add(nullptr);
  (void)store->FindByID("n1");
  (void)store->All();
  EXPECT_EQ(store->Generation(), start);
  store->Add(Record("n1", "t1"));
  const uint64_t afterFirst = store->Generation();
  EXPECT_GT(afterFirst, start);
  store->Add(Record("n1", "t1"));  // a replacement is a change too
  EXPECT_GT(store->Generation(), afterFirst);
}

TEST(NodeStoreTest, RecordsSharingATokenOverwriteEachOtherOnlyByToken) {
  auto store = NewNodeStore();
  auto a = Record("a", "");
  auto b = Record("b", "");
  store->Add(a);
  store->Add(b);
  // The later Add wins the shared token, while both ids stay reachable.
  EXPECT_EQ(store->FindByToken(""), b);
  EXPECT_EQ(store->FindByID("a"), a);
  EXPECT_EQ(SortedIDs(store->All()), (std::vector<std::string>{"a", "b"}));
}

TEST(NodeStoreTest, NullRecordIsIgnored) {
  auto store = NewNodeStore();
  store->Add(nullptr);
  EXPECT_TRUE(store->All().empty());
}

// Lookups while records are being added (run under TSan).
TEST(NodeStoreTest, ConcurrentAddAndLookup) {
  auto store = NewNodeStore();
  constexpr int kRecords = 200;
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i) store->Add(Record("n" + std::to_string(i), "t" + std::to_string(i)));
  });
  size_t found = 0;
  // Ids n0 to n199 are distinct, so the list reaches 200 and the loop ends. Until n0 is added the
  // lookup gives null and the token check is skipped.
  while (found < static_cast<size_t>(kRecords)) {
    found = store->All().size();
    if (auto rec = store->FindByID("n0")) {
      EXPECT_EQ(rec->Token, "t0");
    }
  }
  // The thread must be joined before its destructor runs, or the program terminates. EXPECT in the
  // loop does not return early, so this line is still reached after a mismatch.
  writer.join();
  EXPECT_EQ(store->All().size(), static_cast<size_t>(kRecords));
}

}  // namespace
}  // namespace orvex::node
