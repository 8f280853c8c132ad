// The requests the S3 client signs (through curl), checked against the
// signing examples AWS publishes. The S3 test server does not verify
// signatures, so this is where a signing fault shows.
#include <gtest/gtest.h>

#include "archive/store/s3_client.h"

namespace tarni::archive::store {
namespace {

struct Vector {
  const char* name;
  S3SignedRequest req;
  const char* want;
};

TEST(SigV4, PublishedExamples) {
  const std::string suite_key = "AKIDEXAMPLE", suite_secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const std::string s3_key = "AKIAIOSFODNN7EXAMPLE", s3_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string empty_sha = "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  auto suite = [&](std::string url) {
    S3SignedRequest r;
    r.url = std::move(url);
    r.headers = {"X-Amz-Date: 20150830T123600Z"};
    r.region = "us-east-1";
    r.service = "service";
    r.access_key_id = suite_key;
    r.secret_access_key = suite_secret;
    return r;
  };
  auto s3 = [&](std::string url, std::vector<std::string> extra) {
    S3SignedRequest r;
    r.url = std::move(url);
    r.headers = std::move(extra);
    r.headers.push_back(empty_sha);
    r.headers.push_back("x-amz-date: 20130524T000000Z");
    r.region = "us-east-1";
    r.access_key_id = s3_key;
    r.secret_access_key = s3_secret;
    return r;
  };
  std::vector<Vector> cases = {
      {"get-vanilla", suite("http://example.amazonaws.com/"),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-empty-query-key", suite("http://example.amazonaws.com/?Param1=value1"),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date, "
       "Signature=a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-utf8", suite("http://example.amazonaws.com/" + UriEncode("\xe1\x88\xb4", true)),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date, "
       "Signature=8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      // S3: GET an object with a range header.
      {"s3 get object", s3("http://examplebucket.s3.amazonaws.com/test.txt", {"Range: bytes=0-9"}),
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      // S3: a listing with a query in canonical order, and a sub-resource key with "=".
      {"s3 list objects", s3("http://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J", {}),
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"s3 get lifecycle", s3("http://examplebucket.s3.amazonaws.com/?lifecycle=", {}),
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
  };
  for (const auto& c : cases) {
    auto got = CurlAuthorizationFor(c.req);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    auto norm = [](std::string s) {  // curl writes no blank after the commas
      std::string out;
      for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ' ' && i > 0 && s[i - 1] == ',') continue;
        out += s[i];
      }
      return out;
    };
    EXPECT_EQ(norm(*got), norm(c.want)) << c.name;
  }
}

TEST(SigV4, UriEncoding) {
  EXPECT_EQ(UriEncode("ws/docs/a b+c.txt", true), "ws/docs/a%20b%2Bc.txt");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(UriEncode("~-_.AZaz09", false), "~-_.AZaz09");
  EXPECT_EQ(UriEncode("\xe1\x88\xb4", true), "%E1%88%B4");
}

}  // namespace
}  // namespace tarni::archive::store
