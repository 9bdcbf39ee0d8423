#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "internal/daemon/meter.h"

namespace vantrel::daemon {
namespace {

// A bucket holds what does not pass its bound ("le"), the last one what
// passes every bound; the sum is of the seconds observed.
TEST(Meter, AnObservationCountsInTheFirstBucketItDoesNotPass) {
  durationMeter<3> m({0.01, 1, 3600});
  for (double s : {0.0, 0.01, 0.0100001, 1.0, 3600.0, 3600.5}) m.observe(s);
  const durationCounts c = m.read();
  EXPECT_EQ(c.bounds, (std::vector<double>{0.01, 1, 3600}));
  EXPECT_EQ(c.counts, (std::vector<uint64_t>{2, 2, 1, 1}));
  EXPECT_NEAR(c.sum, 0.01 + 0.0100001 + 1 + 3600 + 3600.5, 1e-6);
}

}  // namespace
}  // namespace vantrel::daemon
