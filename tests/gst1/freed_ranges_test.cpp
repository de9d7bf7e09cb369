// The freed ranges of a segment on their own: for each free of a sequence, and for each taking of
// the holes on a full disk, the holes returned, so that a page is punched once, and only once
// 64 KiB of them are due.
#include "freed_ranges.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace spoolchunk {
namespace test {

// Any power of two serves; 64 KiB is 16 of these pages, and P is one of them in the tables.
constexpr guint64 page = 4096;
constexpr guint64 P = page;
constexpr guint64 alignment = 8;

} // namespace test

// Beside Hole, for the tests' comparisons and messages to find them.
static bool operator==(const Hole &a, const Hole &b) {
  return a.offset == b.offset && a.length == b.length;
}

static std::ostream &operator<<(std::ostream &out, const Hole &hole) {
  return out << "{" << hole.offset / test::page << "p+" << hole.offset % test::page << ", "
             << hole.length / test::page << "p+" << hole.length % test::page << "}";
}

namespace test {
namespace {

// A free of [start, end) with the holes that it returns, in a closed segment (punching as the
// holes come to 64 KiB) or the current one (punching nothing); or the taking of every hole due,
// a full disk's, with the holes that it returns.
enum class Kind { free_closed, free_current, take };

struct Step {
  Kind kind;
  guint64 start;
  guint64 end;
  std::vector<Hole> holes; // for a free, one hole, or none
};

struct RangesCase {
  const char *name;
  std::vector<Step> steps;
};

void PrintTo(const RangesCase &c, std::ostream *out) {
  *out << c.name;
}

Step closed(guint64 start, guint64 end, std::vector<Hole> holes = {}) {
  return {Kind::free_closed, start, end, std::move(holes)};
}
Step current(guint64 start, guint64 end) {
  return {Kind::free_current, start, end, {}};
}
Step take(std::vector<Hole> holes) {
  return {Kind::take, 0, 0, std::move(holes)};
}

class FreedRangesHoles : public testing::TestWithParam<RangesCase> {};

TEST_P(FreedRangesHoles, EachPageIsPunchedOnceAndOnlyWhere64KiBAreDue) {
  FreedRanges ranges = {};
  const std::vector<Step> &steps = GetParam().steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step &step = steps[i];
    std::vector<Hole> holes;
    if (step.kind == Kind::take) {
      Hole taken[FreedRanges::capacity];
      holes.assign(taken, taken + ranges.take_holes(taken, page));
    } else {
      const guint64 smallest = step.kind == Kind::free_closed ? smallest_hole : no_hole;
      const Hole hole = ranges.add(step.start, step.end, alignment, page, smallest);
      if (hole.length > 0)
        holes.push_back(hole);
    }
    EXPECT_EQ(holes, step.holes) << "step " << i;
  }
}

const RangesCase ranges_cases[] = {
    // Each 64 KiB goes on its own, and no page twice.
    {"oldest first",
     {closed(0, 16 * P, {{0, 16 * P}}), closed(16 * P, 32 * P, {{16 * P, 16 * P}}),
      closed(32 * P, 40 * P), closed(40 * P, 48 * P, {{32 * P, 16 * P}})}},
    {"newest first",
     {closed(32 * P, 48 * P, {{32 * P, 16 * P}}), closed(16 * P, 32 * P, {{16 * P, 16 * P}}),
      closed(8 * P, 16 * P), closed(0, 8 * P, {{0, 16 * P}})}},
    // Padding joins neighbours; only whole pages are punched.
    {"unaligned neighbours",
     {closed(100, 16 * P + 100), closed(16 * P + 104, 17 * P + 50, {{P, 16 * P}})}},
    // A free that joins two punched ranges adds up their holes: the page between them is not
    // due; the next 16 pages are, and the whole range goes in one call across its holes.
    {"two punched ranges joined",
     {closed(0, 20 * P, {{0, 20 * P}}), closed(21 * P, 41 * P, {{21 * P, 20 * P}}),
      closed(20 * P, 21 * P), closed(41 * P, 57 * P, {{0, 57 * P}})}},
    {"an unpunched range joining a punched one",
     {closed(0, 10 * P), closed(11 * P, 31 * P, {{11 * P, 20 * P}}), closed(10 * P, 11 * P),
      closed(31 * P, 36 * P, {{0, 36 * P}})}},
    {"a punched range joining an unpunched one",
     {closed(0, 20 * P, {{0, 20 * P}}), closed(21 * P, 30 * P), closed(20 * P, 21 * P),
      closed(30 * P, 35 * P), closed(35 * P, 40 * P, {{20 * P, 20 * P}})}},
    // The current segment's frees punch nothing; a full disk takes every range's pages once,
    // past those punched already.
    {"a full disk takes what is left",
     {closed(0, 16 * P, {{0, 16 * P}}), current(16 * P, 20 * P + 5), current(30 * P, 40 * P),
      current(50 * P + 3, 51 * P), take({{16 * P, 4 * P}, {30 * P, 10 * P}}), take({})}},
    {"a full disk takes from the front of a range punched at its end",
     {closed(20 * P, 36 * P, {{20 * P, 16 * P}}), current(8 * P + 7, 20 * P),
      take({{9 * P, 11 * P}}), take({})}},
};

INSTANTIATE_TEST_SUITE_P(Cases, FreedRangesHoles, testing::ValuesIn(ranges_cases),
                         [](const testing::TestParamInfo<RangesCase> &info) {
                           std::string name = info.param.name;
                           for (char &ch : name)
                             if (!g_ascii_isalnum(ch))
                               ch = '_';
                           return name;
                         });

} // namespace
} // namespace test
} // namespace spoolchunk
