#include "internal/base/shared_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

namespace brivantelo::base {
namespace {

using Clock = SharedReads<int>::Clock;

// The value being read, and reads that stand in flight until let go: each
// answers what `value` held when it began (or fails, when told to).
struct Source {
  std::atomic<int> value{1};
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::vector<std::promise<void>> began{8};
  std::vector<std::promise<void>> release{8};
  int reads = 0;

  Result<int> Read() {
    int n;
    {
      std::lock_guard lock(mu);
      n = reads++;
    }
    const int seen = value.load();
    const bool failing = fail.load();
    began[n].set_value();
    release[n].get_future().wait();
    if (failing) return Fail("read failed");
    return seen;
  }
  void Began(int n) { began[n].get_future().wait(); }
  void Release(int n) { release[n].set_value(); }
};

// A callback for Wait and a way to wait for it.
struct Ready {
  std::promise<void> called;
  std::future<void> done = called.get_future();
  std::move_only_function<void()> Callback() {
    return [this] { called.set_value(); };
  }
  void Get() { done.get(); }
  bool Called() { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

class SharedReadsTest : public ::testing::Test {
 protected:
  Source source_;
  SharedReads<int> reads_{[this] { return source_.Read(); }};
};

TEST_F(SharedReadsTest, CallerArrivingDuringARead_IsAnsweredOnlyByALaterOne) {
  Ready a, b;
  const auto a_arrived = Clock::now();
  reads_.Wait(a_arrived, a.Callback());
  source_.Began(0);
  // A change the second caller knows of when it arrives; the read in flight
  // did not see it.
  source_.value = 2;
  const auto b_arrived = Clock::now();
  reads_.Wait(b_arrived, b.Callback());
  source_.Release(0);
  a.Get();
  EXPECT_EQ(reads_.Since(a_arrived), 1);
  source_.Began(1);
  EXPECT_FALSE(b.Called());
  EXPECT_EQ(reads_.Since(b_arrived), std::nullopt);
  source_.Release(1);
  b.Get();
  EXPECT_EQ(reads_.Since(b_arrived), 2);
}

TEST_F(SharedReadsTest, CallersArrivingDuringOneRead_ShareTheNext) {
  Ready a, b, c;
  reads_.Wait(Clock::now(), a.Callback());
  source_.Began(0);
  source_.value = 2;
  const auto arrived = Clock::now();
  reads_.Wait(arrived, b.Callback());
  reads_.Wait(Clock::now(), c.Callback());
  source_.Release(0);
  source_.Began(1);
  source_.value = 3;
  source_.Release(1);
  b.Get();
  c.Get();
  EXPECT_EQ(reads_.Since(arrived), 2);
  // One that arrived before a finished read began needs no other read.
  Ready d;
  reads_.Wait(arrived, d.Callback());
  EXPECT_TRUE(d.Called());
  std::lock_guard lock(source_.mu);
  EXPECT_EQ(source_.reads, 2);
}

TEST_F(SharedReadsTest, FailedRead_ReleasesItsCallersWithNothingToShare) {
  Ready a;
  source_.fail = true;
  const auto arrived = Clock::now();
  reads_.Wait(arrived, a.Callback());
  source_.Began(0);
  source_.Release(0);
  a.Get();
  EXPECT_EQ(reads_.Since(arrived), std::nullopt);
}

}  // namespace
}  // namespace brivantelo::base
