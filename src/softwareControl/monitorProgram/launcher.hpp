#pragma once
// The two one-line launcher files that open the enrolment page and the local web interface in a
// browser: InstallPath + "/client-helper/jihuo.conf" and ".../helper.conf". Desktop launchers run
// these lines through a shell, so every value in them is quoted to stay data.
#include <string>
#include <string_view>

namespace morva::softwareControl {

// Browsers tried after the "Browser" setting, in this order.
inline constexpr std::string_view kBrowserCandidates =
    "xdg-open,/usr/bin/browser360net-cn-stable,uos-browser,uos-browser-stable,lbtbrowser,htbrowser,"
    "htbrowser.sh,/opt/apps/com.haitaichina.htbrowser/files/htbrowser.sh,/opt/htbrowser/htbrowser.sh,"
    "/usr/bin/browser360-cn-stable,/opt/apps/com.360.browser-stable/files/com.360.browser,firefox,"
    "/opt/apps/org.mozilla.firefox/files/lib/firefox-esr/firefox-esr";

// Start-up step: finds the browser and writes both launcher files (the directory is not created).
void InitHostname();

// The first candidate of Browser + "," + kBrowserCandidates that "type -t" (bash) knows; "firefox"
// when none is, or when the one found is longer than 150 bytes.
std::string findBrowser();

// The text as one shell word: unchanged when it holds only characters that no shell treats
// specially, else in single quotes.
std::string shellWord(std::string_view text);

// The text for a place inside double quotes: a backslash before every ", \, $ and `.
std::string inDoubleQuotes(std::string_view text);

// The line of "jihuo.conf": browser "<server><web><activate>?hostname=..&sn=..&framework=..&clientype=..".
std::string jihuoLine(std::string_view browser, std::string_view serverAddress, std::string_view webContext,
                      std::string_view urlActivate, std::string_view identifier, std::string_view serial,
                      std::string_view frawork, std::string_view clientType);

// The line of "helper.conf": browser "http://127.0.0.1:<port>/index".
std::string helperLine(std::string_view browser, std::string_view port);

}  // namespace morva::softwareControl
