// Form bodies byte for byte, and a fresh random boundary per form.
#include "support/multipart.h"

#include <gtest/gtest.h>

namespace kestal::support {
namespace {

// Compares the whole body of a form with a fixed boundary, then checks length, alphabet and
// difference of two random boundaries.
TEST(MultipartForm, LayoutAndBoundary) {
  MultipartForm form("XYZ");
  form.AddField("manifest", "{\"/a\":\"1\"}");
  // The quotes exercise the escaping; the empty value leaves the header's blank line directly
  // followed by the next delimiter's CRLF.
  form.AddField("say \"hi\"", "");
  EXPECT_EQ(form.ContentType(), "multipart/form-data; boundary=XYZ");
  EXPECT_EQ(form.Finish(),
            "--XYZ\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n{\"/a\":\"1\"}"
            "\r\n--XYZ\r\nContent-Disposition: form-data; name=\"say \\\"hi\\\"\"\r\n\r\n"
            "\r\n--XYZ--\r\n");

  auto a = MultipartForm::Create();
  auto b = MultipartForm::Create();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->boundary().size(), 60u);
  EXPECT_NE(a->boundary(), b->boundary());
  EXPECT_EQ(a->boundary().find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace kestal::support
