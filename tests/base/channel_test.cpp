#include "base/channel.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace jx {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedReportsFullAndDrainsInOrder) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::kOk);
  EXPECT_EQ(tx.try_send(2), SendStatus::kOk);
  EXPECT_EQ(tx.try_send(3), SendStatus::kFull);
  EXPECT_EQ(tx.send_for(3, 10ms), SendStatus::kFull);
  EXPECT_EQ(rx.try_recv().value, 1);
  EXPECT_EQ(tx.try_send(3), SendStatus::kOk);
  EXPECT_EQ(rx.try_recv().value, 2);
  EXPECT_EQ(rx.try_recv().value, 3);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kEmpty);
  EXPECT_EQ(rx.recv_for(5ms).status, RecvStatus::kTimeout);
}

TEST(Channel, DisconnectsOnlyAfterLastSenderAndQueueDrained) {
  auto [tx, rx] = make_channel<std::string>();
  {
    Sender<std::string> second = tx;
    EXPECT_EQ(second.try_send("a"), SendStatus::kOk);
  }
  EXPECT_EQ(rx.try_recv().value, "a");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kEmpty);  // `tx` is still alive
  tx.try_send("b");
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_for(1s).value, "b");
  EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::kDisconnected);
}

TEST(Channel, DroppingTheReceiverClosesForSenders) {
  auto [tx, rx] = make_channel<int>(1);
  tx.try_send(1);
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
    senders.emplace_back([t, s = tx] {
      auto local = s;
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(local.send(t * kEach + i), SendStatus::kOk);
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> last(kThreads, -1);
  int count = 0;
  for (;;) {
    auto r = rx.recv_for(5s);
    if (r.status == RecvStatus::kDisconnected) break;
    ASSERT_TRUE(r.ok());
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
  tx.close();
  EXPECT_EQ(tx.try_send(8), SendStatus::kClosed);
  EXPECT_EQ(rx.recv_for(1s).value, 7);
  EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::kDisconnected);
}

}  // namespace
}  // namespace jx
