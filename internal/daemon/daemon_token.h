// The control panel's token: the secret that lets a request in.
//
// A token is 32 bytes of the system's secure random source in unpadded
// base64url (43 characters). The daemon takes the configured one
// (VANTREL_PANEL_TOKEN, from the environment or a .env file) or else the one
// kept in `panel-token` in its state directory, which its first start
// makes there (mode 0600, the directory 0700). A token file that cannot be
// read, that another account owns, or that other accounts may read or
// change ends the start: nothing is fixed silently, because a loosened
// file may already have been read.
//
// A browser holds the token's cookie value (an HMAC of a fixed label under
// the token), never the token itself.
//
// The token is a secret: no function here puts it into an error text or a
// log record. Pure functions, and file calls that any thread may make.
#pragma once

#include <string>
#include <string_view>

#include "corvane/error.h"

namespace vantrel::daemon {

// The name of the token file in a state directory.
inline constexpr std::string_view kTokenFileName = "panel-token";

// vantrel's directory in the user's state directory: $XDG_STATE_HOME/vantrel
// (when absolute), else ~/.local/state/vantrel; on Windows
// %LOCALAPPDATA%\vantrel. Empty when the environment names none.
std::string stateDirUser();
// The daemon's state directory: the one its service manager gives it
// ($STATE_DIRECTORY, its first entry), else stateDirUser().
std::string stateDir();
// The state directory of the machine's system service (where its service
// manager keeps the token), or empty where there is none (Windows).
std::string stateDirSystem();

// A new token from the secure random source.
std::string tokenNew();
// Refuses a configured token that is shorter than 32 characters or holds
// anything but letters, digits, "-" and "_"; the error never shows it.
corvane::Error tokenShapeCheck(std::string_view token);

// The token kept at `path`, with the checks above; `ownerOnly` also refuses
// a file another account owns (the daemon's own check; an account that may
// read the file anyway, such as root, may print it).
corvane::Result<std::string> tokenFileRead(const std::string& path, bool ownerOnly);
// The token a token file at `path` holds as `text` (trimmed), or the
// refusal of a file that holds none; for the platform files' readers.
corvane::Result<std::string> tokenFromText(std::string_view text, const std::string& path);
// Makes `dir` (mode 0700, with its missing parents) and writes `token` to
// its token file (mode 0600); a file that is there already is left as it
// is and answered with EEXIST.
corvane::Error tokenFileMake(const std::string& dir, std::string_view token);

// The account that owns `path` (a name, or "uid N"), or empty when that
// cannot be told (the path cannot be reached; Windows).
std::string tokenFileOwner(const std::string& path);

// The daemon's token: `configured` when set (its shape checked), else the
// one in `dir`'s token file, made on the first start.
corvane::Result<std::string> tokenResolve(std::string_view configured, const std::string& dir);

// The cookie value that stands for `token` in a browser.
std::string tokenCookieValue(std::string_view token);

}  // namespace vantrel::daemon
