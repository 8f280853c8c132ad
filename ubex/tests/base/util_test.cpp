// Time, list, sequence-number, semaphore, random and byte-order helpers.
#include <gtest/gtest.h>

#include <set>

#include "ubex/list.h"
#include "ubex/util.h"

namespace tarni::ubex {
namespace {

// Sequence numbers are 16 bits wide and wrap: counting 65534, 65535, 0, 1, 2 puts 2 four steps
// ahead of 65534, though it is the smaller integer.
TEST(SeqNo, CompareAndOffsetAcrossTheWrap) {
  struct {
    uint16_t a, b;
    int cmpSign, offset;
  } cases[] = {{2, 65534, 1, 4}, {65534, 2, -1, -4}, {100, 90, 1, 10}, {7, 7, 0, 0}, {0, 65535, 1, 1}};
  for (auto& c : cases) {
    int cmp = seqnoCompare(c.a, c.b);
    // Only the sign is checked here; the size of the result is pinned below for one pair that does
    // not cross the wrap.
    EXPECT_EQ((cmp > 0) - (cmp < 0), c.cmpSign) << c.a << " " << c.b;
    EXPECT_EQ(seqnoOffset(c.a, c.b), c.offset) << c.a << " " << c.b;
  }
  EXPECT_EQ(seqnoCompare(100, 90), 10);
}

TEST(Time, AddSubAndJiffies) {
  timeval t{10, 999999};
  // 999999 + 2 is 1000001 microseconds, so one second carries over and 1 remains.
  TimeAddUsec(&t, 2);
  EXPECT_EQ(t.tv_sec, 11);
  EXPECT_EQ(t.tv_usec, 1);
  timeval a{12, 500000}, b{10, 750000};
  // The microsecond parts differ by -250000, which must be borrowed from the 2 s between the
  // seconds.
  EXPECT_EQ(TimeSubUsec(&a, &b), 1750000);
  timeval base;
  TimeNow(&base);
  // Moving the base 1.5 s into the past gives a known minimum elapsed time without sleeping.
  TimeAddUsec(&base, -1500000);
  uint32_t j = TimeNowJiffies(&base);
  EXPECT_GE(j, 1500u);
  EXPECT_LT(j, 60000u);  // no timing assertion beyond sanity
  uint32_t s = 0, u = 0;
  TimePartValue(&a, &s, &u);
  EXPECT_EQ(s, 12u);
  EXPECT_EQ(u, 500000u);
}

TEST(List, IntrusiveOrder) {
  struct Item {
    int v;
    list_head link;
  } a{1, {}}, b{2, {}};
  list_head head;
  INIT_LIST_HEAD(&head);
  EXPECT_EQ(list_peek_head(&head), nullptr);
  list_add_tail(&a.link, &head);
  list_add_tail(&b.link, &head);
  EXPECT_EQ(ubex_list_entry(list_peek_head(&head), Item, link)->v, 1);
  list_del(&a.link);
  EXPECT_EQ(a.link.next, nullptr);
  EXPECT_EQ(ubex_list_entry(list_peek_head(&head), Item, link)->v, 2);
  // Unlike list_add_tail, this inserts at the front, so a comes ahead of b again.
  list_add(&a.link, &head);
  EXPECT_EQ(ubex_list_entry(list_peek_head(&head), Item, link)->v, 1);
  list_del(&a.link);
  list_del(&b.link);
  EXPECT_TRUE(list_empty(&head));
}

TEST(List, CountedListPushPopClear) {
  ulist* l = list_new();
  int x = 1, y = 2;
  EXPECT_EQ(list_push_back(l, &x, 7), 1);
  EXPECT_EQ(list_push_back(l, &y, 8), 1);
  EXPECT_EQ(ulist_size(l), 2);
  int32_t v = 0;
  EXPECT_EQ(list_pop_front(l, &v), &x);
  EXPECT_EQ(v, 7);
  // Static storage lets the lambda count without a capture. Only y is still queued, so it runs
  // once.
  static int released = 0;
  list_free(l, [](void*) { ++released; });
  EXPECT_EQ(released, 1);
  EXPECT_EQ(ulist_size(nullptr), 0);
  EXPECT_EQ(list_pop_front(nullptr, nullptr), nullptr);
}

TEST(Semaphore, PostWaitAndTimeout) {
  os_sem_t s = nullptr;
  ASSERT_EQ(os_sem_init(&s, 0, 1), 0);
  // The initial count of 1 satisfies this wait; the next finds zero and times out.
  EXPECT_EQ(os_sem_wait_timeout(&s, 1000), 0);
  EXPECT_EQ(os_sem_wait_timeout(&s, 1000), -1);
  EXPECT_EQ(os_sem_post(&s), 0);
  EXPECT_EQ(os_sem_wait(&s), 0);
  os_sem_destroy(&s);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(os_sem_wait(&s), -1);
}

TEST(Random, FromTheSystemGenerator) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    uint32_t v = random_uint();
    EXPECT_LE(v, 0x7FFFFFFFu);
    // The set drops duplicates, so its size counts distinct values; the check below tolerates nine
    // repeats.
    seen.insert(v);
  }
  // Calls in the same microsecond do not repeat (a clock-seeded generator
  // would give the same value).
  EXPECT_GT(seen.size(), 990u);
}

TEST(ByteOrder, SixtyFourBit) {
  // The swapped value assumes a little-endian host; the round trip below does not.
  EXPECT_EQ(htonl64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(ntohl64(htonl64(0x1122334455667788ull)), 0x1122334455667788ull);
}

}  // namespace
}  // namespace tarni::ubex
