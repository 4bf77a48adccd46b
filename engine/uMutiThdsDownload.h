// The download engine's unit header: what a front end includes to start a download.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/TDownloadControl.h"
#include "engine/TDownloadManager.h"
#include "engine/TDownloadThread.h"
#include "engine/TEngineOptions.h"
#include "engine/TPartialFile.h"
#include "engine/TPatchsManager.h"
#include "engine/TQuickDownLoad.h"
#include "engine/TSaveThread.h"
#include "engine/uConsts.h"
#include "platform/TMessageSink.h"

namespace fetchwell {

// Starts a download manager for target into partialPath; its thread probes mirrors at once.
// Outcomes arrive through sink (WM_SETSTATUS, WM_ADJUSTURL, WM_DOWNLOADFINISH,
// WM_DOWNLOADERROR).
std::shared_ptr<TDownloadControl> NewDownloadManager(
    std::shared_ptr<TMessageSink> sink, std::string partialPath,
    std::vector<std::string> mirrors = MirrorList(), const TTarget& target = TTarget::BuiltIn(),
    TEngineOptions options = {});

}  // namespace fetchwell
