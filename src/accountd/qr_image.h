// The sign-in picture: the official account's follow QR code with the verification code
// printed under it, as PNG bytes.
#pragma once

#include <string>

namespace vornitel::accountd {

// A square PNG (the page shows it in a square box). Without a follow address the picture holds
// the verification code alone. Empty on failure (an address too long for any QR version).
std::string sign_in_png(const std::string& follow_url, const std::string& code);

// Frees cairo's and fontconfig's process-wide caches; called once at shutdown so that a leak
// checker sees only what the service itself keeps. No picture may be drawn afterwards.
void release_drawing_caches();

} // namespace vornitel::accountd
