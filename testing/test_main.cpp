// The main of every test binary: Google Test plus the clean-up of the private
// test database.

#include <gtest/gtest.h>

#include "testing/database.h"

namespace {

class DatabaseEnvironment : public ::testing::Environment {
public:
    void TearDown() override { vtest::dropTestDatabase(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new DatabaseEnvironment);
    return RUN_ALL_TESTS();
}
