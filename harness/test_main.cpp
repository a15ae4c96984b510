// The main of every test program: GoogleTest's, but a run in which every
// case skipped itself (GTEST_SKIP) ends with kSkippedStatus, which CTest
// (SKIP_RETURN_CODE) and the guests count as skipped, never as passed.

#include <gtest/gtest.h>

namespace {

// Automake's status for a skipped test, which cmake/testing.cmake names too.
constexpr int kSkippedStatus = 77;

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest &run = *testing::UnitTest::GetInstance();
    if (status == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0)
        return kSkippedStatus;
    return status;
}
