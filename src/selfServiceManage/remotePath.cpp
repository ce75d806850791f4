#include "selfServiceManage/remotePath.hpp"

#include <algorithm>
#include <optional>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "utils/json.hpp"
#include "utils/stringUtil.hpp"

namespace morva::selfServiceManage {
namespace {

constexpr std::string_view kField = "urlPath";

// The media type of a Content-Type header: before any parameter, trimmed, lower case.
std::string mediaType(std::string_view contentType) {
  return base::AsciiLower(utils::TrimSpace(contentType.substr(0, contentType.find(';'))));
}

std::string kindOf(const utils::Json& value) {
  switch (value.type()) {
    case utils::Json::value_t::boolean: return "bool";
    case utils::Json::value_t::string: return "string";
    case utils::Json::value_t::array: return "array";
    case utils::Json::value_t::object: return "object";
    case utils::Json::value_t::null: return "null";
    default: return "number";
  }
}

// The member for the field: its exact name first, otherwise a name that differs only in case
// (the same rule as the platform's other clients use when they fill a record from JSON).
const utils::Json* fieldMember(const utils::Json& object) {
  if (auto exact = object.find(std::string(kField)); exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (base::AsciiLower(it.key()) == base::AsciiLower(kField)) return &it.value();
  return nullptr;
}

std::expected<std::string, std::string> fromJson(std::string_view body) {
  auto decoded = utils::DecodeFirstJson(body);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->is_null()) return std::string();
  if (!decoded->is_object()) return std::unexpected("json: cannot unmarshal " + kindOf(*decoded) + " into RemotePath");
  const utils::Json* member = fieldMember(*decoded);
  if (member == nullptr || member->is_null()) return std::string();
  if (!member->is_string())
    return std::unexpected("json: cannot unmarshal " + kindOf(*member) + " into RemotePath.urlPath of type string");
  return member->get<std::string>();
}

std::expected<std::string, std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int high = i + 2 < text.size() ? base::HexDigitValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? base::HexDigitValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return std::unexpected("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool isJsonContent(std::string_view contentType) { return mediaType(contentType) == "application/json"; }

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parseUrlEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> failure;
  while (!text.empty()) {
    std::string_view pair = text.substr(0, text.find('&'));
    text.remove_prefix(std::min(text.size(), pair.size() + 1));
    if (pair.empty()) continue;
    auto equals = pair.find('=');
    auto key = unescape(pair.substr(0, equals));
    auto value = unescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!key || !value) {
      // The other fields still count, but the text as a whole is refused with the first failure.
      if (!failure) failure = !key ? key.error() : value.error();
      continue;
    }
    fields.emplace_back(std::move(*key), std::move(*value));
  }
  if (failure) return std::unexpected(*failure);
  return fields;
}

std::expected<RemotePath, std::string> bindRemotePath(const RemotePathRequest& request) {
  RemotePath path;
  if (isJsonContent(request.contentType)) {
    auto url = fromJson(request.body);
    if (!url) return std::unexpected(url.error());
    path.URL = std::move(*url);
  } else {
    std::optional<std::string> found;
    if (mediaType(request.contentType) == "application/x-www-form-urlencoded") {
      auto fields = parseUrlEncoded(request.body);
      if (!fields) return std::unexpected(fields.error());
      for (const auto& [name, value] : *fields)
        if (!found && name == kField) found = value;
    }
    for (const auto& [name, value] : request.parts)
      if (!found && name == kField) found = value;
    if (!found) {
      if (auto it = request.query.find(std::string(kField)); it != request.query.end()) found = it->second;
    }
    path.URL = found.value_or(std::string());
  }
  if (path.URL.empty()) return std::unexpected(std::string(kUrlPathRequired));
  return path;
}

}  // namespace morva::selfServiceManage
