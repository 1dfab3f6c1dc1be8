// The update service: the manifest check and the installer download.
#pragma once

#include "app/desktop.h"
#include "app/http.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvello::app {

// https://<host>/app/korvello/latest.json, or empty when the build names no update host.
std::string update_url();

// An UpdateStatus. Throws nlohmann::json::exception when the manifest is not a JSON object.
nlohmann::json check_update(HttpClient& http, std::string const& url);

// An InstallReply. Downloads into desktop.downloads_dir() and opens the file.
nlohmann::json install_update(HttpClient& http, Desktop& desktop, std::string const& url);

// A dotted version as numbers; parts that are not numbers count as 0.
std::vector<long long> _vtuple(std::string const& version);

}  // namespace korvello::app
