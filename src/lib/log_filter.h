// The one filter of the app's log: records of the HTTP client, the HTTP protocol library under
// it and the TLS library are dropped; everything else passes.
#pragma once

#include <string_view>

namespace vornitel::lib {

// Package names of the libraries whose records are dropped (libcurl, nghttp2, OpenSSL).
inline constexpr std::string_view DROPPED_LOG_TARGETS[] = {"curl", "nghttp2", "openssl"};

// True when a record with this target is kept. A plain, case-sensitive prefix test, so the
// libraries' submodules ("curl::easy") are dropped too and a shorter target ("cur") is not.
bool log_target_passes(std::string_view target) noexcept;

} // namespace vornitel::lib
