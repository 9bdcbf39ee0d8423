// The page files: their content types, the files embedded from ui/dist as
// served, and the build step that embeds a tree of files of any bytes.

#include "internal/daemon/ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string fileRead(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path sourceDir() {
  const char* dir = std::getenv("VANTREL_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(VANTREL_SOURCE_DIR_DEFAULT);
}

TEST(uiContentType, ByExtension) {
  const std::map<std::string, std::string> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/app.4f2a.js", "text/javascript; charset=utf-8"},
      {"/assets/app.css", "text/css; charset=utf-8"},
      {"/fonts/Mono.ttf", "font/ttf"},
      {"/fonts/MONO.TTF", "font/ttf"},
      {"/fonts/mono.woff2", "font/woff2"},
      {"/fonts/mono.woff", "font/woff"},
      {"/favicon.svg", "image/svg+xml"},
      {"/LICENSE", "application/octet-stream"},
      {"/dir.js/README", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(uiContentType(path), type) << path;
}

TEST(uiEmbedded, HoldsUiDistAsItIsOnDisk) {
  const fs::path dist = sourceDir() / "ui" / "dist";
  std::vector<std::string> onDisk;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.is_regular_file()) onDisk.push_back("/" + fs::relative(e.path(), dist).generic_string());
  }
  std::sort(onDisk.begin(), onDisk.end());
  std::vector<std::string> embedded;
  for (const uiFile& f : uiEmbedded()) {
    embedded.emplace_back(f.path);
    EXPECT_EQ(f.data, fileRead(dist / f.path.substr(1))) << f.path;
  }
  EXPECT_EQ(embedded, onDisk);

  ASSERT_NE(uiFind("/"), nullptr);
  EXPECT_EQ(uiFind("/"), uiFind("/index.html"));
  EXPECT_EQ(uiFind("/index.htm"), nullptr);
  EXPECT_EQ(uiFind("/../ui/dist/index.html"), nullptr);
}

TEST(uiServe, AnswersFilesWithTheirTypeAndMissingOnesWith404) {
  httplib::Server srv;
  srv.Get(".*", uiServe);
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client c("127.0.0.1", port);

  for (const std::string path : {"/", "/index.html"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->body, uiFind("/index.html")->data);
    EXPECT_THAT(r->body, HasSubstr("<title>vantrel</title>"));
  }
  auto r = c.Get("/missing.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  srv.stop();
  t.join();
}

#if !defined(_WIN32)
// The embedding step runs on the build machine, with its own cmake: the
// Windows programs are cross-built on Linux.
//
// The embedding step over a tree of awkward files: every byte value, an
// empty file, a nested one and names with a space, a quote and a letter
// beyond ASCII all come out whole.
TEST(embedStep, WritesEveryFileOfAnyBytes) {
  std::string tmpl = (fs::temp_directory_path() / "vantrel-embed-XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());
  const fs::path dir = root / "dist";
  fs::create_directories(dir / "assets" / "deep");
  std::map<std::string, std::string> files;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  files["/index.html"] = "<!doctype html>\n";
  files["/assets/every byte.bin"] = all + all;
  files["/assets/deep/empty"] = "";
  files["/assets/deep/qu\"ote #%&\u00e9.txt"] = "\"\\\n";
  for (const auto& [name, data] : files) std::ofstream(dir / name.substr(1), std::ios::binary) << data;

  const fs::path out = root / "out.cpp";
  const std::string cmd = std::string(VANTREL_CMAKE) + " -DDIR='" + dir.string() + "' -DOUT='" + out.string() +
                          "' -P '" + (sourceDir() / "cmake" / "embed.cmake").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  // Read the arrays back: kName<i> and kData<i>, each ending in one extra
  // NUL, and the sizes of the table.
  const std::string src = fileRead(out);
  std::map<std::string, std::string> arrays;
  const std::regex array(R"(const unsigned char (k(?:Name|Data)\d+)\[\] = \{([^}]*)\};)");
  for (auto it = std::sregex_iterator(src.begin(), src.end(), array); it != std::sregex_iterator(); ++it) {
    std::string bytes;
    const std::string list = (*it)[2];
    const std::regex hex("0x([0-9a-f]{2})");
    for (auto b = std::sregex_iterator(list.begin(), list.end(), hex); b != std::sregex_iterator(); ++b) {
      bytes.push_back(static_cast<char>(std::stoi((*b)[1], nullptr, 16)));
    }
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(bytes.back(), '\0');
    bytes.pop_back();
    arrays[(*it)[1]] = bytes;
  }
  std::map<std::string, std::string> got;
  const std::regex entry(R"(kName(\d+)\), (\d+)\},\s*\{reinterpret_cast<const char\*>\(kData(\d+)\), (\d+)\})");
  for (auto it = std::sregex_iterator(src.begin(), src.end(), entry); it != std::sregex_iterator(); ++it) {
    const std::string name = arrays["kName" + (*it)[1].str()];
    const std::string data = arrays["kData" + (*it)[3].str()];
    EXPECT_EQ(std::stoul((*it)[2]), name.size()) << name;
    EXPECT_EQ(std::stoul((*it)[4]), data.size()) << name;
    got[name] = data;
  }
  EXPECT_EQ(got, files);

  // A tree without its index.html is refused.
  fs::remove(dir / "index.html");
  EXPECT_NE(std::system((cmd + " > /dev/null 2>&1").c_str()), 0);
  fs::remove_all(root);
}
#endif

}  // namespace
}  // namespace vantrel::daemon
