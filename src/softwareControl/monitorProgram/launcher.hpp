#pragma once
// The two one-line launcher files that open the enrolment page and the local web interface in a
// browser.

namespace morva::softwareControl {

// Start-up step: finds the browser and writes both launcher files.
void InitHostname();

}  // namespace morva::softwareControl
