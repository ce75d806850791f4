#pragma once
// The request of addRemoteUrl: the platform address the user switches to, decoded from a JSON
// body or from form fields. Pure and thread-safe.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::selfServiceManage {

struct RemotePath {
  std::string URL;  // "urlPath", required
};

// What the decoder looks at in one request.
struct RemotePathRequest {
  std::string contentType;                                 // the Content-Type header, as sent
  std::string body;                                        // JSON or URL-encoded body
  std::vector<std::pair<std::string, std::string>> parts;  // text fields of a multipart body, in order
  std::multimap<std::string, std::string> query;           // fields of the query string
};

// The text of the required-field failure.
inline constexpr std::string_view kUrlPathRequired =
    "Key: 'RemotePath.URL' Error:Field validation for 'URL' failed on the 'required' tag";

// Whether the media type of a Content-Type header is application/json (parameters and case aside).
bool isJsonContent(std::string_view contentType);

// A body of type application/json is a JSON object with the member "urlPath" (a text); anything
// else is read as form fields, the body's (URL-encoded or multipart) before the query string's,
// the first "urlPath" winning. Then the address must not be empty. The failure's text otherwise:
// the decoder's message, a type mismatch, or kUrlPathRequired.
std::expected<RemotePath, std::string> bindRemotePath(const RemotePathRequest& request);

// The fields of an application/x-www-form-urlencoded text in order ("+" is a blank, %XX a byte).
// A broken escape fails the whole text: invalid URL escape "%zz".
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parseUrlEncoded(std::string_view text);

}  // namespace morva::selfServiceManage
