#pragma once
// The self-service pages: files of one directory served under a path prefix, never a listing and
// never a file outside that directory.
#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace morva::selfServiceManage {

// The real path of the file that `relative` (a decoded request path below the prefix) names in
// `root`: "" or a path ending in "/" names the index.html there. None when a segment is "..", the
// path holds a NUL byte, the file does not exist, is no regular file, or its real path (links
// followed) lies outside the real path of `root`.
std::optional<std::string> staticFilePath(const std::string& root, std::string_view relative);

// The content type of a file by its extension ("text/html; charset=utf-8" for .html).
std::string staticContentType(std::string_view path);

// Answers with the file that `relative` names in `root`, streamed from disk, or leaves status 404.
void serveStatic(const std::string& root, std::string_view relative, httplib::Response& res);

}  // namespace morva::selfServiceManage
