// A thread_local object's destructor, run as its thread ends, still sees
// the thread's other thread_local values: on Windows the runtime would
// otherwise free them first (see thread_exit_win.cpp).
#include <thread>

#include <gtest/gtest.h>

namespace {

thread_local int t_value = 0;

struct witness {
  int* out = nullptr;
  int seen = 0;
  ~witness() {
    if (out != nullptr) *out = t_value * 1000 + seen;
  }
};
thread_local witness t_witness;

TEST(ThreadExit, DestructorsRunWhileTheThreadsValuesAreStillThere) {
  for (int i = 1; i <= 3; ++i) {
    int got = -1;
    std::thread([&] {
      t_value = i;
      t_witness.seen = 7;
      t_witness.out = &got;
    }).join();
    // Storage freed and made anew reads t_value as 0; freed and reused,
    // the witness's own fields are whatever was written over them.
    EXPECT_EQ(got, i * 1000 + 7) << "thread " << i;
  }
}

}  // namespace
