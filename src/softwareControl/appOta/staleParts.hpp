#pragma once
// The partial downloads that nobody resumed for a week go once a run, after the first poll that the
// server answered with a list, never at start: a clock stepped forward makes a partial file of a
// few seconds look years old, and the list names the downloads that this run will resume, which
// stay whatever their age.
#include <set>
#include <string>

#include "utils/json.hpp"

namespace morva::softwareControl {

// The names in the download directory ("pkg.tar.gz") of the files that the list's records download:
// their "downloadPath" and "installShellPath" that begin with "/".
std::set<std::string> DownloadNamesOf(const utils::JsonMap& list);

// The first call of the run removes the week-old partial files of DownloadPath but those of the
// list's downloads, where file_do::DownloadDirectoryProblem finds nothing (root's removals must
// land in root's own directory); later calls do nothing. Main task only.
void RemoveStalePartsOnce(const utils::JsonMap& list);

// Makes the next RemoveStalePartsOnce the run's first again.
void ResetStalePartsForTest();

}  // namespace morva::softwareControl
