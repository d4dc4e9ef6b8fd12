// The page's two file calls, answered by the shell rather than the command table: pick a file
// and read it (watchlist import), pick a place and write a text there (CSV export). The user
// chooses the file in the platform's own dialog; the page never names a path, so it can read or
// write nothing the user did not pick.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/commands.h"
#include "models/result.h"
#include "shell/platform.h"

namespace vornitel::shell {

inline constexpr std::string_view OPEN_FILE_CALL = "pick_open_file";
inline constexpr std::string_view SAVE_FILE_CALL = "pick_save_file";

// Largest file read for an import, and largest text written by an export.
inline constexpr std::size_t MAX_PICKED_FILE = 8 * 1024 * 1024;

bool is_file_call(std::string_view cmd);

// The dialog a call asks for. Open: {title?}; save: {title?, suggestedName, text}, where the
// name is cut to a plain file name (no folders) and `text` is handed back in `save_text`.
Result<FileDialogRequest> file_dialog_request(std::string_view cmd, const nlohmann::json& args,
                                              std::string& save_text);

// {"cancelled":false,"name":"<file name>","size":N,"base64":"<the bytes>"}: the bytes as they
// are, so the page can tell UTF-8 from GBK itself.
lib::CommandOutcome read_picked_file(const std::string& path);
// Writes `text` as it is (the page puts the BOM in front); {"cancelled":false,"name":..,"size":N}.
lib::CommandOutcome write_picked_file(const std::string& path, const std::string& text);

inline constexpr std::string_view CANCELLED_ANSWER = R"({"cancelled":true})";

} // namespace vornitel::shell
