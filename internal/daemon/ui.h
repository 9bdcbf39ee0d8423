// The control panel page's files, embedded into the program at build time.
//
// The build turns every file under ui/dist into a generated source
// (cmake/embed.cmake) that defines uiEmbedded(); a build without
// ui/dist/index.html fails, so a program that runs always has its page.
// The files are served by path: ui/dist/index.html at /index.html, and
// / answers index.html.
//
// Threads: the embedded table is constant and the index over it is built
// once, on first use; any thread may call everything here at any time.
#pragma once

#include <span>
#include <string_view>

#include <httplib.h>

namespace vantrel::daemon {

struct uiFile {
  std::string_view path;  // below ui/dist, with a leading "/" ("/assets/app.js")
  std::string_view data;  // the file's bytes
};

// Every embedded file, sorted by path. Defined by the generated source.
std::span<const uiFile> uiEmbedded();

// The file served at a URL path ("/" is "/index.html"); nullptr when none.
const uiFile* uiFind(std::string_view urlPath);

// The content type of a file by its name's extension.
std::string_view uiContentType(std::string_view path);

// Answers a GET or HEAD of a page file: the file with its content type, or
// 404 with a plain text when there is no such file.
void uiServe(const httplib::Request& req, httplib::Response& w);

}  // namespace vantrel::daemon
