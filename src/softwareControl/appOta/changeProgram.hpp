#pragma once
// Handling of one package record of the distribution list: decide, download, verify (the digests
// and, while conf/distribution-keys.pem is in force, the signatures: appOta/trust.hpp), install,
// report and record it in "conf/programs.json"; the state file learns of each install's end. Main
// task only: it is the one reader and writer of that file.
#include <chrono>
#include <optional>

#include "softwareControl/appOta/programList.hpp"
#include "utils/json.hpp"

namespace morva::softwareControl {

// What the poll loop learns from one record.
struct RecordOutcome {
  std::optional<std::chrono::seconds> retryAfter;  // a busy server asked to be left alone this long
};

// What the records of one poll pass share; the pass owns it and hands it to each of them.
struct DistributionPass {
  bool downloadDirectoryRefused = false;  // its Error entry is written once a pass
  ProgramList programs;                   // conf/programs.json: what a record sees, what its write leaves
};

// Handles one record of the pass. Never throws: a fault ends the record with one Error entry.
RecordOutcome changeProgram(const utils::Json& record, DistributionPass& pass);

}  // namespace morva::softwareControl
