#include "store/ingest.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace vantrel::store {
namespace {

TEST(IngestLane, WorkOfManyThreadsRunsOneAtATimeAndEachCallerWaitsForItsOwn) {
  IngestLane lane;
  // Not atomic: the lane alone makes the increments safe (ThreadSanitizer
  // says so when it is not), and each caller sees its own done on return.
  long total = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        bool ran = false;
        lane.Run([&] {
          ++total;
          ran = true;
        });
        EXPECT_TRUE(ran);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(total, 2000);
}

TEST(IngestLane, AnExceptionOfTheWorkIsThrownToItsCallerAndTheLaneGoesOn) {
  IngestLane lane;
  EXPECT_THROW(lane.Run([] { throw std::runtime_error("out of memory"); }), std::runtime_error);
  bool ran = false;
  lane.Run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vantrel::store
