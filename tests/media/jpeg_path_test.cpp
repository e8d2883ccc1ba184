// Which instruction path the JPEG codecs run: the fastest by measurement, among the paths the
// processor has. That every path gives the same files and pixels is checked with the codecs.
#include "media/jpeg_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace jx::jpeg_path_test {
namespace {

using jpeg::VectorPath;
using std::chrono::nanoseconds;

// Replays scripted timings through fastest_path instead of measuring, so the result does not
// depend on the machine. Each list holds four values: one untimed run plus the three runs
// requested by the argument 3. What counts is the shortest of the last three: in the interrupted
// case that is 100 against 80, so kAvx2 wins although its other two runs took 5000 and 4000.
TEST(JpegPath, ChoosesThePathWithTheShortestTimings) {
  struct Case {
    std::string name;
    std::vector<int64_t> baseline, avx2;  // each path's timings in order: the untimed run, then the runs
    VectorPath expected;
  };
  const Case cases[] = {
      {"wide vectors faster", {400, 100, 102, 101}, {700, 60, 61, 59}, VectorPath::kAvx2},
      // A processor that lowers its clock for wide vector code: the narrower path wins.
      {"wide vectors slowed by a lower clock", {400, 100, 101, 100}, {700, 120, 130, 125}, VectorPath::kBaseline},
      {"the first run, before the caches are warm, does not count",
       {50, 100, 100, 100},
       {9000, 80, 80, 80},
       VectorPath::kAvx2},
      {"a run interrupted by other work does not count",
       {400, 100, 100, 100},
       {400, 5000, 80, 4000},
       VectorPath::kAvx2},
      {"on a tie the narrower path", {400, 100, 100, 100}, {400, 100, 100, 100}, VectorPath::kBaseline},
  };
  for (const Case& c : cases) {
    std::map<VectorPath, std::deque<int64_t>> timings{{VectorPath::kBaseline, {c.baseline.begin(), c.baseline.end()}},
                                                      {VectorPath::kAvx2, {c.avx2.begin(), c.avx2.end()}}};
    const VectorPath paths[] = {VectorPath::kBaseline, VectorPath::kAvx2};
    // Each call hands out the next scripted value of the path asked for, so the two paths may be
    // timed in any order or interleaved.
    const VectorPath chosen = jpeg::fastest_path(paths, 3, [&](VectorPath path) {
      std::deque<int64_t>& left = timings[path];
      EXPECT_FALSE(left.empty()) << c.name << ": " << jpeg::path_name(path) << " timed too often";
      // EXPECT_FALSE does not stop the lambda, and front() on an empty deque is undefined, so an
      // extra call gets zero.
      if (left.empty()) return nanoseconds(0);
      const int64_t next = left.front();
      left.pop_front();
      return nanoseconds(next);
    });
    EXPECT_EQ(jpeg::path_name(chosen), jpeg::path_name(c.expected)) << c.name;
    // Values left over mean that a path was run fewer than four times.
    for (const auto& [path, left] : timings) EXPECT_TRUE(left.empty()) << c.name << ": " << jpeg::path_name(path);
  }
}

TEST(JpegPath, CodecsRunAPathOfThisProcessorOrTheForcedOne) {
  const std::span<const VectorPath> available = jpeg::available_paths();
  // front() below needs a non-empty span, so a failure here has to end the test.
  ASSERT_FALSE(available.empty());
  EXPECT_EQ(available.front(), VectorPath::kBaseline);
  // Taken before anything is forced, to compare with the choice after the reset.
  const VectorPath encoder = jpeg::encoder_path(), decoder = jpeg::decoder_path();
  std::printf("  paths: %zu available; encoder %s, decoder %s\n", available.size(),
              std::string(jpeg::path_name(encoder)).c_str(), std::string(jpeg::path_name(decoder)).c_str());
  EXPECT_NE(std::find(available.begin(), available.end(), encoder), available.end());
  EXPECT_NE(std::find(available.begin(), available.end(), decoder), available.end());
  for (VectorPath path : available) {
    jpeg::force_path(path);
    EXPECT_EQ(jpeg::encoder_path(), path);
    EXPECT_EQ(jpeg::decoder_path(), path);
  }
  // Forcing outlasts the loop, so it is lifted here; both codecs must then return to the paths
  // they reported at the start.
  jpeg::force_path(std::nullopt);
  EXPECT_EQ(jpeg::encoder_path(), encoder);
  EXPECT_EQ(jpeg::decoder_path(), decoder);
}

}  // namespace
}  // namespace jx::jpeg_path_test
