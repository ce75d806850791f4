#pragma once
// The distribution list as the server last sent it with a validator (an ETag, weak or strong, or a
// Last-Modified), so that the next poll asks whether it changed ("If-None-Match", or
// "If-Modified-Since") and a 304 stands for this list again. A server that sends no validator gets
// no such request.
//
// A validator is valid only for the request address it came with. That address holds the server,
// the platform, the agent's version, the identifier and the client type, so an agent started after
// a change of any of them (conf/init.json, conf/app.conf, the terminal) asks another address and is
// sent the whole list. What else a new conf/init.json changes (the download directory, the pause)
// acts on a 304 pass as on any other: the remembered records go through the whole package
// procedure again.
//
// Kept in memory and in ProgramPath + kRememberedListFile (root's, mode 0600, replaced atomically
// and only when the list or its validator changed), which the first poll of a run reads. A file
// that is not root's own regular file with one link, or that others may write, is never read.
// Main task only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/httpHead.hpp"

namespace morva::softwareControl {

inline constexpr std::string_view kRememberedListFile = "run/distribution-list.json";

struct RememberedList {
  std::string address;  // the exact request address that the list answered
  utils::Validator validator;
  std::string body;  // the list's text as it came

  bool operator==(const RememberedList&) const = default;
};

// The list remembered for a poll of `address`; none when the remembered one answered another
// address, or nothing is remembered.
const RememberedList* RememberedListFor(const std::string& address);

// The header lines of a poll of `address`: the condition of the list remembered for it, if any.
std::vector<std::string> ListConditionFor(const std::string& address);

// What an answer of `address` leaves: a 200 whose body is a list (a JSON object) is remembered with
// its validator; a 200 without a validator, or whose body is no list, forgets the remembered list
// (its file removed); any other status changes nothing. A file that cannot be written is one Warn
// entry; memory holds the list all the same.
void RememberListAnswer(const std::string& address, const utils::AnswerHead& head, const std::string& body,
                        bool bodyIsList);

// Forgets what memory holds, so that the next call reads the file again as a new start does.
void ForgetRememberedListForTest();

}  // namespace morva::softwareControl
