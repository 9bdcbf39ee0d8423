/*
 * Answers requests for the control panel page out of the table of embedded files. uiServe passes
 * the request's path to uiFind, which looks it up whole in a hash index over the table, and sends
 * the file found with the type that uiContentType picks from its name. The disk is not read, so a
 * path with dots in it finds nothing.
 */
#include "internal/daemon/ui.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>

namespace vantrel::daemon {

namespace {

// Extensions compared in lower case; the page's build writes lower-case
// names, but a hand-copied FONT.TTF still goes out as a font.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keys and values point into the table that uiEmbedded() returns, so that table must stay in place
// as long as the index is used. Should two entries share a path, emplace keeps the first.
const std::unordered_map<std::string_view, const uiFile*>& uiIndex() {
  static const std::unordered_map<std::string_view, const uiFile*> index = [] {
    std::unordered_map<std::string_view, const uiFile*> m;
    for (const uiFile& f : uiEmbedded()) m.emplace(f.path, &f);
    return m;
  }();
  return index;
}

}  // namespace

const uiFile* uiFind(std::string_view urlPath) {
  if (urlPath == "/") urlPath = "/index.html";
  const auto& index = uiIndex();
  auto it = index.find(urlPath);
  return it == index.end() ? nullptr : it->second;
}

std::string_view uiContentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  const auto slash = path.rfind('/');
  // Cutting at the last slash keeps a directory's dot out of it: /dir.js/README leaves README,
  // which has no extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = lower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  return "application/octet-stream";
}

void uiServe(const httplib::Request& req, httplib::Response& w) {
  const uiFile* f = uiFind(req.path);
  if (f == nullptr) {
    w.status = 404;
    w.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  w.status = 200;
  // The page changes with each build of the program; the browser asks again
  // rather than keep an old copy.
  w.set_header("Cache-Control", "no-cache");
  w.set_header("X-Content-Type-Options", "nosniff");
  // The type comes from f->path and not from the request, since / has no extension while
  // /index.html gives text/html.
  w.set_content(f->data.data(), f->data.size(), std::string(uiContentType(f->path)));
}

}  // namespace vantrel::daemon
