// Headers nearly every test includes, precompiled once for all test programs. Only
// outside headers belong here: a project header in it would rebuild every test on each
// change.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>
