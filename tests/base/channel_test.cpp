/*
 * Checks the two halves of a channel against each other: item and byte limits, order, put-back,
 * displacement, merging, and how one half learns that the other has gone. A test makes a pair with
 * make_channel, sends through `tx` and reads through `rx`, mostly on one thread, so a full or
 * empty queue shows as a returned status. A second thread comes in where a waiting call has to be
 * ended from the other side. With byte limits an item costs its string length, so the expected
 * totals can be counted from the literals.
 */
#include "base/channel.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace jx::channel_test {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedReportsFullAndDrainsInOrder) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::kOk);
  EXPECT_EQ(tx.try_send(2), SendStatus::kOk);
  EXPECT_EQ(tx.try_send(3), SendStatus::kFull);
  EXPECT_EQ(tx.send_for(3, 10ms), SendStatus::kFull);
  // One read frees one of the two places, so the 3 refused above now goes in, behind the 2 still
  // queued.
  EXPECT_EQ(rx.try_recv().value, 1);
  EXPECT_EQ(tx.try_send(3), SendStatus::kOk);
  EXPECT_EQ(rx.try_recv().value, 2);
  EXPECT_EQ(rx.try_recv().value, 3);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kEmpty);
  // The timed receive says kTimeout where the immediate one says kEmpty; in both cases the sender
  // is still alive.
  EXPECT_EQ(rx.recv_for(5ms).status, RecvStatus::kTimeout);
}

TEST(Channel, ByteLimitHoldsBackBigItemsButNeverBlocksAnEmptyQueue) {
  // At most 8 items and 10 bytes. No more than two strings are queued at once here, so the
  // refusals below come from the bytes.
  auto [tx, rx] = make_channel<std::string>(ChannelLimits{8, 10}, [](const std::string& s) { return s.size(); });
  EXPECT_EQ(tx.try_send("123456"), SendStatus::kOk);
  EXPECT_EQ(tx.try_send("12345"), SendStatus::kFull);  // 11 bytes would be queued
  // 6 + 4 = 10 bytes: reaching the limit exactly is allowed.
  EXPECT_EQ(tx.try_send("1234"), SendStatus::kOk);
  EXPECT_EQ(tx.queued_bytes(), 10u);
  EXPECT_EQ(tx.send_for(std::string("x"), 5ms), SendStatus::kFull);
  EXPECT_EQ(rx.try_recv().value, "123456");
  EXPECT_EQ(tx.queued_bytes(), 4u);
  EXPECT_EQ(rx.try_recv().value, "1234");
  // An item larger than the whole limit passes an empty queue, and then holds everything else.
  EXPECT_EQ(tx.try_send(std::string(50, 'a')), SendStatus::kOk);
  // One byte is refused behind the 50: the exception is for an empty queue, not for a kind of
  // item.
  EXPECT_EQ(tx.try_send("b"), SendStatus::kFull);
  // A waiting sender gets in once the receiver makes room.
  std::thread receiver([&rx = rx] {
    // Gives the sender time to start waiting. The send succeeds whichever thread comes first.
    std::this_thread::sleep_for(5ms);
    (void)rx.recv_for(1s);
  });
  EXPECT_EQ(tx.send_for(std::string("b"), 5s), SendStatus::kOk);
  // Joined before `rx` is read here again, so two threads don't receive at once.
  receiver.join();
  EXPECT_EQ(rx.try_recv().value, "b");
  EXPECT_EQ(tx.queued_bytes(), 0u);
}

TEST(Channel, RemovedItemsGiveBackTheirBytes) {
  auto [tx, rx] = make_channel<std::string>(ChannelLimits{8, 10}, [](const std::string& s) { return s.size(); });
  ASSERT_EQ(tx.try_send("drop-1"), SendStatus::kOk);
  ASSERT_EQ(tx.try_send("keep"), SendStatus::kOk);
  EXPECT_EQ(rx.remove_if([](const std::string& s) { return s.starts_with("drop"); }), 1u);
  EXPECT_EQ(tx.queued_bytes(), 4u);
  // The room the removed item took is there again.
  EXPECT_EQ(tx.try_send("123456"), SendStatus::kOk);
}

TEST(Channel, ItemsPutBackComeFirstInTheirOrderAndCountAgainstTheLimits) {
  // The three strings come to 1 + 2 + 3 = 6 bytes, under the 10, so the item limit is what refuses
  // "d".
  auto [tx, rx] = make_channel<std::string>(ChannelLimits{3, 10}, [](const std::string& s) { return s.size(); });
  ASSERT_EQ(tx.try_send("a"), SendStatus::kOk);
  ASSERT_EQ(tx.try_send("bb"), SendStatus::kOk);
  ASSERT_EQ(tx.try_send("ccc"), SendStatus::kOk);
  std::vector<std::string> read;
  read.push_back(*rx.try_recv().value);
  read.push_back(*rx.try_recv().value);
  // The vector goes back in the order it was read, ahead of "ccc", which never left the queue.
  rx.put_back(std::move(read));
  EXPECT_EQ(tx.queued_bytes(), 6u);
  // Full again: the queue holds three items, as before anything was read.
  EXPECT_EQ(tx.try_send("d"), SendStatus::kFull);
  EXPECT_EQ(rx.try_recv().value, "a");
  EXPECT_EQ(rx.try_recv().value, "bb");
  EXPECT_EQ(tx.try_send("d"), SendStatus::kOk);
  EXPECT_EQ(rx.try_recv().value, "ccc");
  EXPECT_EQ(rx.try_recv().value, "d");
  EXPECT_EQ(tx.queued_bytes(), 0u);
}

TEST(Channel, AFullQueueCanMakeRoomByDroppingItsOldestDisplaceableItems) {
  auto [tx, rx] = make_channel<std::string>(ChannelLimits{3, 12}, [](const std::string& s) { return s.size(); });
  // "end" may not be dropped. It is also the oldest item, so displacing has to pass over it to
  // reach "aaaa".
  auto displaceable = [](const std::string& s) { return s != "end"; };
  ASSERT_EQ(tx.try_send("end"), SendStatus::kOk);
  ASSERT_EQ(tx.try_send("aaaa"), SendStatus::kOk);
  ASSERT_EQ(tx.try_send("bbbb"), SendStatus::kOk);
  // A count that no call below gives, so the first check shows that the call wrote it.
  size_t displaced = 9;
  EXPECT_EQ(tx.try_send_displacing(std::string("cc"), displaceable, &displaced), SendStatus::kOk);  // items full
  EXPECT_EQ(displaced, 1u);
  // 12 bytes at most: "dddddddd" needs both "bbbb" and "cc" gone.
  EXPECT_EQ(tx.try_send_displacing(std::string("dddddddd"), displaceable, &displaced), SendStatus::kOk);
  // 3 + 4 + 2 bytes are queued and 8 more make 17. Without "bbbb" it is 13, still over 12; without
  // "cc" too it is 3 + 8 = 11.
  EXPECT_EQ(displaced, 2u);
  EXPECT_EQ(tx.queued_bytes(), 11u);
  // Too big to fit beside what may not go: refused, nothing dropped.
  EXPECT_EQ(tx.try_send_displacing(std::string(10, 'e'), [](const std::string&) { return false; }, &displaced),
            SendStatus::kFull);
  // The count is written on a refusal too and doesn't keep the 2 from before.
  EXPECT_EQ(displaced, 0u);
  EXPECT_EQ(rx.try_recv().value, "end");
  EXPECT_EQ(rx.try_recv().value, "dddddddd");
  EXPECT_EQ(tx.queued_bytes(), 0u);
}

TEST(Channel, MergingIntoTheNewestItemKeepsTheQueueAndItsBytes) {
  auto [tx, rx] = make_channel<std::string>(ChannelLimits{2, 100}, [](const std::string& s) { return s.size(); });
  // Runs of items starting with 'm' collapse into their latest; everything else queues.
  auto latest_move = [](std::string& newest, std::string& incoming) {
    // Returning false leaves both strings as they were, and the incoming one has to queue under
    // the limits. Reading the first character needs non-empty strings.
    if (newest[0] != 'm' || incoming[0] != 'm') return false;
    newest = std::move(incoming);
    return true;
  };
  EXPECT_EQ(tx.try_send_merging("k1", latest_move), SendStatus::kOk);
  EXPECT_EQ(tx.try_send_merging("m1", latest_move), SendStatus::kOk);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(tx.try_send_merging("m" + std::to_string(i), latest_move), SendStatus::kOk);  // full, yet merged
  }
  EXPECT_EQ(tx.queued(), 2u);
  // "k1" and "m999": the bytes follow the merged item as it grows from two characters to four.
  EXPECT_EQ(tx.queued_bytes(), 2u + 4u);
  EXPECT_EQ(tx.try_send_merging("k2", latest_move), SendStatus::kFull);
  EXPECT_EQ(rx.try_recv().value, "k1");
  EXPECT_EQ(rx.try_recv().value, "m999");
  EXPECT_EQ(tx.try_send_merging("m5", latest_move), SendStatus::kOk);  // nothing left to merge into
  EXPECT_EQ(rx.try_recv().value, "m5");
  EXPECT_EQ(tx.queued_bytes(), 0u);
}

TEST(Channel, DisconnectsOnlyAfterLastSenderAndQueueDrained) {
  auto [tx, rx] = make_channel<std::string>();
  {
    // A copy is a sender of its own. Its end must not disconnect the receiver while `tx` lives.
    Sender<std::string> second = tx;
    EXPECT_EQ(second.try_send("a"), SendStatus::kOk);
  }
  EXPECT_EQ(rx.try_recv().value, "a");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kEmpty);  // `tx` is still alive
  tx.try_send("b");
  { auto gone = std::move(tx); }
  // "b" was queued before the last sender went, so it is delivered first and the disconnect is
  // reported after it.
  EXPECT_EQ(rx.recv_for(1s).value, "b");
  EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::kDisconnected);
}

TEST(Channel, DroppingTheReceiverClosesForSenders) {
  auto [tx, rx] = make_channel<int>(1);
  tx.try_send(1);
  // The queue is full, so this send waits without a time limit. If dropping the receiver didn't
  // wake it, the join below would hang.
  std::thread blocked([&tx = tx] { EXPECT_EQ(tx.send(2), SendStatus::kClosed); });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_EQ(tx.try_send(3), SendStatus::kClosed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ManySendersOneReceiverLosesNothing) {
  auto [tx, rx] = make_channel<int>(8);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // The captured sender is const inside the lambda, so the thread sends through its own copy.
    senders.emplace_back([t, s = tx] {
      auto local = s;
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(local.send(t * kEach + i), SendStatus::kOk);
    });
  }
  { auto gone = std::move(tx); }
  // Starts below 0, the first value of the first sender.
  std::vector<int> last(kThreads, -1);
  int count = 0;
  // Ends on kDisconnected, which needs the threads' senders gone as well as `tx`, moved away
  // above.
  for (;;) {
    auto r = rx.recv_for(5s);
    if (r.status == RecvStatus::kDisconnected) break;
    ASSERT_TRUE(r.ok());
    // Values carry their sender: 4321 / 2000 gives sender 2, whose item 321 it is.
    int t = *r.value / kEach;
    EXPECT_GT(*r.value, last[t]);  // each sender's order is kept
    last[t] = *r.value;
    ++count;
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(count, kThreads * kEach);
}

TEST(Channel, CloseWakesWaitingReceiverAfterDrain) {
  auto [tx, rx] = make_channel<int>();
  tx.try_send(7);
  // Closing refuses new items at once, though `tx` still exists, but the queued 7 can still be
  // read.
  tx.close();
  EXPECT_EQ(tx.try_send(8), SendStatus::kClosed);
  EXPECT_EQ(rx.recv_for(1s).value, 7);
  EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::kDisconnected);
}

}  // namespace
}  // namespace jx::channel_test
