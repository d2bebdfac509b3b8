// The bound on what a session's jobs hold together: the level its cuts bring them to, and the
// cuts themselves over members that hold text of their own.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "local_exec/exec/output_budget.h"

namespace {

using local_exec::OutputBudget;
using local_exec::water_level;

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

TEST(WaterLevel, TheMostEachMayKeepSoThatAllFit) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t target;
    std::size_t level;
  };
  for (const auto& c : std::vector<Case>{
           {{}, 100, kAll},
           {{10, 20}, 100, kAll},
           {{60, 40}, 100, kAll},          // exactly the target
           {{100, 100}, 100, 50},          // equal shares
           {{10, 100, 100}, 110, 50},      // the small one keeps all it has
           {{200, 10, 10}, 60, 40},        // order does not matter
           {{7, 7, 7}, 20, 6},             // rounded down, never over the target
           {{5}, 0, 0},
           {{0, 0}, 0, kAll},
       }) {
    EXPECT_EQ(water_level(c.sizes, c.target), c.level) << ::testing::PrintToString(c.sizes) << " in " << c.target;
  }
}

// A member that holds a number of bytes and gives up what a cut asks.
struct Holder : OutputBudget::Member {
  Holder(std::shared_ptr<OutputBudget> b) : budget(std::move(b)) {}
  ~Holder() override { budget->leave(this); }
  void grow(std::size_t n) {
    bytes += n;
    auto cut = budget->holds(this, bytes);
    for (auto& m : cut.members) m->keep_at_most(cut.level);
  }
  void keep_at_most(std::size_t n) override {
    bytes = std::min(bytes, n);
    budget->settle(this, bytes);
  }
  std::shared_ptr<OutputBudget> budget;
  std::size_t bytes = 0;
};

TEST(OutputBudgetCuts, PastTheBoundTheLargestComeDownToHalfOfItTogether) {
  auto budget = std::make_shared<OutputBudget>(1000);
  std::vector<std::shared_ptr<Holder>> members;
  for (int i = 0; i < 4; ++i) {
    members.push_back(std::make_shared<Holder>(budget));
    budget->join(members.back());
  }
  members[0]->grow(50);
  members[1]->grow(300);
  members[2]->grow(300);
  members[3]->grow(300);
  EXPECT_EQ(budget->total(), 950u) << "below the bound nothing is cut";
  members[3]->grow(100);  // 1050: the three large ones share what the small one leaves of 500
  EXPECT_EQ(members[0]->bytes, 50u);
  EXPECT_EQ(members[1]->bytes, 150u);
  EXPECT_EQ(members[2]->bytes, 150u);
  EXPECT_EQ(members[3]->bytes, 150u);
  EXPECT_EQ(budget->total(), 500u);

  // Many members never hold more than the bound together, however many they are.
  for (int i = 0; i < 200; ++i) {
    members.push_back(std::make_shared<Holder>(budget));
    budget->join(members.back());
    members.back()->grow(90);
    EXPECT_LE(budget->total(), 1000u);
  }
  // One that leaves takes its bytes with it.
  const std::size_t before = budget->total();
  const std::size_t its = members.back()->bytes;
  members.pop_back();
  EXPECT_EQ(budget->total(), before - its);
}

}  // namespace
