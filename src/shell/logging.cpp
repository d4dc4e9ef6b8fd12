// GLib structured-log writer feeding spdlog (see logging.h).
#include "shell/logging.h"

#include <glib.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "lib/log_filter.h"

namespace vornitel::shell {
namespace {

constexpr std::string_view NO_DOMAIN_TARGET = "webkit";

struct Log {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> by_target;
};

Log& the_log() {
  static Log* log = new Log; // outlives every thread that might still log at exit
  return *log;
}

// One spdlog logger per target, so the target appears in the line as the logger name.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  Log& log = the_log();
  std::lock_guard lock(log.mutex);
  auto it = log.by_target.find(target);
  if (it == log.by_target.end()) {
    auto logger =
        std::make_shared<spdlog::logger>(std::string(target), log.sinks.begin(), log.sinks.end());
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace); // few records pass the filters: keep each one
    it = log.by_target.emplace(std::string(target), std::move(logger)).first;
  }
  return it->second;
}

spdlog::level::level_enum level_of(GLogLevelFlags flags) {
  if (flags & G_LOG_LEVEL_ERROR) {
    return spdlog::level::critical;
  }
  if (flags & G_LOG_LEVEL_CRITICAL) {
    return spdlog::level::err;
  }
  if (flags & G_LOG_LEVEL_WARNING) {
    return spdlog::level::warn;
  }
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    return spdlog::level::info;
  }
  return spdlog::level::debug;
}

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                                   gpointer) {
  const char* domain = nullptr;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") {
      domain = static_cast<const char*>(fields[i].value);
    } else if (key == "MESSAGE") {
      const auto* text = static_cast<const char*>(fields[i].value);
      message = fields[i].length < 0
                    ? std::string_view(text)
                    : std::string_view(text, static_cast<std::size_t>(fields[i].length));
    }
  }
  // The writer sees debug and info records whatever G_MESSAGES_DEBUG says; keep GLib's own
  // rule for them (shown only for the domains named there) so the log is not flooded.
  if (g_log_writer_default_would_drop(flags, domain)) {
    return G_LOG_WRITER_HANDLED;
  }
  const std::string_view target = domain ? std::string_view(domain) : NO_DOMAIN_TARGET;
  if (!lib::log_target_passes(target)) {
    return G_LOG_WRITER_HANDLED;
  }
  logger_for(target)->log(level_of(flags), "{}", message);
  return G_LOG_WRITER_HANDLED;
}

} // namespace

std::string start_logging() {
  Log& log = the_log();
  log.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  std::string path;
  try {
    const std::filesystem::path dir =
        std::filesystem::path(g_get_user_state_dir()) / "vornitel" / "logs";
    std::filesystem::create_directories(dir);
    path = (dir / "vornitel.log").string();
    // 5 MiB per file, the current file and three older ones.
    log.sinks.push_back(
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, 5 * 1024 * 1024, 3));
  } catch (const std::exception&) {
    path.clear(); // no writable state folder: standard output only
  }
  g_log_set_writer_func(write_glib_record, nullptr, nullptr);
  return path;
}

void stop_logging() {
  Log& log = the_log();
  std::lock_guard lock(log.mutex);
  for (auto& [target, logger] : log.by_target) {
    logger->flush();
  }
}

} // namespace vornitel::shell
