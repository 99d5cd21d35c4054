// The exercise pattern, transaction by transaction, against the pattern
// built from its own table.
#include <gtest/gtest.h>

#include "src/exercise.h"
#include "expected_traffic.h"
#include "fake_bus.h"
#include "src/pca9685.h"

namespace {

class Cycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_bus::reset();
        i2c_Fd = 3;
    }
};

TEST_F(Cycle, OnePassIsExactlyThePattern)
{
    exercise_pass();
    const std::string diff = first_difference(fake_bus::log(), expected::pass());
    EXPECT_TRUE(diff.empty()) << diff;
}

}  // namespace
