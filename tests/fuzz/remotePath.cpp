// The form and JSON decoding of addRemoteUrl. The first byte of the input picks the Content-Type
// header and whether a multipart field and a query field named urlPath come along; the rest is the
// body. Decoding never throws; URL-encoded fields survive an encode and decode; and the address
// bound is the first urlPath of the body (JSON member or form field), then of the multipart fields,
// then of the query, failing exactly when that is empty.
#include <array>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "selfServiceManage/remotePath.hpp"
#include "utils/json.hpp"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::array<std::string_view, 8> kContentTypes = {
    "application/json",
    "Application/JSON; charset=utf-8",
    "application/x-www-form-urlencoded",
    " application/x-www-form-urlencoded ; charset=UTF-8",
    "multipart/form-data; boundary=x",
    "text/plain",
    "",
    "application/jsonx",
};

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string formText(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += percentEncoded(name) + "=" + percentEncoded(value);
  }
  return out;
}

// The urlPath a JSON body names: the member of exactly that name, otherwise one whose name differs
// only in ASCII case; null or absent is no address.
std::optional<std::string> jsonUrlPath(const morva::utils::Json& object) {
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  const morva::utils::Json* member = nullptr;
  if (auto exact = object.find("urlPath"); exact != object.end()) {
    member = &*exact;
  } else {
    for (auto it = object.begin(); it != object.end() && member == nullptr; ++it)
      if (lower(it.key()) == "urlpath") member = &it.value();
  }
  if (member == nullptr || member->is_null()) return std::string();
  if (!member->is_string()) return std::nullopt;  // a type mismatch
  return member->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return morva::fuzz::Initialize(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva;
  using selfServiceManage::RemotePathRequest;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view body = fuzz::AsText(data + 1, size - 1);

  auto fields = selfServiceManage::parseUrlEncoded(body);
  if (fields) {
    auto again = selfServiceManage::parseUrlEncoded(formText(*fields));
    FUZZ_CHECK(again.has_value() && *again == *fields, body);
  }

  RemotePathRequest request;
  request.contentType = kContentTypes[choice % kContentTypes.size()];
  request.body = body;
  if (choice & 0x10) request.parts = {{"other", "p"}, {"urlPath", "http://part.invalid"}};
  if (choice & 0x20) request.query.emplace("urlPath", "http://query.invalid");
  auto bound = selfServiceManage::bindRemotePath(request);
  if (bound) FUZZ_CHECK(!bound->URL.empty(), body);

  std::optional<std::string> wanted;  // none: the expected outcome is not worked out here
  if (selfServiceManage::isJsonContent(request.contentType)) {
    auto parsed = utils::ParseJson(body);
    if (parsed && parsed->is_object()) wanted = jsonUrlPath(*parsed);
    if (parsed && parsed->is_null()) wanted = "";
  } else {
    const bool isForm = (choice % kContentTypes.size()) == 2 || (choice % kContentTypes.size()) == 3;
    if (isForm && !fields) {
      FUZZ_CHECK(!bound.has_value(), body);  // a broken escape fails the request
      return 0;
    }
    std::optional<std::string> found;
    if (isForm)
      for (const auto& [name, value] : *fields)
        if (!found && name == "urlPath") found = value;
    for (const auto& [name, value] : request.parts)
      if (!found && name == "urlPath") found = value;
    if (!found && !request.query.empty()) found = request.query.begin()->second;
    wanted = found.value_or("");
  }
  if (!wanted) return 0;
  if (wanted->empty()) {
    FUZZ_CHECK(!bound.has_value() && bound.error() == selfServiceManage::kUrlPathRequired, body);
  } else {
    FUZZ_CHECK(bound.has_value() && bound->URL == *wanted, body);
  }
  return 0;
}
