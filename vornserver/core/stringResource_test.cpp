/*
 * Loads a resource file with one entry, selects Korean, and looks up one message that has a
 * translation and one that has none, comparing the returned texts and what reaches standard
 * output.
 */
#include "vornserver/core/stringResource.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/tempdir.h"

namespace vorn {
namespace {

TEST(StringResource, LocalTextOrWarning) {
    vtest::TempDir dir;
    const auto file = dir / "resource.xml";
    vtest::writeFile(file,
                     "<resource><string kor=\"'%s' 파일은 정책에 의해 저장이 차단되었습니다.\" "
                     "eng=\"The file '%s' has been blocked to save by policy.\"/></resource>");
    ASSERT_FALSE(vesk::resources::Load(file.string()));
    vesk::resources::SetLanguage(vesk::resources::LangKorean);

    // Each lookup has its own capture, so the warning can be tied to the second one.
    testing::internal::CaptureStdout();
    auto found = stringResource("The file '%s' has been blocked to save by policy.");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(found.Err);
    EXPECT_EQ(found.English, "The file '%s' has been blocked to save by policy.");
    EXPECT_EQ(found.Local, "'%s' 파일은 정책에 의해 저장이 차단되었습니다.");

    testing::internal::CaptureStdout();
    auto missing = stringResource("The collecting files has been stopped because of not enough space.");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(missing.English, "The collecting files has been stopped because of not enough space.");
    EXPECT_EQ(missing.Local, "");
    const std::string want =
        "There is no string resource for 'The collecting files has been stopped because of not enough space.'";
    EXPECT_EQ(missing.Err.text(), want);
    // The log line may carry other text between the level and the message, so only its start, its
    // end and the number of lines are compared; rfind from position 0 matches at the start only.
    EXPECT_EQ(out.rfind("WARNING:", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - want.size() - 1), want + "\n");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

}  // namespace
}  // namespace vorn
