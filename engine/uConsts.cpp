/*
 * Binds the build settings to the engine's names and parses the configured mirror list once, into
 * a vector kept for the rest of the program.
 */
#include "engine/uConsts.h"

#include "fetchwell_build_settings.h"

namespace fetchwell {

constinit const std::string_view AppTitle = kBuildAppTitle;
constinit const std::string_view InstallerWindowTitle = kBuildInstallerWindowTitle;
constinit const std::string_view ReportName = kBuildReportName;
constinit const std::string_view ReportVersion = kBuildReportVersion;
constinit const std::string_view SingleInstanceLockName = kBuildSingleInstanceLockName;

const std::vector<std::string>& MirrorList() {
  static const std::vector<std::string> mirrors = [] {
    std::vector<std::string> list;
    std::string_view all = kBuildMirrors;  // ";"-separated
    while (!all.empty()) {
      const size_t cut = all.find(';');
      list.emplace_back(all.substr(0, cut));
      // After the last piece cut is npos and all becomes empty, so a trailing ';' adds no empty
      // entry, while one between two others does: "a;;b" gives "a", "", "b".
      all = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    }
    return list;
  }();
  return mirrors;
}

std::string_view PageUrl() {
  return kBuildPageUrl;
}
std::string_view ReportHost() {
  return kBuildReportHost;
}

// TTarget::BuiltIn and TTarget::FromBytes live with the digest table in integrity/.

}  // namespace fetchwell
