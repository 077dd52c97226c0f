// The sound stream's quantiser at every vector level against the rule
// computed here: x * 32768 truncated toward zero, limited to +-32767, NaN
// as 0; full scale reached where a finite |x| >= 1.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko_wavio.h"
#include "pf_products.h"

namespace {

int16_t expectedSample(double x) {
    if (std::isnan(x))
        return 0;
    const double t = std::trunc(x * 32768.0);
    return static_cast<int16_t>(t > 32767.0 ? 32767.0 : t < -32767.0 ? -32767.0 : t);
}

bool expectedReach(double x) {
    return std::isfinite(x) && std::fabs(x) >= 1.0;
}

// Values at and around every edge of the rule.
const double kEdges[] = {0.0,
                         -0.0,
                         1.0,
                         -1.0,
                         std::nextafter(1.0, 0.0),
                         -std::nextafter(1.0, 0.0),
                         std::nextafter(1.0, 2.0),
                         32767.0 / 32768,
                         -32767.0 / 32768,
                         32767.5 / 32768,
                         -32767.5 / 32768,
                         32766.99 / 32768,
                         0.5 / 32768,
                         -0.5 / 32768,
                         1.0 / 32768,
                         -1.0 / 32768,
                         -1.5 / 32768,
                         std::numeric_limits<double>::denorm_min(),
                         std::numeric_limits<double>::max(),
                         -std::numeric_limits<double>::max(),
                         1e300,
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(),
                         -std::numeric_limits<double>::quiet_NaN()};

// n values: where `edge` is below n, that one is kEdges[pick], the others
// ordinary values below full scale (channel 2 at another level).
std::vector<double> values(size_t n, size_t edge, size_t pick, double level, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> d(-level, level);
    std::vector<double> x(n);
    for (double& v : x)
        v = d(random);
    if (edge < n)
        x[edge] = kEdges[pick];
    return x;
}

TEST(StreamQuantiser, EveryLevelFollowsTheRuleForOneAndTwoChannels) {
    std::vector<int> levels = {0};
    for (int level : {2, 3}) {
        if (pf_cpuVectorLevel() >= level)
            levels.push_back(level);
    }
    // Lengths around the lanes (8 and 16 frames) and the tails after them;
    // each edge value at the first, a middle and the last frame, in either
    // channel.
    const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 1000};
    size_t cases = 0;
    for (size_t n : lengths) {
        for (size_t pick = 0; pick < std::size(kEdges); ++pick) {
            for (size_t where : {size_t{0}, n / 2, n - 1}) {
                for (size_t channels : {size_t{1}, size_t{2}}) {
                    for (size_t inChannel = 0; inChannel < channels; ++inChannel) {
                        const std::vector<double> a =
                            values(n, inChannel == 0 ? where : n, pick, 0.99, 7);
                        const std::vector<double> b =
                            values(n, inChannel == 1 ? where : n, pick, 0.25, 8);
                        std::vector<int16_t> expected(channels * n);
                        bool reach = false;
                        for (size_t f = 0; f < n; ++f) {
                            expected[f * channels] = expectedSample(a[f]);
                            reach = reach || expectedReach(a[f]);
                            if (channels == 2) {
                                expected[f * 2 + 1] = expectedSample(b[f]);
                                reach = reach || expectedReach(b[f]);
                            }
                        }
                        for (int level : levels) {
                            SCOPED_TRACE("n " + std::to_string(n) + " edge " +
                                         std::to_string(pick) + " at " + std::to_string(where) +
                                         " channels " + std::to_string(channels) + " in " +
                                         std::to_string(inChannel) + " level " +
                                         std::to_string(level));
                            // One more sample than written, which stays.
                            std::vector<int16_t> out(channels * n + 1, 12345);
                            const bool got = ko_quantiseStreamFrames(
                                level, a.data(), channels == 2 ? b.data() : nullptr, n, out.data());
                            EXPECT_EQ(got, reach);
                            EXPECT_EQ(out.back(), 12345);
                            out.pop_back();
                            EXPECT_EQ(out, expected);
                            ++cases;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(cases, 0u);
}

}  // namespace
