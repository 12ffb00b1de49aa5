/*
 * Holds the tray's wording as UTF-8 constants, fixed at compile time and shared by the code that
 * shows them and the tests that compare them. A text with "{}" is a format pattern whose arguments
 * must match in number and order; the others are shown as they stand. Several tests spell out the
 * finished text, so a change of wording here has to be made there too.
 */
#pragma once
// Every text the tray shows: tooltips, the balloon, the menu, the message boxes.
#include <string_view>

namespace vl::tray {

// The presentation tests spell this number out in the tooltips they expect, so a new version
// changes them as well.
inline constexpr std::string_view kTrayVersion = "0.2.5";
inline constexpr std::string_view kCaption = "Vellacort";

// Tooltips and the balloon ("{}" is the tray's version).
inline constexpr std::string_view kTipStart = "Vellacort {}";
inline constexpr std::string_view kTipProtecting = "Vellacort {}: protecting";
// Has no slot for the version: the tooltip tests compare it unformatted. Its 74 characters fit the
// tooltip's 127 units.
inline constexpr std::string_view kTipRestart =
    "Vellacort: restart to finish updating - protection resumes after a restart";
// The three escaped bytes are the UTF-8 form of the warning sign U+26A0, one unit in UTF-16. The
// space after them also ends the last escape: a hex escape takes in every hex digit that follows,
// so a letter from a to f placed there would become part of it.
inline constexpr std::string_view kTipNotProtecting =
    "\xE2\x9A\xA0 Vellacort is NOT protecting this PC - click for details";
inline constexpr std::string_view kBalloonTitle = "Restart to finish updating Vellacort";
// Adjacent literals are joined as they are, so the space before the line break keeps "Defender"
// and "is" apart. The tests require that this text fits the balloon field uncut.
inline constexpr std::string_view kBalloonText =
    "The update is installed. Your PC needs a restart before protection resumes. Windows Defender "
    "is still running in the meantime.";

// The menu's state line (the version first, then the mode where there is one).
inline constexpr std::string_view kLineProtecting = "Vellacort {}: protecting ({} mode)";
inline constexpr std::string_view kLineRestart = "Vellacort {}: restart to finish updating";
// The tooltip has one text for every reading that doesn't protect; the menu has this line and the
// next two to tell the troubles apart.
inline constexpr std::string_view kLineServiceDown = "\xE2\x9A\xA0 Vellacort {}: service NOT running";
inline constexpr std::string_view kLineNoDriver = "\xE2\x9A\xA0 Vellacort {}: driver not loaded";
inline constexpr std::string_view kLineNotConnected =
    "\xE2\x9A\xA0 Vellacort {}: NOT protecting (service not connected)";

// Menu items.
inline constexpr std::string_view kItemDashboard = "Open Vellacort";
inline constexpr std::string_view kItemScanFile = "Scan a file...";
inline constexpr std::string_view kItemOpenLog = "Open activity log";
inline constexpr std::string_view kItemOpenReports = "Open reports folder";
// The same feature name opens kReportsOn and kReportsOff, so the three change together.
inline constexpr std::string_view kItemReportHome = "Cloud-assisted protection";
// Named the same way in kArmQuestion, kArmOn and kArmOff.
inline constexpr std::string_view kItemArm = "Automatic ransomware response";
inline constexpr std::string_view kItemCheckUpdates = "Check for updates";
inline constexpr std::string_view kItemRestart = "Restart now to finish updating";
inline constexpr std::string_view kItemExit = "Exit";

// Message boxes.
inline constexpr std::string_view kArmQuestion =
    "Turn on automatic ransomware response?\n\nIf a program starts encrypting your files, Vellacort "
    "will stop it, restore the files it changed, and block it from running again.\n\nDetections are "
    "rare and carefully checked, but this does act on its own. You can turn it off at any time.";
inline constexpr std::string_view kArmOn =
    "Automatic ransomware response is now ON.\n\nIf a program starts encrypting your files, Vellacort "
    "will stop it, undo the damage, and block it from running again. This takes effect immediately.";
inline constexpr std::string_view kArmOff =
    "Automatic ransomware response is now OFF.\n\nDetections will still be recorded in the activity "
    "log, but nothing will be stopped automatically.";
// Promises the user an order: a report is in the Reports folder before anything is sent.
inline constexpr std::string_view kReportsOn =
    "Cloud-assisted protection is now ON.\n\nA short daily summary (see the privacy policy) will be "
    "sent; every report is written to your Reports folder first.";
inline constexpr std::string_view kReportsOff =
    "Cloud-assisted protection is now OFF.\n\nNothing will be sent from this machine.";
inline constexpr std::string_view kSettingFailed = "Could not change the setting. Please try again.";
inline constexpr std::string_view kUpdateQuestion =
    "An update is available.\n\nIt takes a few seconds to install. Vellacort will restart itself, and "
    "the tray icon will tell you if your PC needs a restart to finish.\n\nInstall it now?";
inline constexpr std::string_view kUpToDate = "You're up to date.";
inline constexpr std::string_view kCheckFailed = "Could not check for updates just now. Please try again later.";
inline constexpr std::string_view kInstallFailed =
    "Could not install the update just now. Please try again later.";
inline constexpr std::string_view kRestartQuestion =
    "Restart this PC now?\n\nThe update is already installed; protection resumes once Windows "
    "restarts. Save your work first.";
inline constexpr std::string_view kRestartComment = "Vellacort: finishing an update";
// Names the program file, so it has to follow if vlui.exe is renamed.
inline constexpr std::string_view kNoDashboard = "The Vellacort dashboard (vlui.exe) is not installed.";

// The file scan.
inline constexpr std::string_view kScanCaption = "Vellacort - scan result";
// Seven slots: decision, path, source, reason, score line, signature line and hash. The fifth and
// sixth have no separator because those lines bring their own leading newline, so an empty one
// leaves no blank line.
inline constexpr std::string_view kScanBody = "{}\n\n{}\n\nverdict from: {}\n{}{}{}\n\nsha256: {}";
inline constexpr std::string_view kScanScoreLine = "\nscore: {:.9f}";
// Signer, then source: "X" and "catalog" give "signer: X (catalog)".
inline constexpr std::string_view kScanSignerLine = "\nsigner: {} ({})";
// For a signature with a source but no signer name, as in "signature: embedded".
inline constexpr std::string_view kScanSignatureLine = "\nsignature: {}";
// Has no slot; the " (embedded)" that the scan tests expect after it is added separately.
inline constexpr std::string_view kScanInvalidSignatureLine = "\nsignature invalid";
// The slot takes the load error, which starts with the part that failed, such as "model: ".
inline constexpr std::string_view kEngineLoadFailed =
    "Could not load the detection model:\n{}\n\nIs Vellacort installed?";
inline constexpr std::string_view kScanFailed = "Could not scan that file:\n{}";

}  // namespace vl::tray
