// Decoding the address of addRemoteUrl from JSON, URL-encoded and multipart requests.
#include "selfServiceManage/remotePath.hpp"

#include <gtest/gtest.h>

namespace morva::selfServiceManage {
namespace {

// Builds the request of one case. Parts and query default to empty, so a case names them only
// where they matter; the multimap can hold one query name several times.
RemotePathRequest request(std::string type, std::string body,
                          std::vector<std::pair<std::string, std::string>> parts = {},
                          std::multimap<std::string, std::string> query = {}) {
  return {std::move(type), std::move(body), std::move(parts), std::move(query)};
}

// The content type picks the source. JSON reads the body alone, a form body or multipart parts win
// over the query, and another type or none leaves the query only. An address that ends up empty,
// null or absent fails with the same required text.
TEST(RemotePathBinding, DecodesByContentTypeAndRequiresTheAddress) {
  const std::string required(kUrlPathRequired);
  struct Case {
    std::string label;
    RemotePathRequest request;
    std::string url;      // the bound address, or
    // Empty marks a case that must succeed, so a failing case needs some text here. Comparing only
    // the start leaves out the JSON parser's details on position.
    std::string failure;  // the start of the failure's text
  };
  // In the form case, h%3A1%2F%3Fx%3Dy+z becomes h:1/?x=y z: the escapes are decoded and the plus
  // turns into a space. In %zz no hex digits follow the percent sign, so it fails instead of being
  // kept as text.
  const std::vector<Case> cases = {
      {"JSON", request("application/json", R"({"urlPath":"http://192.0.2.5:8099"})"), "http://192.0.2.5:8099", ""},
      {"JSON with charset and upper case", request("Application/JSON; charset=utf-8", R"({"urlPath":"u"})"), "u", ""},
      {"JSON member name in another case", request("application/json", R"({"URLPATH":"u"})"), "u", ""},
      {"JSON exact name first", request("application/json", R"({"URLPATH":"x","urlPath":"u"})"), "u", ""},
      {"JSON trailing text ignored", request("application/json", R"({"urlPath":"u"} trailing)"), "u", ""},
      {"JSON empty text", request("application/json", R"({"urlPath":""})"), "", required},
      {"JSON null member", request("application/json", R"({"urlPath":null})"), "", required},
      {"JSON null", request("application/json", "null"), "", required},
      {"JSON no member", request("application/json", "{}"), "", required},
      {"JSON empty body", request("application/json", ""), "", "[json.exception.parse_error.101]"},
      {"JSON malformed", request("application/json", "{\"urlPath\":"), "", "[json.exception.parse_error.101]"},
      {"JSON list", request("application/json", "[]"), "", "json: cannot unmarshal array into RemotePath"},
      {"JSON number member", request("application/json", R"({"urlPath":1})"), "",
       "json: cannot unmarshal number into RemotePath.urlPath of type string"},
      {"JSON ignores the query", request("application/json", "{}", {}, {{"urlPath", "q"}}), "", required},
      {"form", request("application/x-www-form-urlencoded", "a=1&urlPath=http%3A%2F%2Fh%3A1%2F%3Fx%3Dy+z"),
       "http://h:1/?x=y z", ""},
      {"form: first value wins", request("application/x-www-form-urlencoded", "urlPath=one&urlPath=two"), "one", ""},
      {"form: body before query",
       request("application/x-www-form-urlencoded", "urlPath=body", {}, {{"urlPath", "query"}}), "body", ""},
      {"form: query alone", request("application/x-www-form-urlencoded", "", {}, {{"urlPath", "query"}}), "query", ""},
      {"form: broken escape", request("application/x-www-form-urlencoded", "urlPath=%zz"), "",
       "invalid URL escape \"%zz\""},
      {"form: empty field", request("application/x-www-form-urlencoded", "urlPath="), "", required},
      {"multipart", request("multipart/form-data; boundary=b", "", {{"other", "x"}, {"urlPath", "m"}}), "m", ""},
      {"multipart before query", request("multipart/form-data; boundary=b", "", {{"urlPath", "m"}}, {{"urlPath", "q"}}),
       "m", ""},
      {"no content type: the body is not read", request("", "urlPath=x"), "", required},
      {"other type: the query only", request("text/plain", "urlPath=x", {}, {{"urlPath", "q"}}), "q", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bound = bindRemotePath(c.request);
    if (c.failure.empty()) {
      // ASSERT rather than EXPECT, since URL may not be read from a failed result. It also ends
      // the test, so later cases do not run.
      ASSERT_TRUE(bound) << bound.error();
      EXPECT_EQ(bound->URL, c.url);
    } else {
      // bound->URL is evaluated only when this assertion fails, which is just when a value is
      // there.
      ASSERT_FALSE(bound) << bound->URL;
      EXPECT_TRUE(bound.error().starts_with(c.failure)) << bound.error();
    }
  }
}

}  // namespace
}  // namespace morva::selfServiceManage
